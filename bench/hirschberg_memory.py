"""Peak memory of the linear-memory (Hirschberg) traceback on long affine global pairs.

Each measurement runs in a fresh interpreter and reports the growth of the peak
resident set while one pair is aligned with its hard gradient. With Hirschberg
the growth stays linear in the sequence lengths; a pointers traceback of the same
pair would need three bytes per DP cell.

    python3 bench/hirschberg_memory.py [length ...]
"""
import subprocess
import sys

CHILD = r"""
import resource, sys
import numpy as np
import varkel_ext as vk
n = int(sys.argv[1])
rng = np.random.default_rng(7)
a = "".join(rng.choice(list("ACGT"), n))
b = "".join(rng.choice(list("ACGT"), n + n // 10))
m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
p = vk.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)
vk.nw_affine_grad_double("ACGT", "ACGT", p)  # warm up imports and allocators
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
score, grad = vk.nw_affine_grad_double(a, b, p)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(n, len(b), (after - before) / 1024.0, score)
"""


def main(lengths):
    print(f"{'len A':>8} {'len B':>8} {'peak growth MiB':>16} {'pointer planes MiB':>19}")
    for n in lengths:
        out = subprocess.run([sys.executable, "-c", CHILD, str(n)], capture_output=True, text=True, check=True)
        la, lb, mib, _ = out.stdout.split()
        planes = 3 * (int(la) + 1) * (int(lb) + 1) / 2**20
        print(f"{la:>8} {lb:>8} {float(mib):>16.1f} {planes:>19.1f}")


if __name__ == "__main__":
    main([int(x) for x in sys.argv[1:]] or [2000, 4000, 8000, 16000])
