"""Pairs and parameters shared by the benchmark scripts."""
import numpy as np

import varkel_ext as vk

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def substituted(rng, alphabet, s, rate):
    """A copy of the letter array s with each letter replaced, at the given rate,
    by a random letter of the alphabet array."""
    t = s.copy()
    mut = rng.random(len(t)) < rate
    t[mut] = rng.choice(alphabet, size=int(mut.sum()))
    return t


def protein_params():
    """A symmetric random substitution matrix (seed 0) with +5 on the diagonal,
    gap costs 10 to open and 1 to extend on both sides."""
    rng = np.random.default_rng(0)
    m = rng.normal(-1.0, 1.0, (20, 20))
    m = (m + m.T) / 2 + np.eye(20) * 5.0
    return vk.AlignParams(m, PROTEIN, 10.0, 1.0, 10.0, 1.0)
