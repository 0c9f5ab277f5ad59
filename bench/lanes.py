"""Speed of lane groups (fill "interpair") against the per-pair fills.

On one batch per data set, times SeqPairBatch.score_and_grad under fill
"interpair" and fill "striped" (both at the process-wide level, normally level 0)
and under kernel="scalar_fallback", at one thread and at all cores, for
score-only (grad_mode "none"), hard and soft passes in float32 and float64, and
SeqPairBatch.banded_grad (bandwidth 8, around the guides of one full pass) for
affine engines (on the sets above and on unrelated DNA pairs whose A and B
lengths are drawn apart), and prints the speed-ups of "interpair" side by side; then the
soft lane pass alone (one thread, every gap model and mode, float32 and float64
engines; short DNA pairs and the sets above), and linear local score-only passes
and streaming aligns.

    python3 bench/lanes.py [n_pairs] [repeat] [banded]

With "banded" as third argument only the banded_grad rows run. The all-cores
rows run the set eight times over (a pass over 2000 pairs on all cores takes a
few milliseconds, too short to time against thread start-up).
"""
import os
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk

DNA = "ACGT"
PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


ALL_CORES_COPIES = 8


def for_threads(n_threads, a, b):
    """The pairs a row times: the set itself on one thread, eight copies of it on all cores."""
    return (a, b) if n_threads == 1 else (a * ALL_CORES_COPIES, b * ALL_CORES_COPIES)


def related_pairs(letters, n, lo, hi, seed):
    """Pairs of lo..hi letters: B is A with 20% substitutions and a few indels."""
    rng = np.random.default_rng(seed)
    alphabet = np.array(list(letters))
    a, b = [], []
    for _ in range(n):
        s = rng.choice(alphabet, size=int(rng.integers(lo, hi + 1)))
        t = s.copy()
        mut = rng.random(len(t)) < 0.2
        t[mut] = rng.choice(alphabet, size=int(mut.sum()))
        cut = int(rng.integers(0, 6))
        t = t[cut:]
        if rng.random() < 0.5:
            t = np.concatenate([t, rng.choice(alphabet, size=int(rng.integers(0, 6)))])
        a.append("".join(s))
        b.append("".join(t[: hi]))
    return a, b


def independent_pairs(letters, n, lo, hi, seed):
    """Unrelated pairs: A and B drawn apart, each of lo..hi letters."""
    rng = np.random.default_rng(seed)
    alphabet = np.array(list(letters))
    a = ["".join(rng.choice(alphabet, size=int(rng.integers(lo, hi + 1)))) for _ in range(n)]
    b = ["".join(rng.choice(alphabet, size=int(rng.integers(lo, hi + 1)))) for _ in range(n)]
    return a, b


def params(letters):
    n = len(letters)
    rng = np.random.default_rng(0)
    m = rng.normal(-1.0, 1.0, (n, n))
    m = (m + m.T) / 2 + np.eye(n) * 5.0
    return vk.AlignParams(m, letters, 10.0, 1.0, 10.0, 1.0)


def timed(cls, grad_mode, fill, kernel, n_threads, a, b, p, repeat, gap="affine", mode="global"):
    batch = cls(n_threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    batch.add_many(a, b, p, kernel=kernel)
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.score_and_grad()
        best = min(best, time.perf_counter() - t0)
    return best, batch._lane_plan()


def timed_align(cls, grad_mode, fill, kernel, n_threads, a, b, p, repeat, gap, mode):
    """Best time of one streaming align of the pairs (nothing stored)."""
    batch = cls(n_threads, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        batch.align(a, b, p, kernel=kernel)
        best = min(best, time.perf_counter() - t0)
    return best


def linear_local_rows(sets, n_pairs, repeat):
    """Linear local, grad mode "none": score_and_grad and align side by side."""
    for name, letters, lo, hi in sets:
        a1, b1 = related_pairs(letters, n_pairs, lo, hi, seed=len(name))
        p = params(letters)
        for cls, dtype in [(vk.SeqPairBatch, "f32"), (vk.SeqPairBatchDouble, "f64")]:
            for n_threads in (1, 0):
                a, b = for_threads(n_threads, a1, b1)
                run = dict(gap="linear", mode="local")
                t_lane, plan = timed(cls, "none", "interpair", "auto", n_threads, a, b, p, repeat, **run)
                t_str, _ = timed(cls, "none", "striped", "auto", n_threads, a, b, p, repeat, **run)
                t_sc, _ = timed(cls, "none", "striped", "scalar_fallback", n_threads, a, b, p, repeat, **run)
                rows = [("score-only", t_lane, f"{plan[0]:>5}/{plan[1]:<3}", t_str, t_sc)]
                t_lane = timed_align(cls, "none", "interpair", "auto", n_threads, a, b, p, repeat, **run)
                t_str = timed_align(cls, "none", "striped", "auto", n_threads, a, b, p, repeat, **run)
                t_sc = timed_align(cls, "none", "striped", "scalar_fallback", n_threads, a, b, p, repeat, **run)
                rows.append(("align none", t_lane, f"{'':>9}", t_str, t_sc))
                for label, tl, groups, ts, tc in rows:
                    print(f"{name:<16} {dtype + ' linear local':<22} {label:<10} "
                          f"{'all' if n_threads == 0 else n_threads:>4} {tl:>12.4f} "
                          f"{groups} {ts:>10.4f} {tc:>10.4f} "
                          f"{ts / tl:>10.2f}x {tc / tl:>9.2f}x", flush=True)


def banded_batch(cls, grad_mode, fill, kernel, n_threads, a, b, p, mode):
    batch = cls(n_threads, gap_model="affine", mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    batch.add_many(a, b, p, kernel=kernel)
    batch.score_and_grad()
    return batch


def banded_rows(name, a, b, p, repeat, bandwidth=8):
    """banded_grad(8) around the guides of one full pass; the three roads take
    turns within every repetition, so that load on the machine falls on all."""
    for cls, dtype in [(vk.SeqPairBatch, "f32"), (vk.SeqPairBatchDouble, "f64")]:
        for mode in ("global", "local"):
            for grad_mode, label in [("none", "band-none"), ("hard", "band-hard")]:
                for n_threads in (1, 0):
                    roads = [("interpair", "auto"), ("striped", "auto"), ("striped", "scalar_fallback")]
                    batches = [banded_batch(cls, grad_mode, f, k, n_threads, *for_threads(n_threads, a, b), p, mode)
                               for f, k in roads]
                    best = [float("inf")] * len(roads)
                    for _ in range(repeat):
                        for k, batch in enumerate(batches):
                            t0 = time.perf_counter()
                            batch.banded_grad(bandwidth)
                            best[k] = min(best[k], time.perf_counter() - t0)
                    t_lane, t_str, t_sc = best
                    plan = batches[0]._lane_plan()
                    print(f"{name:<16} {dtype + ' affine ' + mode:<22} {label:<10} "
                          f"{'all' if n_threads == 0 else n_threads:>4} {t_lane:>12.4f} "
                          f"{plan[0]:>5}/{plan[1]:<3} {t_str:>10.4f} {t_sc:>10.4f} "
                          f"{t_str / t_lane:>10.2f}x {t_sc / t_lane:>9.2f}x", flush=True)


def main(argv):
    n_pairs = int(argv[1]) if len(argv) > 1 else 2000
    repeat = int(argv[2]) if len(argv) > 2 else 3
    print(f"level {vk.get_isa_level()}, {n_pairs} pairs per set, best of {repeat}")
    sets = [("DNA 50-150", DNA, 50, 150), ("protein 100-160", PROTEIN, 100, 160)]
    header = (f"{'set':<16} {'engine':<22} {'pass':<10} {'thr':>4} {'interpair s':>12} {'groups':>9} "
              f"{'striped s':>10} {'scalar s':>10} {'vs striped':>11} {'vs scalar':>10}")
    print(header)
    print("-" * len(header))
    banded_only = len(argv) > 3 and argv[3] == "banded"
    # Pairs whose lengths are drawn apart: their guides run at different slopes.
    a, b = independent_pairs(DNA, n_pairs, 50, 150, seed=7)
    banded_rows("DNA indep 50-150", a, b, params(DNA), repeat)
    if banded_only:
        for name, letters, lo, hi in sets:
            banded_rows(name, *related_pairs(letters, n_pairs, lo, hi, seed=len(name)), params(letters), repeat)
        return
    for name, letters, lo, hi in sets:
        a, b = related_pairs(letters, n_pairs, lo, hi, seed=len(name))
        p = params(letters)
        banded_rows(name, a, b, p, repeat)
        if banded_only:
            continue
        for cls, dtype in [(vk.SeqPairBatch, "f32"), (vk.SeqPairBatchDouble, "f64")]:
            for gap, mode in [("affine", "global"), ("affine", "local"), ("linear", "global")]:
                for grad_mode, label in [("none", "score-only"), ("hard", "hard"), ("soft", "soft")]:
                    if gap != "affine" or mode != "global":
                        if grad_mode == "soft":
                            continue
                    for n_threads in (1, 0):
                        pairs = a, b
                        if grad_mode == "soft":  # the soft pass is slow: a quarter of the set
                            pairs = a[: n_pairs // 4], b[: n_pairs // 4]
                        pairs = for_threads(n_threads, *pairs)
                        t_lane, plan = timed(cls, grad_mode, "interpair", "auto", n_threads, *pairs, p, repeat, gap, mode)
                        t_str, _ = timed(cls, grad_mode, "striped", "auto", n_threads, *pairs, p, repeat, gap, mode)
                        t_sc, _ = timed(cls, grad_mode, "striped", "scalar_fallback", n_threads, *pairs, p, repeat, gap,
                                        mode)
                        print(f"{name:<16} {dtype + ' ' + gap + ' ' + mode:<22} {label:<10} "
                              f"{'all' if n_threads == 0 else n_threads:>4} {t_lane:>12.4f} "
                              f"{plan[0]:>5}/{plan[1]:<3} {t_str:>10.4f} {t_sc:>10.4f} "
                              f"{t_str / t_lane:>10.2f}x {t_sc / t_lane:>9.2f}x", flush=True)
    soft_rows(n_pairs, repeat)
    linear_local_rows(sets, n_pairs, repeat)


def soft_rows(n_pairs, repeat):
    """The soft lane pass against the per-pair soft passes, one thread, float32 and
    float64 engines (the soft pass itself is float64 in both), every gap model and
    mode: short DNA pairs (30-80 letters, where nearly every pair joins a group) and
    the main table's sets. The three roads take turns within every repetition, so
    that load on the machine falls on all."""
    sets = [("DNA 30-80", DNA, 30, 80, 3), ("DNA 50-150", DNA, 50, 150, 10), ("protein 100-160", PROTEIN, 100, 160, 15)]
    print()
    header = (f"{'soft set':<16} {'engine':<22} {'interpair s':>12} {'groups':>9} {'striped s':>10} {'scalar s':>10} "
              f"{'vs striped':>11} {'vs scalar':>10}")
    print(header)
    print("-" * len(header))
    for name, letters, lo, hi, seed in sets:
        a, b = related_pairs(letters, n_pairs // 4, lo, hi, seed=seed)
        p = params(letters)
        for cls, dtype in [(vk.SeqPairBatch, "f32"), (vk.SeqPairBatchDouble, "f64")]:
            for gap, mode in [("affine", "global"), ("affine", "local"), ("linear", "global"), ("linear", "local")]:
                batches = []
                for fill, kernel in [("interpair", "auto"), ("striped", "auto"), ("striped", "scalar_fallback")]:
                    batch = cls(1, gap_model=gap, mode=mode, grad_mode="soft")
                    batch.fill = fill
                    batch.add_many(a, b, p, kernel=kernel)
                    batches.append(batch)
                best = [float("inf")] * len(batches)
                for _ in range(repeat):
                    for k, batch in enumerate(batches):
                        t0 = time.perf_counter()
                        batch.score_and_grad()
                        best[k] = min(best[k], time.perf_counter() - t0)
                t_lane, t_str, t_sc = best
                plan = batches[0]._lane_plan()
                print(f"{name:<16} {dtype + ' ' + gap + ' ' + mode:<22} {t_lane:>12.4f} {plan[0]:>5}/{plan[1]:<3} "
                      f"{t_str:>10.4f} {t_sc:>10.4f} {t_str / t_lane:>10.2f}x {t_sc / t_lane:>9.2f}x", flush=True)


if __name__ == "__main__":
    main(sys.argv)
