"""Banded realignment under non-finite costs, or finite costs whose sums
overflow: the results may be infinite or NaN, but they never depend on what
earlier pairs left in a worker's tables."""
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
            assert np.asarray(x).tobytes() == np.asarray(y).tobytes()


PAIR = ("TGGGCTACAATACTGT", "GCATAATCAACCCCGCCTGGCGGCCTCGAGATCG")
# Pairs that run first on the same worker and leave their values in its tables.
EARLIER = [("A", "A"), ("ACGTACGTACGTACGTACGT", "ACGTACGTAAAAACGTACGTACGTACGTACGTACGTGG"), ("T" * 26, "G" * 39)]


def last_pair_after(earlier, cls, gap_model, mode, entry, extend):
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    pairs = earlier + [PAIR]
    batch = cls(n_threads=1, gap_model=gap_model, mode=mode, grad_mode="hard")
    batch.add_many([p[0] for p in pairs], [p[1] for p in pairs], vk.AlignParams(m, "ACGT", 1.0, 0.5, 1.0, 0.5))
    batch.score_and_grad()
    m[0, 1] = entry
    batch.set_params(vk.AlignParams(m, "ACGT", 1.0, extend, 1.0, extend))
    batch.banded_grad(3)
    mats, gaps = batch.grads()
    return batch.scores()[-1], mats[-1], gaps[-1]


# Every cost is finite in float64, but the fill overflows in the batch's type.
@pytest.mark.parametrize(
    "cls, entry, extend",
    [(vk.SeqPairBatch, 1e39, 0.5), (vk.SeqPairBatch, -1.0, 1e38), (vk.SeqPairBatchDouble, -1.0, 1e308),
     (vk.SeqPairBatchDouble, 1e308, 0.5)],
)
@pytest.mark.parametrize("gap_model, mode", [("linear", "global"), ("affine", "global"), ("affine", "local")])
def test_overflowing_fills_do_not_read_what_an_earlier_pair_left(cls, gap_model, mode, entry, extend):
    alone = last_pair_after([], cls, gap_model, mode, entry, extend)
    for earlier in EARLIER:
        got = last_pair_after([earlier], cls, gap_model, mode, entry, extend)
        for x, y in zip(alone, got):
            assert np.asarray(x).tobytes() == np.asarray(y).tobytes()
