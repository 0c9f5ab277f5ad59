"""What a band saves: banded roads against the full alignment they refine.

On one related DNA pair (B is A with 20% substitutions and an indel every 200
letters or so), float64 affine, times side by side in one run, on the same
inputs, every call repeated and interleaved with the others (the median is
shown):

- SeqPairBatchDouble.banded_grad(8) against the full score_and_grad(), grad
  "hard" and "none", global and local, and banded_grad(8) over 1,000 ..
  16,000 letters (the ratio to 2,000 letters should stay near the ratio of
  the lengths);
- a soft batch: banded_grad(8) against the full soft pass;
- the free functions with band=8 against the same call without a band;
- align(band=8) against align() without a band;
- SeqPairDouble.realign_banded(8) against align_full();
- a band's first call, whose tables it grows itself (each in a fresh
  process): its time and the peak resident memory it adds. A band writes
  about a page of each table per row; where the host gives huge pages
  unasked they must not bring in the whole table (run this script under
  tests/native/huge_pages_preload.c, built and preloaded, to act as such a
  host).

The checks of the targets are printed at the end.

    python3 bench/band.py [repeat]
"""
import os
import statistics
import subprocess
import sys
import time

# NumPy's BLAS threads would spin beside the timed work.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import varkel_ext as vk  # noqa: E402

DNA = "ACGT"
BAND = 8


def related_pair(n, seed):
    """A random DNA sequence of n letters and a relative: 20% substitutions and
    about one insertion or deletion per 200 letters."""
    rng = np.random.default_rng(seed)
    letters = np.array(list(DNA))
    a = rng.choice(letters, size=n)
    b = a.copy()
    mut = rng.random(n) < 0.2
    b[mut] = rng.choice(letters, size=int(mut.sum()))
    b = list(b)
    for _ in range(n // 200):
        k = int(rng.integers(0, len(b)))
        if rng.random() < 0.5:
            del b[k]
        else:
            b.insert(k, str(rng.choice(letters)))
    return "".join(a), "".join(b)


def dna_params():
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    return vk.AlignParams(m, DNA, 3.0, 1.0, 3.0, 1.0)


def median_times(calls, repeat):
    """Runs every call once (warm-up), then `repeat` rounds of all of them in
    turn; returns each call's median time in seconds."""
    for f in calls.values():
        f()
    times = {k: [] for k in calls}
    for _ in range(repeat):
        for k, f in calls.items():
            t0 = time.perf_counter()
            f()
            times[k].append(time.perf_counter() - t0)
    return {k: statistics.median(v) for k, v in times.items()}


def batch_of(a, b, p, mode="global", grad_mode="hard"):
    batch = vk.SeqPairBatchDouble(1, gap_model="affine", mode=mode, grad_mode=grad_mode)
    batch.add_many([a], [b], p)
    batch.score_and_grad()
    return batch


def ms(t):
    return f"{t * 1e3:9.2f} ms"


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


FIRST_CALLS = {
    "nw_affine_grad_double(band=8), 8,000 letters": "free",
    "banded_grad(8) after score_and_grad(), 8,000 letters": "batch",
    "soft banded_grad(8) after score_and_grad(), 3,000 letters": "soft",
    "align(band=8), 8,000 letters": "align",
}


def first_call(kind):
    """In this (fresh) process: sets up the case, then times its band's first
    call and prints the seconds and the peak resident memory it added (MiB)."""
    p = dna_params()
    a, b = related_pair(3000 if kind == "soft" else 8000, 1)
    if kind == "free":
        vk.nw_score_affine_double("ACGT", "ACGT", p)
        call = lambda: vk.nw_affine_grad_double(a, b, p, band=BAND)  # noqa: E731
    elif kind == "align":
        batch = vk.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
        call = lambda: batch.align([a], [b], p, band=BAND)  # noqa: E731
    else:
        batch = batch_of(a, b, p, "global", "soft" if kind == "soft" else "hard")
        call = lambda: batch.banded_grad(BAND)  # noqa: E731
    # Restart the peak at the current resident size where the kernel can.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    base = max(status_kib("VmRSS"), status_kib("VmHWM"))
    t0 = time.perf_counter()
    call()
    t = time.perf_counter() - t0
    print(t, (status_kib("VmHWM") - base) / 1024)


def huge_page_setting():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            setting = f.read().split("[")[1].split("]")[0]
    except (OSError, IndexError):
        setting = "unknown"
    preload = os.environ.get("LD_PRELOAD", "")
    return setting + (f", preloaded {os.path.basename(preload)}" if preload else "")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--first":
        return first_call(sys.argv[2])
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    p = dna_params()
    checks = []

    print(f"banded_grad({BAND}) against the full score_and_grad(), one pair, float64 affine:")
    a8, b8 = related_pair(8000, 1)
    for mode in ("global", "local"):
        for grad_mode in ("hard", "none"):
            # Two batches of the same pair: in grad mode none a full pass leaves
            # the guide pending, and the banded_grad() after it would first
            # run a full Viterbi fill for it.
            full, banded = batch_of(a8, b8, p, mode, grad_mode), batch_of(a8, b8, p, mode, grad_mode)
            banded.banded_grad(BAND)
            t = median_times({"full": full.score_and_grad, "band": lambda: banded.banded_grad(BAND)}, repeat)
            ratio = t["full"] / t["band"]
            print(f"  8000 letters {mode:6s} {grad_mode:4s}  full {ms(t['full'])}  band {ms(t['band'])}  "
                  f"{ratio:7.1f}x")
            if (mode, grad_mode) == ("global", "hard"):
                checks.append(("banded_grad(8) >= 10x the full score_and_grad(), 8,000 letters", ratio, 10.0))

    print(f"\nbanded_grad({BAND}) by length (global), against 2,000 letters:")
    for grad_mode in ("hard", "none"):
        batches = {n: batch_of(*related_pair(n, 2), p, "global", grad_mode) for n in (1000, 2000, 4000, 8000, 16000)}
        for batch in batches.values():
            batch.banded_grad(BAND)
        t = median_times({n: (lambda bt=bt: bt.banded_grad(BAND)) for n, bt in batches.items()}, repeat)
        for n in batches:
            print(f"  {grad_mode:4s} {n:6d} letters {ms(t[n])}  {t[n] / t[2000]:6.2f}x the time at 2,000")
        checks.append((f"banded_grad(8) at 8,000 / at 2,000 letters <= 6 (grad {grad_mode})", t[8000] / t[2000],
                       -6.0))

    print(f"\nsoft banded_grad({BAND}) against the full soft pass, 3,000 letters:")
    a3, b3 = related_pair(3000, 3)
    for mode in ("global", "local"):
        batch = batch_of(a3, b3, p, mode, "soft")
        t = median_times({"full": batch.score_and_grad, "band": lambda: batch.banded_grad(BAND)}, repeat)
        ratio = t["full"] / t["band"]
        print(f"  {mode:6s}  full {ms(t['full'])}  band {ms(t['band'])}  {ratio:7.1f}x")
        if mode == "global":
            checks.append(("soft banded_grad(8) >= 10x the full soft pass, 3,000 letters", ratio, 10.0))

    print(f"\nfree functions with band={BAND} against no band, 8,000 letters (3,000 for soft):")
    for name, (x, y) in [
        ("nw_affine_grad_double", (a8, b8)),
        ("sw_affine_grad_double", (a8, b8)),
        ("nw_score_affine_double", (a8, b8)),
        ("nw_score_affine", (a8, b8)),
        ("nw_affine_soft_grad_double", (a3, b3)),
    ]:
        f = getattr(vk, name)
        t = median_times({"full": lambda: f(x, y, p), "band": lambda: f(x, y, p, band=BAND)}, repeat)
        ratio = t["full"] / t["band"]
        print(f"  {name:27s} full {ms(t['full'])}  band {ms(t['band'])}  {ratio:7.1f}x")
        if name == "nw_affine_grad_double":
            checks.append(("nw_affine_grad_double(band=8) >= 5x without a band, 8,000 letters", ratio, 5.0))

    print(f"\nalign(band={BAND}) against align(), one pair:")
    for n in (4000, 8000, 16000):
        a, b = related_pair(n, 4)
        batch = vk.SeqPairBatchDouble(1, gap_model="affine", mode="global", grad_mode="hard")
        t = median_times({"full": lambda: batch.align([a], [b], p),
                          "band": lambda: batch.align([a], [b], p, band=BAND)}, repeat)
        ratio = t["full"] / t["band"]
        print(f"  {n:6d} letters  full {ms(t['full'])}  band {ms(t['band'])}  {ratio:7.1f}x")
        if n == 8000:
            checks.append(("align(band=8) >= 3x align(), 8,000 letters", ratio, 3.0))

    print(f"\nSeqPairDouble.realign_banded({BAND}) against align_full(), 8,000 letters:")
    pair = vk.SeqPairDouble(a8, b8, p)
    pair.align_full()
    t = median_times({"full": pair.align_full, "band": lambda: pair.realign_banded(BAND)}, repeat)
    print(f"  full {ms(t['full'])}  band {ms(t['band'])}  {t['full'] / t['band']:7.1f}x")

    print(f"\na band's first call, tables grown by it (fresh process each, median of {min(repeat, 5)}; "
          f"transparent huge pages: {huge_page_setting()}):")
    for text, kind in FIRST_CALLS.items():
        runs = []
        for _ in range(min(repeat, 5)):
            done = subprocess.run([sys.executable, __file__, "--first", kind], capture_output=True, text=True,
                                  check=True)
            runs.append(tuple(map(float, done.stdout.split())))
        t = statistics.median(r[0] for r in runs)
        mib = statistics.median(r[1] for r in runs)
        print(f"  {text:58s} {ms(t)}  {mib:7.1f} MiB peak resident added")

    print("\ntargets:")
    for text, value, bound in checks:
        ok = value >= bound if bound > 0 else value <= -bound
        print(f"  {'ok  ' if ok else 'MISS'} {text}: {value:.2f}")


if __name__ == "__main__":
    main()
