"""Banded realignment under non-finite costs: the results may be NaN, but they
never depend on what earlier pairs left in a worker's tables."""
import numpy as np
import pytest

import varkel_ext as vk


def run(n_threads, gap_model, mode, bad):
    rng = np.random.default_rng(11)
    letters = np.array(list("ACGT"))
    a = ["".join(rng.choice(letters, size=rng.integers(5, 40))) for _ in range(60)]
    b = ["".join(rng.choice(letters, size=rng.integers(5, 40))) for _ in range(60)]
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    good = vk.AlignParams(m, "ACGT", 1.0, 0.5, 1.0, 0.5)
    batch = vk.SeqPairBatchDouble(n_threads=n_threads, gap_model=gap_model, mode=mode, grad_mode="hard")
    batch.add_many(a, b, good)
    batch.score_and_grad()
    m2 = m.copy()
    m2[0, 1] = bad
    batch.set_params(vk.AlignParams(m2, "ACGT", 1.0, 0.5, 1.0, 0.5))
    batch.banded_grad(3)
    mats, gaps = batch.grads()
    return batch.scores(), mats, gaps


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("gap_model, mode", [("linear", "global"), ("affine", "global"), ("affine", "local")])
def test_non_finite_costs_give_the_same_results_on_any_thread_count(gap_model, mode, bad):
    ref = run(1, gap_model, mode, bad)
    for n_threads in (3, 8):
        got = run(n_threads, gap_model, mode, bad)
        for x, y in zip(ref, got):
            assert np.array_equal(x, y, equal_nan=True)
