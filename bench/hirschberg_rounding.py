"""How far the score of a Hirschberg-traced pair lies from the score alone (not a timing).

Affine global protein pairs under BLOSUM62 (from Biopython), A of 500-800
letters (above hb_cutoff, so the free hard-gradient functions trace back by
Hirschberg), the letters uniform: B either an unrelated sequence of independent
length 500-800, or A with 30 % of its letters substituted and 5 % deleted. For
each pair the score of the hard gradient (nw_affine_grad, nw_affine_grad_double)
is compared with the score alone (nw_score_affine, nw_score_affine_double), under
fractional gap costs (open 10.5, extend 0.7) and integer ones (11 / 1). Prints
the largest difference over the pairs, relative to the score and in steps of the
score's type at the score (spacing of float32 or float64).

    python3 bench/hirschberg_rounding.py [n_pairs] [seed]      (default: 300 1)
"""
import sys

import numpy as np
from Bio.Align import substitution_matrices

import varkel_ext as vk


def blosum62_matrix(symbols):
    blosum = substitution_matrices.load("BLOSUM62")
    return np.array([[blosum[a][b] for b in symbols] for a in symbols], dtype=float)


def make_pairs(rng, letters, n, related):
    out = []
    for _ in range(n):
        a = rng.choice(letters, int(rng.integers(500, 801)))
        if related:
            b = a.copy()
            sub = rng.random(len(b)) < 0.3
            b[sub] = rng.choice(letters, int(sub.sum()))
            b = b[rng.random(len(b)) >= 0.05]
        else:
            b = rng.choice(letters, int(rng.integers(500, 801)))
        out.append(("".join(a), "".join(b)))
    return out


def worst(pairs, params, grad_fn, score_fn, dtype):
    rel, steps = 0.0, 0.0
    for a, b in pairs:
        traced, _ = grad_fn(a, b, params)
        alone = score_fn(a, b, params)
        diff = abs(traced - alone)
        if diff:
            rel = max(rel, diff / abs(alone))
            steps = max(steps, diff / float(np.spacing(dtype(abs(alone)))))
    return rel, steps


def main(n, seed):
    rng = np.random.default_rng(seed)
    symbols = vk.PROTEIN.symbols
    letters = np.array(list(symbols))
    matrix = blosum62_matrix(symbols)
    kinds = {"unrelated": make_pairs(rng, letters, n, False), "related": make_pairs(rng, letters, n, True)}
    roads = [("float32", np.float32, vk.nw_affine_grad, vk.nw_score_affine),
             ("float64", np.float64, vk.nw_affine_grad_double, vk.nw_score_affine_double)]
    print(f"{n} protein pairs of each kind, A 500-800 letters, BLOSUM62, affine global, seed {seed}")
    print(f"{'pairs':>10} {'gaps':>10} {'type':>8} {'max relative':>13} {'max steps':>10}")
    for kind, pairs in kinds.items():
        for gap_open, gap_extend in [(10.5, 0.7), (11.0, 1.0)]:
            params = vk.AlignParams(matrix, symbols, gap_open, gap_extend, gap_open, gap_extend)
            for name, dtype, grad_fn, score_fn in roads:
                rel, steps = worst(pairs, params, grad_fn, score_fn, dtype)
                print(f"{kind:>10} {f'{gap_open:g}/{gap_extend:g}':>10} {name:>8} {rel:>13.3g} {steps:>10g}")


if __name__ == "__main__":
    args = [int(x) for x in sys.argv[1:]]
    main(*(args + [300, 1][len(args):]))
