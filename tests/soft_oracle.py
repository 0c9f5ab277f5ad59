"""Brute-force oracle for soft alignment: every alignment path of a tiny pair.

A path's features are the gradient of its score: +1 per substitution in the
matrix entry of its letters, -1 per gap step in the extend cost of its side and,
with affine gaps, -1 per gap opening in the open cost of its side. Feature order:
the N x N matrix row-major, then gap_open_a, gap_extend_a, gap_open_b,
gap_extend_b (the order of a gradient's flat record).
"""
import math
from functools import lru_cache

import numpy as np


def diagonal_guide(m, n):
    if m == 0:
        return [0]
    return [int(math.floor(n * i / m + 0.5)) for i in range(m + 1)]


def band_cells(m, n, band, guide, local):
    """The set of cells of each row's band."""
    w = min(band, n)
    g = guide
    cells = set()
    for i in range(m + 1):
        lo0 = max(0, g[i] - w)
        if i == m:
            hi = min(n, w + g[m]) if local else n
        else:
            hi = min(n, w + max(g[i], g[i + 1] - 1))
        for j in range(lo0, hi + 1):
            cells.add((i, j))
    return frozenset(cells)


@lru_cache(maxsize=None)
def _paths(a_codes, b_codes, nsym, affine, local, cells):
    """(features, exits) of every path: exits[i] is the column of the path's last
    cell in row i, -1 for a row the path does not touch."""
    m, n = len(a_codes), len(b_codes)
    NN = nsym * nsym
    OA, EA, OB, EB = NN, NN + 1, NN + 2, NN + 3
    inside = (lambda i, j: True) if cells is None else (lambda i, j: (i, j) in cells)
    feats, exits = [], []
    row_exit = [-1] * (m + 1)

    def step(i, j, state, feat):
        old = row_exit[i]
        row_exit[i] = j
        walk(i, j, state, feat)
        row_exit[i] = old

    def walk(i, j, state, feat):
        if (local and inside(i, j)) or (not local and i == m and j == n):
            feats.append(feat.copy())
            exits.append(list(row_exit))
        # diagonal
        if i < m and j < n and inside(i + 1, j + 1):
            k = a_codes[i] * nsym + b_codes[j]
            feat[k] += 1
            step(i + 1, j + 1, "M", feat)
            feat[k] -= 1
        # vertical: a letter of A against a gap (gap in B)
        if i < m and inside(i + 1, j) and not (local and j == 0):
            opens = affine and state != "X"
            feat[EB] -= 1
            if opens:
                feat[OB] -= 1
            step(i + 1, j, "X", feat)
            feat[EB] += 1
            if opens:
                feat[OB] += 1
        # horizontal: a letter of B against a gap (gap in A)
        if j < n and inside(i, j + 1) and not (local and i == 0):
            opens = affine and state != "Y"
            feat[EA] -= 1
            if opens:
                feat[OA] -= 1
            step(i, j + 1, "Y", feat)
            feat[EA] += 1
            if opens:
                feat[OA] += 1

    if local:
        starts = [(i, j) for i in range(m + 1) for j in range(n + 1)
                  if cells is None or (i, j) in cells or i == 0 or j == 0]
    else:
        starts = [(0, 0)]
    for i, j in starts:
        step(i, j, "M", np.zeros(NN + 4))
    return np.array(feats).reshape(len(feats), NN + 4), np.array(exits, dtype=int).reshape(len(exits), m + 1)


def path_features(a_codes, b_codes, nsym, affine, local, cells=None):
    """Feature vectors of every path, as an (P, nsym*nsym + 4) array.

    Global: from (0, 0) to (m, n). Local: from any start cell (state M) to any
    end cell, the empty path included; no step ends in row 0 or column 0. With
    `cells` (a band) every step must end in a band cell; a local path may start
    at a band cell or anywhere on row 0 or column 0 and must end in the band.
    """
    return _paths(a_codes, b_codes, nsym, affine, local, cells)[0]


def posterior_columns(a_codes, b_codes, nsym, affine, local, theta, temperature):
    """Per row, the column where the paths most probably leave it (the first such
    column on a tie): the largest probability that a row's last path cell is
    (i, j), over the full table."""
    feats, exits = _paths(a_codes, b_codes, nsym, affine, local, None)
    scores = feats @ theta
    w = np.exp((scores - scores.max()) / temperature)
    cols = []
    for i in range(len(a_codes) + 1):
        p = [w[exits[:, i] == j].sum() for j in range(len(b_codes) + 1)]
        top = max(p)
        cols.append(next(j for j, v in enumerate(p) if v >= top * (1 - 1e-12)))
    return cols


def params_vector(matrix, oa, ea, ob, eb):
    return np.concatenate([np.asarray(matrix, dtype=float).ravel(), [oa, ea, ob, eb]])


def soft_oracle(features, theta, temperature):
    """(T * log sum exp(score / T), expected features) over the paths."""
    if len(features) == 0:
        return -math.inf, np.zeros(len(theta))
    scores = features @ theta
    top = scores.max()
    w = np.exp((scores - top) / temperature)
    z = w.sum()
    return top + temperature * math.log(z), (w[:, None] * features).sum(axis=0) / z


def grad_vector(grad):
    d = grad.to_dict()
    return np.concatenate([np.asarray(d["matrix"]).ravel(),
                           [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]])
