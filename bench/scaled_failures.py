"""How often the scaled soft pass refuses unrelated pairs (not a timing).

Random pairs of independent lengths, each drawn uniformly from 30-300 letters,
the letters uniform over the alphabet: protein under BLOSUM62 (from Biopython),
DNA under +2/-3. Each pair is aligned globally by the float64 soft free function
under soft_impl="scaled", with linear gaps (4 per letter) and affine gaps
(protein open 10 / extend 1, DNA 5 / 2; a gap of L letters costs open + L x
extend), and counted when it raises ValueError (its dynamic range does not
fit). The temperature of each pair is drawn from 0.25-4 twice, log-uniformly and
uniformly; the pairs are the same under both draws and all four costs.

    python3 bench/scaled_failures.py [n_pairs] [seed]      (default: 5000 1)
"""
import sys

import numpy as np
from Bio.Align import substitution_matrices

import varkel_ext as vk

T_LO, T_HI = 0.25, 4.0


def blosum62():
    blosum = substitution_matrices.load("BLOSUM62")
    symbols = vk.PROTEIN.symbols
    return symbols, np.array([[blosum[a][b] for b in symbols] for a in symbols], dtype=float)


def dna():
    return vk.DNA.symbols, np.where(np.eye(4, dtype=bool), 2.0, -3.0)


def pairs(rng, symbols, n):
    letters = np.array(list(symbols))
    out = []
    for _ in range(n):
        la, lb = rng.integers(30, 301, size=2)
        out.append(("".join(rng.choice(letters, la)), "".join(rng.choice(letters, lb))))
    return out


def failures(fn, seqs, params, temps):
    failed = 0
    for (a, b), t in zip(seqs, temps):
        try:
            fn(a, b, params, soft_impl="scaled", temperature=float(t))
        except ValueError:
            failed += 1
    return failed


def main(n, seed):
    rng = np.random.default_rng(seed)
    draws = {
        "log-uniform": np.exp(rng.uniform(np.log(T_LO), np.log(T_HI), n)),
        "uniform": rng.uniform(T_LO, T_HI, n),
    }
    cases = [
        ("protein", blosum62(), [("linear 4", vk.nw_soft_grad_double, 0.0, 4.0),
                                 ("affine 10/1", vk.nw_affine_soft_grad_double, 10.0, 1.0)]),
        ("DNA", dna(), [("linear 4", vk.nw_soft_grad_double, 0.0, 4.0),
                        ("affine 5/2", vk.nw_affine_soft_grad_double, 5.0, 2.0)]),
    ]
    print(f"{n} unrelated pairs per alphabet, lengths 30-300, T in {T_LO}-{T_HI}, seed {seed}: share refused")
    print(f"{'alphabet':>8} {'gaps':>12} " + " ".join(f"{d:>12}" for d in draws))
    for name, (symbols, matrix), costs in cases:
        seqs = pairs(rng, symbols, n)
        for label, fn, gap_open, gap_extend in costs:
            params = vk.AlignParams(matrix, symbols, gap_open, gap_extend, gap_open, gap_extend)
            shares = [100.0 * failures(fn, seqs, params, temps) / n for temps in draws.values()]
            print(f"{name:>8} {label:>12} " + " ".join(f"{s:>11.1f}%" for s in shares))


if __name__ == "__main__":
    args = [int(x) for x in sys.argv[1:]]
    main(*(args + [5000, 1][len(args):]))
