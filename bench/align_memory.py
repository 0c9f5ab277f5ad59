"""Peak memory per pair of the streaming align against a batch.

Each measurement runs in a fresh interpreter: it makes n random protein pairs of
about 100 letters, then reports the growth of the peak resident set while the
pairs are aligned with a hard gradient, either streamed (`batch.align`) or
added to a batch and scored there (`add_many` + `score_and_grad`, which keeps a
gradient record, a guide and flags per pair). The growth is divided by n.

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


def measure(n, how, threads):
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), how, str(threads)], capture_output=True, text=True,
                         check=True)
    per_pair, total = out.stdout.split()
    return float(per_pair), float(total)


def main(counts, threads=4):
    print(f"{'pairs':>8} {'align B/pair':>13} {'batch B/pair':>13} {'ratio':>7}")
    for n in counts:
        s, ts = measure(n, "align", threads)
        b, tb = measure(n, "batch", threads)
        assert ts == tb, (ts, tb)
        print(f"{n:>8} {s:>13.0f} {b:>13.0f} {b / s if s > 0 else float('inf'):>7.1f}")


if __name__ == "__main__":
    main([int(x) for x in sys.argv[1:]] or [20000, 80000])
