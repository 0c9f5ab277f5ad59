"""Throughput of SeqPairBatch.score_and_grad on protein-length pairs.

Reports pairs/s and DP cells/s at one thread and at the default thread count
(all physical cores), for each problem type, so later work can be compared.

    python3 bench/batch_throughput.py [n_pairs] [mean_length]
"""
import os
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk
from bench_data import PROTEIN, protein_params, substituted


def make_pairs(n, mean_len, seed=1):
    rng = np.random.default_rng(seed)
    letters = np.array(list(PROTEIN))
    a, b = [], []
    for _ in range(n):
        la = max(1, int(rng.normal(mean_len, mean_len / 4)))
        s = rng.choice(letters, size=la)
        t = substituted(rng, letters, s, 0.3)
        a.append("".join(s))
        b.append("".join(t[: max(1, la - int(rng.integers(0, la // 10 + 1)))]))
    return a, b


def run(cls, gap_model, mode, grad_mode, a, b, p, n_threads, repeat=3):
    batch = cls(n_threads=n_threads, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    batch.add_many(a, b, p)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    mean_len = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    a, b = make_pairs(n, mean_len)
    cells = sum((len(x) + 1) * (len(y) + 1) for x, y in zip(a, b))
    p = protein_params()
    threads = vk.SeqPairBatch(gap_model="affine", mode="global", grad_mode="hard").n_threads
    print(f"{n} pairs, {cells / 1e6:.1f} M cells, level {vk.get_isa_level()}, default threads {threads}")
    print(f"{'class':<20} {'type':<16} {'grad':<5} {'threads':>7} {'pairs/s':>10} {'Mcells/s':>10}")
    for cls in (vk.SeqPairBatch, vk.SeqPairBatchDouble):
        for gap_model, mode in [("affine", "global"), ("affine", "local"), ("linear", "global")]:
            for grad_mode in ("hard", "soft"):
                for nt in (1, 0):
                    try:
                        t = run(cls, gap_model, mode, grad_mode, a, b, p, nt)
                    except Exception as e:  # e.g. a soft pass out of range
                        print(f"{cls.__name__:<20} {gap_model + '/' + mode:<16} {grad_mode:<5} {nt or threads:>7} failed: {e}")
                        continue
                    print(f"{cls.__name__:<20} {gap_model + '/' + mode:<16} {grad_mode:<5} {nt or threads:>7} "
                          f"{n / t:>10.0f} {cells / t / 1e6:>10.1f}")


if __name__ == "__main__":
    main()
