"""Speed of the per-pair scaled soft pass at the vector level over "scalar_fallback",
side by side on the same pairs.

Protein pairs of 300 x 300 letters (B a 30% substituted copy of A) in a float64
batch on one thread under fill "striped" and soft_guide "lazy", so each pair runs
its own scaled forward-backward, and nothing else, over a workspace that earlier
passes have grown. Prints the time
per pair at both levels and the ratio, for every gap model and mode.

    python3 bench/soft.py [n_pairs] [repeat]
"""
import os
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk
from bench_data import PROTEIN, protein_params, substituted
from kernels import timed

WORKLOADS = [("affine", "local"), ("affine", "global"), ("linear", "local"), ("linear", "global")]


def make_pairs(n, length=300, seed=1):
    rng = np.random.default_rng(seed)
    letters = np.array(list(PROTEIN))
    pairs = []
    for _ in range(n):
        s = rng.choice(letters, size=length)
        pairs.append(("".join(s), "".join(substituted(rng, letters, s, 0.3))))
    return pairs


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    levels = vk.available_isa_levels()
    if len(levels) < 2:
        print("no vector level on this build")
        return
    vec = levels[-1]
    pairs = make_pairs(n)
    p = protein_params()
    a, b = zip(*pairs)
    print(f"{n} protein pairs, 300 x 300, float64, one thread; per-pair scaled soft pass, level {vec} vs "
          "scalar_fallback")
    print(f"{'workload':16s} {'scalar ms':>10s} {vec + ' ms':>10s} {'speed-up':>9s}")
    for gap_model, mode in WORKLOADS:
        runs = []
        for level in ("scalar_fallback", vec):
            batch = vk.SeqPairBatchDouble(n_threads=1, gap_model=gap_model, mode=mode, grad_mode="soft")
            batch.fill = "striped"
            batch.soft_guide = "lazy"  # no guide Viterbi beside the soft pass
            batch.add_many(list(a), list(b), p, kernel=level)
            runs.append(batch)
        # Same bits at both levels: check once, then time.
        assert runs[0].score_and_grad() == runs[1].score_and_grad()
        assert all(np.array_equal(x, y) for x, y in zip(runs[0].grads(), runs[1].grads()))
        ts = timed(runs[0].score_and_grad, repeat) / n
        tv = timed(runs[1].score_and_grad, repeat) / n
        print(f"{gap_model + ' ' + mode:16s} {ts * 1e3:10.3f} {tv * 1e3:10.3f} {ts / tv:8.2f}x")


if __name__ == "__main__":
    main()
