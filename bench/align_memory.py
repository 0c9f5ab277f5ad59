"""Peak memory per pair of the streaming align against a batch.

Each measurement runs in a fresh interpreter and reports the growth of the peak
resident set while n pairs are aligned with a hard gradient, divided by n. The
sequences are made before the measurement starts.

The first table: n random protein pairs of about 100 letters, affine local,
streamed (`batch.align`) or added to a batch and scored there (`add_many` +
`score_and_grad`, which keeps a gradient record, a guide and flags per pair).

The second table: what `align` holds per problem, on 200,000 DNA problems of
25-35 letters (B one letter shorter), affine global, with full DP, with a band
of 8 around the diagonal, and with guides given as aligned strings (band 0:
each pair keeps to its guide; band 8 around it), on one and two threads.

    python3 bench/align_memory.py [n ...]       (default: 20000 80000)
"""
import subprocess
import sys

CHILD = r"""
import resource, sys
import numpy as np
import varkel_ext as vk
n, how, threads = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
rng = np.random.default_rng(5)
letters = np.array(list("ACDEFGHIKLMNPQRSTVWY"))
def seq():
    return "".join(rng.choice(letters, size=int(rng.integers(90, 111))))
a = [seq() for _ in range(n)]
b = [seq() for _ in range(n)]
m = np.where(np.eye(20, dtype=bool), 4.0, -1.0)
p = vk.AlignParams(m, "ACDEFGHIKLMNPQRSTVWY", 11.0, 1.0, 11.0, 1.0)
batch = vk.SeqPairBatch(n_threads=threads, gap_model="affine", mode="local", grad_mode="hard")
# warm up: worker threads, workspaces and allocator arenas of every thread
batch.align(a[: 4 * threads], b[: 4 * threads], p)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if how == "align":
    r = batch.align(a, b, p)
    total = float(np.sum(r.scores))
else:
    batch.add_many(a, b, p)
    total = batch.score_and_grad()
    g = batch.compute_grad()
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024.0 / n, total)
"""

# One DNA align: args n, band, threads, "guided" or "plain". B is A with one
# letter deleted; a guide spells that deletion.
DNA_CHILD = r"""
import resource, sys
import numpy as np
import varkel_ext as vk
n, band, threads, guided = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "guided"
rng = np.random.default_rng(5)
letters = np.array(list("ACGT"))
a, b, ga, gb = [], [], [], []
for _ in range(n):
    s = "".join(rng.choice(letters, size=int(rng.integers(25, 36))))
    k = int(rng.integers(0, len(s)))
    t = s[:k] + s[k + 1:]
    a.append(s)
    b.append(t)
    ga.append(s)
    gb.append(t[:k] + "-" + t[k:])
guides = (ga, gb) if guided else ()
p = vk.AlignParams(np.where(np.eye(4, dtype=bool), 2.0, -1.0), "ACGT", 3.0, 1.0, 3.0, 1.0)
batch = vk.SeqPairBatch(n_threads=threads, gap_model="affine", mode="global", grad_mode="hard")
batch.align(a[:64], b[:64], p, band, *(g[:64] for g in guides))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r = batch.align(a, b, p, band, *guides)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024.0 / n)
"""


def child(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, check=True)
    return [float(x) for x in out.stdout.split()]


def main(counts, threads=4):
    print(f"{'pairs':>8} {'align B/pair':>13} {'batch B/pair':>13} {'ratio':>7}")
    for n in counts:
        s, ts = child(CHILD, n, "align", threads)
        b, tb = child(CHILD, n, "batch", threads)
        assert ts == tb, (ts, tb)
        print(f"{n:>8} {s:>13.0f} {b:>13.0f} {b / s if s > 0 else float('inf'):>7.1f}")
    n = 200000
    print(f"\nalign, {n} DNA problems of about 30 letters: bytes per problem")
    print(f"{'':>24} {'1 thread':>9} {'2 threads':>9}")
    for label, band, guided in (("full DP", 0, "plain"), ("band 8", 8, "plain"),
                                ("aligned strings, band 0", 0, "guided"), ("aligned strings, band 8", 8, "guided")):
        row = [child(DNA_CHILD, n, band, t, guided)[0] for t in (1, 2)]
        print(f"{label:>24} {row[0]:>9.0f} {row[1]:>9.0f}")


if __name__ == "__main__":
    main([int(x) for x in sys.argv[1:]] or [20000, 80000])
