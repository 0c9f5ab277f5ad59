"""Peak memory of the linear-memory (Hirschberg) traceback on long affine pairs.

Each measurement runs in a fresh interpreter and reports the growth of the peak
resident set (in MB, 10^6 bytes) while one pair is aligned with its hard gradient
by a free function, which traces back by Hirschberg once A has more letters than
hb_cutoff (512): affine global in float32 and float64, affine local in float32.
The pair is two unrelated random sequences (letters uniform, drawn from the
seed before the measurement starts), DNA under +2/-1 with gaps 3/1, or protein
under a random matrix with gaps 10/1. A pointers traceback of the same pair
would keep three bytes per DP cell (last column).

    python3 bench/hirschberg_memory.py [--seeds 7,8,...] [lenA:lenB ...]
                                       (default: seed 7; 8000:8800 513:40000 2000:200000)
"""
import subprocess
import sys

CHILD = r"""
import resource, sys
import numpy as np
import varkel_ext as vk
from bench_data import PROTEIN, protein_params
la, lb, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[5])
alphabet, fn_name = sys.argv[3], sys.argv[4]
rng = np.random.default_rng(seed)
if alphabet == "dna":
    symbols = "ACGT"
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    p = vk.AlignParams(m, symbols, 3.0, 1.0, 3.0, 1.0)
else:
    symbols, p = PROTEIN, protein_params()
a = "".join(rng.choice(list(symbols), la))
b = "".join(rng.choice(list(symbols), lb))
fn = getattr(vk, fn_name)
fn(symbols, symbols, p)  # warm up imports and allocators
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
score, grad = fn(a, b, p)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024 / 1e6, score)
"""

ROADS = [("float32 global", "nw_affine_grad"), ("float64 global", "nw_affine_grad_double"),
         ("float32 local", "sw_affine_grad")]


def measure(la, lb, alphabet, fn_name, seed):
    out = subprocess.run([sys.executable, "-c", CHILD, str(la), str(lb), alphabet, fn_name, str(seed)],
                         capture_output=True, text=True, check=True, cwd=sys.path[0])
    return float(out.stdout.split()[0])


def main(shapes, seeds):
    print(f"{'len A':>8} {'len B':>8} {'alphabet':>8} {'seed':>4} " + " ".join(f"{r:>15}" for r, _ in ROADS)
          + f" {'pointer planes':>15}")
    for la, lb in shapes:
        planes = 3 * (la + 1) * (lb + 1) / 1e6
        for alphabet in ("dna", "protein"):
            for seed in seeds:
                growth = [measure(la, lb, alphabet, fn, seed) for _, fn in ROADS]
                print(f"{la:>8} {lb:>8} {alphabet:>8} {seed:>4} " + " ".join(f"{g:>12.1f} MB" for g in growth)
                      + f" {planes:>12.0f} MB")


if __name__ == "__main__":
    seeds = [7]
    args = sys.argv[1:]
    if args[:1] == ["--seeds"]:
        seeds, args = [int(x) for x in args[1].split(",")], args[2:]
    shapes = [tuple(int(x) for x in s.split(":")) for s in args]
    main(shapes or [(8000, 8800), (513, 40000), (2000, 200000)], seeds)
