"""Speed of the vector level over "scalar_fallback", side by side on the same pairs.

Protein pairs of 300 to 500 letters in a one-thread batch per level (fill
"striped" or "rowwise": each pair its own fill). For each workload prints the time
per pair at both levels and the ratio.

    python3 bench/kernels.py [n_pairs]
"""
import os
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk
from bench_data import PROTEIN, protein_params, substituted


def make_pairs(n, seed=1):
    rng = np.random.default_rng(seed)
    letters = np.array(list(PROTEIN))
    a, b = [], []
    for _ in range(n):
        la = int(rng.integers(300, 501))
        s = rng.choice(letters, size=la)
        t = substituted(rng, letters, s, 0.3)
        cut = int(rng.integers(0, la // 10 + 1))
        a.append("".join(s))
        b.append("".join(t[: max(300, la - cut)]))
    return a, b


def workloads():
    """(name, batch class, batch settings, fill, pass): every pass runs on one thread
    over workspaces that earlier passes have grown, so the DP dominates."""
    f32, f64 = vk.SeqPairBatch, vk.SeqPairBatchDouble
    full = "full"
    return [
        ("score-only affine local f32", f32, dict(mode="local", grad_mode="none"), "striped", full),
        ("score-only affine local f64", f64, dict(mode="local", grad_mode="none"), "striped", full),
        ("score+hard local f32, pointers", f32, dict(mode="local", traceback="pointers"), "striped", full),
        ("score+hard local f64, pointers", f64, dict(mode="local", traceback="pointers"), "striped", full),
        ("score+hard global f32, hirschberg_pmax", f32, dict(mode="global", traceback="hirschberg_pmax"), "striped",
         full),
        ("score+hard global f64, hirschberg_pmax", f64, dict(mode="global", traceback="hirschberg_pmax"), "striped",
         full),
        ("score+hard global f32, pmax, hb_cutoff 16", f32, dict(mode="global", traceback="hirschberg_pmax"),
         "striped", 16),
        ("row-wise fill global f64, pointers", f64, dict(mode="global", traceback="pointers"), "rowwise", full),
        ("banded global f64, bandwidth 32", f64, dict(mode="global", traceback="pointers"), "striped", "banded"),
    ]


def make_batch(cls, settings, fill, a, b, p, level, how):
    batch = cls(n_threads=1, **settings)
    batch.fill = fill
    if isinstance(how, int):
        batch.hb_cutoff = how
    batch.add_many(a, b, p, kernel=level)
    if how == "banded":
        batch.score_and_grad()
        return lambda: batch.banded_grad(32)
    return batch.score_and_grad


def timed(run, repeat=5):
    run()  # grows the workspaces
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    levels = vk.available_isa_levels()
    if len(levels) < 2:
        print("no vector level on this build")
        return
    vec = levels[-1]
    a, b = make_pairs(n)
    p = protein_params()
    print(f"{n} protein pairs, 300-500 letters, one thread; level {vec} vs scalar_fallback")
    print(f"{'workload':44s} {'scalar ms':>10s} {vec + ' ms':>10s} {'speed-up':>9s}")
    for name, cls, settings, fill, how in workloads():
        ref = make_batch(cls, settings, fill, a, b, p, "scalar_fallback", how)
        vec_run = make_batch(cls, settings, fill, a, b, p, vec, how)
        # Same bits at both levels: check once, then time.
        assert ref() == vec_run(), name
        ts = timed(ref) / n
        tv = timed(vec_run) / n
        print(f"{name:44s} {ts * 1e3:10.3f} {tv * 1e3:10.3f} {ts / tv:8.2f}x")


if __name__ == "__main__":
    main()
