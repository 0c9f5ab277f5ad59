"""Speed of the vector level over "scalar_fallback", side by side on the same pairs.

Protein pairs of 300 to 500 letters, one thread (every call runs on the calling
thread). For each workload prints the time per pair at both levels and the ratio.

    python3 bench/kernels.py [n_pairs]
"""
import sys
import time

import numpy as np

import varkel_ext as vk

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def make_pairs(n, seed=1):
    rng = np.random.default_rng(seed)
    letters = np.array(list(PROTEIN))
    a, b = [], []
    for _ in range(n):
        la = int(rng.integers(300, 501))
        s = rng.choice(letters, size=la)
        t = s.copy()
        mut = rng.random(la) < 0.3
        t[mut] = rng.choice(letters, size=int(mut.sum()))
        cut = int(rng.integers(0, la // 10 + 1))
        a.append("".join(s))
        b.append("".join(t[: max(300, la - cut)]))
    return a, b


def params():
    rng = np.random.default_rng(0)
    m = rng.normal(-1.0, 1.0, (20, 20))
    m = (m + m.T) / 2 + np.eye(20) * 5.0
    return vk.AlignParams(m, PROTEIN, 10.0, 1.0, 10.0, 1.0)


def workloads(p):
    def free(fn):
        return lambda a, b, level: fn(a, b, p, kernel=level)

    def pair(cls, mode, traceback, fill=None):
        def run(a, b, level):
            s = cls(a, b, p, mode=mode, kernel=level, traceback=traceback)
            if fill is not None:
                s.fill = fill
            return s.score_and_grad()

        return run

    def banded(a, b, level):
        return vk.nw_affine_grad_double(a, b, p, band=32, kernel=level)

    return [
        ("score-only affine local f32", free(vk.sw_score_affine)),
        ("score-only affine local f64", free(vk.sw_score_affine_double)),
        ("score+hard local f32, pointers", pair(vk.SeqPair, "local", "pointers")),
        ("score+hard local f64, pointers", pair(vk.SeqPairDouble, "local", "pointers")),
        ("score+hard global f32, hirschberg_pmax", pair(vk.SeqPair, "global", "hirschberg_pmax")),
        ("score+hard global f64, hirschberg_pmax", pair(vk.SeqPairDouble, "global", "hirschberg_pmax")),
        ("score+hard global f32, pmax cutoff 16", None),
        ("row-wise fill global f64 (scores)", pair(vk.SeqPairDouble, "global", "scores", fill="rowwise")),
        ("banded global f64 (band 32)", banded),
    ]


def timed(fn, a, b, level, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for x, y in zip(a, b):
            fn(x, y, level)
        best = min(best, time.perf_counter() - t0)
    return best / len(a)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    levels = vk.available_isa_levels()
    if len(levels) < 2:
        print("no vector level on this build")
        return
    vec = levels[-1]
    a, b = make_pairs(n)
    p = params()
    print(f"{n} protein pairs, 300-500 letters, one thread; level {vec} vs scalar_fallback")
    print(f"{'workload':42s} {'scalar ms':>10s} {vec + ' ms':>10s} {'speed-up':>9s}")
    for name, fn in workloads(p):
        if fn is None:
            def fn(x, y, level):
                s = vk.SeqPair(x, y, p, mode="global", kernel=level, traceback="hirschberg_pmax")
                s.hb_cutoff = 16
                return s.score_and_grad()
        # Same bits at both levels: check once, then time.
        r0, r1 = fn(a[0], b[0], "scalar_fallback"), fn(a[0], b[0], vec)
        s0 = r0[0] if isinstance(r0, tuple) else r0
        s1 = r1[0] if isinstance(r1, tuple) else r1
        assert s0 == s1, (name, s0, s1)
        ts = timed(fn, a, b, "scalar_fallback")
        tv = timed(fn, a, b, vec)
        print(f"{name:42s} {ts * 1e3:10.3f} {tv * 1e3:10.3f} {ts / tv:8.2f}x")


if __name__ == "__main__":
    main()
