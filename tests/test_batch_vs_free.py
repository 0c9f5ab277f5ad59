"""Every per-pair result of a batch equals the free function of the same problem
type on the same pair, bit for bit; the linear-memory traceback of a batch (a
small hb_cutoff forces it on short pairs) finds the same optimum as pointers."""
import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import HARD_FUNCS, PROBLEM_TYPES, SCORE_FUNCS


def params():
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.25)
    return vk.AlignParams(m, "ACGT", 1.5, 0.5, 2.0, 0.75)


def pairs(n, max_len, seed):
    rng = np.random.default_rng(seed)
    letters = np.array(list("ACGT"))
    a = ["".join(rng.choice(letters, size=rng.integers(0, max_len + 1))) for _ in range(n)]
    b = [s[: len(s) // 2] + "".join(rng.choice(letters, size=rng.integers(0, max_len // 2 + 1))) for s in a]
    return a, b


def free(name, double):
    return getattr(vk, name + ("_double" if double else ""))


@pytest.mark.parametrize("double", [False, True], ids=["f32", "f64"])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
@pytest.mark.parametrize("grad_mode", ["hard", "none"])
def test_batch_equals_free_functions(gap_model, mode, grad_mode, double):
    p = params()
    a, b = pairs(40, 30, seed=len(gap_model) + len(mode))
    cls = vk.SeqPairBatchDouble if double else vk.SeqPairBatch
    batch = cls(n_threads=3, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    batch.add_many(a, b, p)
    total = batch.score_and_grad()
    scores = batch.scores()
    if grad_mode == "hard":
        mats, gaps = batch.grads()
    for i, (x, y) in enumerate(zip(a, b)):
        if grad_mode == "hard":
            s, g = free(HARD_FUNCS[gap_model, mode], double)(x, y, p)
            d = g.to_dict()
            assert np.array_equal(mats[i], d["matrix"])
            assert list(gaps[i]) == [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]
        else:
            s = free(SCORE_FUNCS[gap_model, mode], double)(x, y, p)
        assert scores[i] == s
    assert total == pytest.approx(float(np.sum(scores)), rel=1e-12)


@pytest.mark.parametrize("traceback", ["hirschberg", "hirschberg_pmax"])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
def test_forced_linear_memory_traceback_finds_the_optimum(gap_model, mode, traceback):
    p = params()
    a, b = pairs(30, 40, seed=5)
    ref = vk.SeqPairBatchDouble(n_threads=2, traceback="pointers", gap_model=gap_model, mode=mode, grad_mode="hard")
    hb = vk.SeqPairBatchDouble(n_threads=2, traceback=traceback, gap_model=gap_model, mode=mode, grad_mode="hard")
    hb.hb_cutoff = 2
    for batch in (ref, hb):
        batch.add_many(a, b, p)
        batch.score_and_grad()
    # dyadic data: exact and prefix-max carry both reach the optimum, and every
    # path's counts re-sum to its score
    assert np.array_equal(ref.scores(), hb.scores())
    mats, gaps = hb.grads()
    pm = p.to_dict()["matrix"]
    cost = np.array([p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b])
    resum = (mats * pm).sum(axis=(1, 2)) + gaps @ cost
    assert np.array_equal(resum, hb.scores())
