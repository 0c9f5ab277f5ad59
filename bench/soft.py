"""Speed of the soft passes, side by side in one run.

1. The per-pair scaled soft pass at the vector level over "scalar_fallback".
   Protein pairs of 300 x 300 letters (B a 30% substituted copy of A) in a
   float64 batch on one thread under fill "striped" and soft_guide "lazy", so each
   pair runs its own scaled forward-backward, and nothing else, over a workspace
   that earlier passes have grown. Prints the time per pair at both levels and the
   ratio, for every gap model and mode.
2. The scaled pass over the log-space pass (soft_impl "scaled" against "log") on
   the same pairs, one thread, every gap model and mode.
3. The soft lane pass (fill "interpair") over the per-pair passes (fill
   "striped") on related DNA pairs of 30-80 letters, one thread, float64.
4. How many ordinary protein pairs (60-250 letters, substitutions and indels,
   temperatures 0.25-4, every gap model and mode) the scaled pass takes, per pair
   and in lanes (not a timing).

The roads of a row take turns within every repetition, so that load on the
machine falls on all of them.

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

WORKLOADS = [("affine", "local"), ("affine", "global"), ("linear", "local"), ("linear", "global")]


def interleaved(runs, repeat):
    """The best time of each run, the runs taking turns within every repetition."""
    for run in runs:
        run()  # grows the workspaces
    best = [float("inf")] * len(runs)
    for _ in range(repeat):
        for k, run in enumerate(runs):
            t0 = time.perf_counter()
            run()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def make_pairs(n, length=300, seed=1):
    rng = np.random.default_rng(seed)
    letters = np.array(list(PROTEIN))
    pairs = []
    for _ in range(n):
        s = rng.choice(letters, size=length)
        pairs.append(("".join(s), "".join(substituted(rng, letters, s, 0.3))))
    return pairs


def soft_batch(a, b, p, gap_model, mode, kernel="auto", **settings):
    """A float64 soft batch on one thread holding the pairs, with the given batch settings."""
    batch = vk.SeqPairBatchDouble(n_threads=1, gap_model=gap_model, mode=mode, grad_mode="soft")
    for name, value in settings.items():
        setattr(batch, name, value)
    batch.add_many(list(a), list(b), p, kernel=kernel)
    return batch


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
        # soft_guide "lazy": no guide Viterbi beside the soft pass
        runs = [soft_batch(a, b, p, gap_model, mode, level, fill="striped", soft_guide="lazy")
                for level in ("scalar_fallback", vec)]
        # Same bits at both levels: check once, then time.
        assert runs[0].score_and_grad() == runs[1].score_and_grad()
        assert all(np.array_equal(x, y) for x, y in zip(runs[0].grads(), runs[1].grads()))
        ts, tv = (t / n for t in interleaved([r.score_and_grad for r in runs], repeat))
        print(f"{gap_model + ' ' + mode:16s} {ts * 1e3:10.3f} {tv * 1e3:10.3f} {ts / tv:8.2f}x")
    scaled_vs_log(a, b, p, max(1, repeat // 2))
    lanes_vs_striped(4 * n, repeat)
    ordinary_success()


def scaled_vs_log(a, b, p, repeat):
    n = len(a)
    print()
    print(f"{n} protein pairs, 300 x 300, float64, one thread, default level: soft_impl scaled vs log")
    print(f"{'workload':16s} {'log ms':>10s} {'scaled ms':>10s} {'speed-up':>9s}")
    for gap_model, mode in WORKLOADS:
        runs = [soft_batch(a, b, p, gap_model, mode, fill="striped", soft_guide="lazy", soft_impl=impl)
                for impl in ("log", "scaled")]
        tl, ts = (t / n for t in interleaved([r.score_and_grad for r in runs], repeat))
        print(f"{gap_model + ' ' + mode:16s} {tl * 1e3:10.3f} {ts * 1e3:10.3f} {tl / ts:8.2f}x", flush=True)


def related_dna(n, lo=30, hi=80, seed=3):
    """DNA pairs of lo..hi letters: B is A with 20% substitutions and a few letters
    cut or added at the ends."""
    rng = np.random.default_rng(seed)
    alphabet = np.array(list("ACGT"))
    a, b = [], []
    for _ in range(n):
        s = rng.choice(alphabet, size=int(rng.integers(lo, hi + 1)))
        t = substituted(rng, alphabet, s, 0.2)[int(rng.integers(0, 6)):]
        if rng.random() < 0.5:
            t = np.concatenate([t, rng.choice(alphabet, size=int(rng.integers(0, 6)))])
        a.append("".join(s))
        b.append("".join(t[:hi]))
    return a, b


def dna_params():
    rng = np.random.default_rng(0)
    m = rng.normal(-1.0, 1.0, (4, 4))
    m = (m + m.T) / 2 + np.eye(4) * 5.0
    return vk.AlignParams(m, "ACGT", 10.0, 1.0, 10.0, 1.0)


def lanes_vs_striped(n, repeat):
    a, b = related_dna(n)
    p = dna_params()
    print()
    print(f"{n} DNA pairs of 30-80 letters, float64, one thread, default level: soft fill interpair vs striped")
    print(f"{'workload':16s} {'striped s':>10s} {'interpair s':>12s} {'speed-up':>9s}")
    for gap_model, mode in WORKLOADS:
        runs = [soft_batch(a, b, p, gap_model, mode, fill=fill) for fill in ("striped", "interpair")]
        ts, tl = interleaved([r.score_and_grad for r in runs], repeat)
        print(f"{gap_model + ' ' + mode:16s} {ts:10.4f} {tl:12.4f} {ts / tl:8.2f}x", flush=True)


def ordinary_pairs(rng, n):
    """n related protein pairs of 60 to 250 letters: substitutions at 10-70 % and
    a few indels."""
    letters = np.array(list(PROTEIN))
    out = []
    for _ in range(n):
        s = rng.choice(letters, int(rng.integers(60, 251)))
        t = list(substituted(rng, letters, s, rng.uniform(0.1, 0.7)))
        for _ in range(int(rng.integers(0, 6))):
            at = int(rng.integers(0, len(t)))
            if rng.random() < 0.5:
                del t[at:at + int(rng.integers(1, 8))]
            else:
                t[at:at] = list(rng.choice(letters, int(rng.integers(1, 8))))
        out.append(("".join(s), "".join(t)))
    return out


def ordinary_success(n_per_type=200, seed=5):
    rng = np.random.default_rng(seed)
    p = protein_params()
    code = {c: k for k, c in enumerate(PROTEIN)}
    print()
    print(f"scaled successes on ordinary protein pairs (60-250 letters, T 0.25-4), {n_per_type} pairs per type")
    print(f"{'workload':16s} {'per pair':>10s} {'lanes':>10s}")
    for gap_model, mode in WORKLOADS:
        pair_ok = lane_ok = 0
        for _ in range(n_per_type // 2):
            pairs = ordinary_pairs(rng, 2)
            t = float(np.exp(rng.uniform(np.log(0.25), np.log(4.0))))
            for a, b in pairs:
                r = vk._soft_pass(a, b, p, gap_model, mode, soft_impl="scaled_or_log", temperature=t)
                pair_ok += bool(r["scaled_used"])
            out = vk._soft_lanes([[code[c] for c in a] for a, _ in pairs], [[code[c] for c in b] for _, b in pairs],
                                 p, gap_model == "affine", mode == "local", t)
            lane_ok += sum(lane["ok"] == 1 for lane in out["lanes"])
        total = 2 * (n_per_type // 2)
        print(f"{gap_model + ' ' + mode:16s} {100.0 * pair_ok / total:9.1f}% {100.0 * lane_ok / total:9.1f}%",
              flush=True)


if __name__ == "__main__":
    main()
