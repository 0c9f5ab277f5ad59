"""Time of the logistic routines over many scores, at one thread and at the
default thread count (all physical cores), side by side in one run; the results
are checked to be the same bits.

    python3 bench/logistic_threads.py [n_scores]
"""
import os
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

from varkel_ext import logistic


def best_of(fn, repeats=5):
    best = float("inf")
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4_000_000
    rng = np.random.default_rng(3)
    s = rng.normal(0.0, 3.0, n)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(s - 0.5)))).astype(np.float64)
    print(f"{n} scores ({(n + 4095) // 4096} blocks of 4096)")
    print(f"{'routine':<28}{'1 thread (s)':>14}{'default (s)':>14}{'ratio':>8}")
    cases = [
        ("probabilities", lambda t: logistic.probabilities(s, 0.3, n_threads=t)),
        ("fit_alpha from 0.0", lambda t: logistic.fit_alpha(s, y, 0.0, n_threads=t)),
        ("fit_alpha from 30.0", lambda t: logistic.fit_alpha(s, y, 30.0, n_threads=t)),
    ]
    for name, fn in cases:
        t1, r1 = best_of(lambda: fn(1))
        tn, rn = best_of(lambda: fn(0))
        assert np.array_equal(np.asarray(r1).view(np.uint64), np.asarray(rn).view(np.uint64))
        print(f"{name:<28}{t1:>14.4f}{tn:>14.4f}{t1 / tn:>8.2f}")


if __name__ == "__main__":
    main()
