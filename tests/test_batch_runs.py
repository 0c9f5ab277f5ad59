"""Batch runs: thread-count independence, blocked gradient sums, held gradients,
status transitions and failures inside workers."""
import itertools

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import flat, random_pairs, records, serial_sum

CLASSES = [vk.SeqPairBatch, vk.SeqPairBatchDouble]
TYPES = [
    (g, m, gm)
    for g, m in itertools.product(["linear", "affine"], ["global", "local"])
    for gm in ["hard", "soft", "none"]
]
NOT_COMPUTED = r"^varkel: gradient not computed; call compute_grad\(\) first$"
NOT_SCORED = r"^varkel: score not valid; call score_and_grad\(\) first$"
ALIGN_FIRST = r"^varkel: call align_full\(\) or realign_banded\(\) first$"
DROPPED = r"^varkel: DP tables have been dropped; call align_full\(\) or realign_banded\(\) first$"
GRAD_NONE = r"^varkel: grad_mode is None; construct with Hard or Soft to enable gradients$"


def make_params():
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    return vk.AlignParams(m, "ACGT", 3.0, 1.0, 2.5, 0.5)


def blocked_emulation(recs, weights=None):
    """The blocked sum: blocks of 4096 rows, each folded in row order from +0.0,
    the block sums folded in block order from +0.0."""
    total = np.zeros(recs.shape[1])
    with np.errstate(invalid="ignore"):
        for start in range(0, len(recs), 4096):
            part = np.zeros(recs.shape[1])
            for i in range(start, min(start + 4096, len(recs))):
                part = part + (recs[i] if weights is None else recs[i] * weights[i])
            total = total + part
    return total


@pytest.mark.parametrize("Batch", CLASSES, ids=["f32", "f64"])
@pytest.mark.parametrize("gap_model, mode, grad_mode", TYPES)
def test_results_do_not_depend_on_threads_fill_or_schedule(Batch, gap_model, mode, grad_mode):
    a, b = random_pairs(150, 24, 2)
    params = make_params()
    weights = np.random.default_rng(3).normal(size=len(a))
    references = {}
    for n_threads, fill, schedule, keep in [
        (1, "striped", "dynamic", False),
        (2, "interpair", "dynamic", False),
        (3, "striped", "sorted", True),
        (8, "rowwise", "dynamic", True),
        (8, "interpair", "sorted", False),
        (3, "interpair", "dynamic", True),
    ]:
        batch = Batch(n_threads, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
        batch.fill = fill
        batch.schedule = schedule
        batch.add_many(a[:60], b[:60], params)
        batch.add_many(a[60:], b[60:], params)
        total = batch.score_and_grad(keep_paths=keep)
        got = [total, batch.scores()]
        if grad_mode != "none":
            got += [records(batch), flat(batch.compute_grad()), flat(batch.weighted_grad(weights))]
        assert total == serial_sum(got[1])  # a serial sum in pair order
        # Soft results of lane groups agree with the per-pair pass within rounding only.
        key = grad_mode == "soft" and fill == "interpair"
        if key not in references:
            if references:
                for x, y in zip(got, next(iter(references.values()))):
                    np.testing.assert_allclose(x, y, rtol=1e-9, atol=1e-9)
            references[key] = got
        else:
            for x, y in zip(got, references[key]):
                np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("Batch", CLASSES, ids=["f32", "f64"])
def test_blocked_sums_match_an_emulation_of_the_blocks(Batch):
    a, b = random_pairs(4096 + 1500, 6, 4)
    weights = np.random.default_rng(5).normal(size=len(a)) * 1e3
    sums = []
    for n_threads in (1, 2, 3, 8):
        batch = Batch(n_threads, gap_model="affine", grad_mode="soft")
        batch.fill = "striped"
        batch.add_many(a, b, make_params())
        batch.score_and_grad()
        recs = records(batch)
        plain, weighted = flat(batch.compute_grad()), flat(batch.weighted_grad(weights))
        np.testing.assert_array_equal(plain, blocked_emulation(recs))
        np.testing.assert_array_equal(weighted, blocked_emulation(recs, weights))
        np.testing.assert_array_equal(flat(batch.weighted_grad(np.ones(len(a)))), plain)
        sums.append((plain, weighted))
    for plain, weighted in sums[1:]:
        np.testing.assert_array_equal(plain, sums[0][0])
        np.testing.assert_array_equal(weighted, sums[0][1])


def test_weighted_sum_edge_values():
    batch = vk.SeqPairBatchDouble(2, gap_model="linear", grad_mode="hard")
    batch.add_many(["ACGT", "AC", "GG"], ["ACGT", "A", "G"], make_params())
    batch.score_and_grad()
    recs = records(batch)
    w = np.array([-0.0, -2.5, np.inf])
    np.testing.assert_array_equal(flat(batch.weighted_grad(w)), blocked_emulation(recs, w))
    assert np.isnan(flat(batch.weighted_grad(np.array([np.nan, 1.0, 1.0])))).all()
    zero = flat(batch.weighted_grad(np.zeros(3)))
    assert not np.signbit(zero).any()  # partial sums start at +0.0


# Each scenario runs on a fresh two-pair batch and ends with what the readers say:
# whether scores() and grads() answer, and what compute_grad() does.
FLAG_CASES = [
    # grad_mode, soft_guide, steps, scores ok, grads ok, compute_grad outcome
    ("hard", "eager", ["run"], True, True, "ok"),
    ("hard", "eager", ["run_keep"], True, True, "ok"),
    ("hard", "eager", ["align_full"], True, False, "ok"),
    ("hard", "eager", ["align_full", "run"], True, True, "ok"),
    ("hard", "eager", ["align_full", "drop_paths"], True, False, DROPPED),
    ("hard", "eager", ["run", "drop_paths"], True, True, "ok"),
    ("hard", "eager", ["run", "set_params"], False, False, ALIGN_FIRST),
    ("hard", "eager", ["align_full", "set_params"], False, False, ALIGN_FIRST),
    ("hard", "eager", ["run", "temperature"], True, True, "ok"),
    ("none", "eager", ["run"], True, False, DROPPED),
    ("none", "eager", ["run_keep"], True, False, GRAD_NONE),
    ("none", "eager", ["align_full"], True, False, GRAD_NONE),
    ("none", "eager", ["align_full", "drop_paths"], True, False, DROPPED),
    ("soft", "eager", ["run"], True, True, "ok"),
    ("soft", "lazy", ["run"], True, True, "ok"),
    ("soft", "posterior", ["run"], True, True, "ok"),
    ("soft", "lazy", ["align_full"], True, False, "ok"),
    ("soft", "eager", ["run", "temperature"], False, False, ALIGN_FIRST),
    ("soft", "lazy", ["run", "set_params", "run"], True, True, "ok"),
]


@pytest.mark.parametrize("grad_mode, soft_guide, steps, scores_ok, grads_ok, outcome", FLAG_CASES)
def test_status_transitions(grad_mode, soft_guide, steps, scores_ok, grads_ok, outcome):
    params = make_params()
    batch = vk.SeqPairBatch(2, gap_model="affine", grad_mode=grad_mode)
    batch.soft_guide = soft_guide
    batch.add_many(["ACGTTA", "GATTACA"], ["ACTA", "GATCA"], params)
    for step in steps:
        if step == "run":
            batch.score_and_grad()
        elif step == "run_keep":
            batch.score_and_grad(keep_paths=True)
        elif step == "align_full":
            with pytest.warns(DeprecationWarning):
                batch.align_full()
        elif step == "drop_paths":
            batch.drop_paths()
        elif step == "set_params":
            batch.set_params(params * 0.5)
        elif step == "temperature":
            batch.soft_temperature = batch.soft_temperature
    if scores_ok:
        assert batch.scores().shape == (2,)
    else:
        with pytest.raises(RuntimeError, match=NOT_SCORED):
            batch.scores()
    if grads_ok:
        assert batch.grads()[1].shape == (2, 4)
        batch.weighted_grad(np.ones(2))
    else:
        with pytest.raises(RuntimeError, match=NOT_COMPUTED):
            batch.grads()
        with pytest.raises(RuntimeError, match=NOT_COMPUTED):
            batch.weighted_grad(np.ones(2))
    if outcome == "ok":
        first = flat(batch.compute_grad())
        np.testing.assert_array_equal(flat(batch.compute_grad()), first)
        np.testing.assert_array_equal(flat(batch.weighted_grad(np.ones(2))), first)
    else:
        with pytest.raises(RuntimeError, match=outcome):
            batch.compute_grad()


def test_held_gradients_equal_released_ones():
    a, b = random_pairs(30, 12, 6)
    plain = vk.SeqPairBatch(3, gap_model="affine", mode="local")
    plain.add_many(a, b, make_params())
    s1 = plain.score_and_grad()
    held = vk.SeqPairBatch(3, gap_model="affine", mode="local")
    held.add_many(a, b, make_params())
    with pytest.warns(DeprecationWarning):
        s2 = held.align_full()
    assert s1 == s2
    np.testing.assert_array_equal(flat(held.compute_grad()), flat(plain.compute_grad()))
    np.testing.assert_array_equal(records(held), records(plain))


@pytest.mark.parametrize("Batch", CLASSES, ids=["f32", "f64"])
def test_failed_add_many_then_good_one_equals_a_fresh_batch(Batch):
    a, b = random_pairs(200, 15, 7)
    params = make_params()
    other = make_params() * 1.5
    fresh = Batch(2, gap_model="affine", grad_mode="hard")
    fresh.add_many(a[:100], b[:100], params)
    fresh.add_many(a[100:], b[100:], other)
    batch = Batch(4, gap_model="affine", grad_mode="hard")
    batch.add_many(a[:100], b[:100], params)
    bad = list(a[100:])
    bad[57] = bad[57] + "Z"
    for wrong in ([a[100:], b[100:-1], other], [bad, b[100:], other], [a[100:], b[100:], vk.AlignParams(np.eye(4), "ACGU")]):
        with pytest.raises(ValueError):
            batch.add_many(*wrong)
    batch.add_many(a[100:], b[100:], other)
    assert batch.score_and_grad() == fresh.score_and_grad()
    np.testing.assert_array_equal(batch.scores(), fresh.scores())
    np.testing.assert_array_equal(records(batch), records(fresh))


@pytest.mark.parametrize("n_threads", [1, 3, 8])
@pytest.mark.parametrize("fill", ["striped", "interpair"])
def test_an_exception_in_a_worker_reaches_the_caller(n_threads, fill):
    a, b = random_pairs(64, 20, 8)
    batch = vk.SeqPairBatchDouble(n_threads, gap_model="affine", grad_mode="soft")
    batch.fill = fill
    batch.add_many(a, b, make_params())
    batch.soft_temperature = 1e-3  # step scores of 2000 overflow the scaled pass
    with pytest.raises(ValueError, match="^varkel: soft path:"):
        batch.score_and_grad()
    batch.soft_impl = "scaled_or_log"
    batch.score_and_grad()
    assert batch.scores().shape == (64,)
