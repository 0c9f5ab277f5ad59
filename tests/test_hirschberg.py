"""Linear-memory traceback of long pairs (more than 512 letters in A)."""
import numpy as np
import pytest

import varkel_ext as vk

DNA_MATRIX = np.where(np.eye(4, dtype=bool), 2.0, -1.0)


def grad_dot(grad, params):
    g, p = grad.to_dict(), params.to_dict()
    return float((g["matrix"] * p["matrix"]).sum()) + sum(
        g[k] * p[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"))


def related_pair(rng, la, lb):
    a = "".join(rng.choice(list("ACGT"), la))
    b = list(a[:lb]) + list(rng.choice(list("ACGT"), max(0, lb - la)))
    for k in rng.choice(len(b), len(b) // 5, replace=False):
        b[k] = "ACGT"[rng.integers(4)]
    return a, "".join(b)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize(
    "score_fn, grad_fn",
    [
        (vk.nw_score_affine_double, vk.nw_affine_grad_double),
        (vk.nw_score_affine, vk.nw_affine_grad),
        (vk.sw_score_affine, vk.sw_affine_grad),
    ],
)
def test_long_affine_paths_are_optimal(seed, score_fn, grad_fn):
    rng = np.random.default_rng(seed)
    a, b = related_pair(rng, 513 + 37 * seed, 480 + 61 * seed)
    p = vk.AlignParams(DNA_MATRIX, "ACGT", 0.5 * seed, 0.5, 1.5, 0.25 * (seed + 1))
    best = score_fn(a, b, p)
    score, grad = grad_fn(a, b, p)
    # The path re-sums to the score it reports, and on dyadic data both the exact
    # and the prefix-max carry find the optimum.
    assert grad_dot(grad, p) == score == best
    d = grad.to_dict()
    if grad_fn is vk.nw_affine_grad_double:
        # a global path consumes every letter
        assert d["matrix"].sum() - d["gap_extend_b"] == len(a)
        assert d["matrix"].sum() - d["gap_extend_a"] == len(b)


def test_long_pair_with_negative_gap_falls_back_to_pointers():
    rng = np.random.default_rng(9)
    a, b = related_pair(rng, 600, 590)
    p = vk.AlignParams(DNA_MATRIX, "ACGT", -0.5, 1.0, 1.0, 1.0)
    score, grad = vk.nw_affine_grad_double(a, b, p)
    assert score == vk.nw_score_affine_double(a, b, p) == grad_dot(grad, p)


def test_long_local_pair_without_positive_cell():
    p = vk.AlignParams(np.full((4, 4), -1.0), "ACGT", 1.0, 1.0, 1.0, 1.0)
    score, grad = vk.sw_affine_grad("A" * 600, "C" * 600, p)
    assert score == 0.0 and not np.any(grad.to_dict()["matrix"])
