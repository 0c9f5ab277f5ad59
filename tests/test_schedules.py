"""The sorted and longest-first schedules: the same results as the dynamic one
under any settings, the cost model, the chunk plan as the profile shows it, and
failures inside workers."""
import math

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import dna_params, flat, random_pairs

BATCHES = [vk.SeqPairBatch, vk.SeqPairBatchDouble]
IDS = ["f32", "f64"]
KEYS = ["chunk_s", "reserve_s", "chunk_cells", "reserve_cells", "chunk_tasks", "reserve_tasks", "finish_s"]
INF, NAN = math.inf, math.nan


def run(Batch, a, b, n_threads, schedule, settings, gap_model="affine", mode="global", grad_mode="hard", keep=True):
    batch = Batch(n_threads, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    batch.fill, batch.schedule, batch.profile = "striped", schedule, True
    for name, value in settings.items():
        setattr(batch, name, value)
    batch.add_many(a, b, dna_params())
    total = batch.score_and_grad(keep_paths=keep)
    out = [total, batch.scores(), [batch[i].guide_j for i in range(len(a))]]
    if keep:
        out.append([batch[i].coordinates().tolist() for i in range(len(a))])
    if grad_mode != "none":
        mats, gaps = batch.grads()
        out += [mats, gaps, flat(batch.compute_grad())]
    banded = [batch.banded_grad(2, keep_paths=keep), batch.scores(), [batch[i].guide_j for i in range(len(a))]]
    return out + banded, batch


EDGE_SETTINGS = [
    {},
    {"reserve_frac": 0.3},
    {"reserve_frac": 0.9, "long_cost_ratio": 3.0, "weight_lo": 4.0, "weight_hi": 20.0},
    {"reserve_frac": -5.0, "long_cost_ratio": -2.0},
    {"reserve_frac": NAN, "weight_lo": NAN, "long_cost_ratio": 2.0},
    {"reserve_frac": INF, "long_cost_ratio": INF, "weight_lo": 3.0, "weight_hi": 9.0},
    {"reserve_frac": 0.5, "long_cost_ratio": INF, "weight_lo": -INF, "weight_hi": INF},
    {"reserve_frac": -INF, "long_cost_ratio": NAN, "weight_lo": 10.0, "weight_hi": 10.0},
    {"reserve_frac": 0.25, "long_cost_ratio": 2.0, "weight_lo": 20.0, "weight_hi": -INF},
    {"reserve_frac": 0.4, "long_cost_ratio": 1e308, "weight_lo": 0.0, "weight_hi": 1e-300},
]


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode, grad_mode, keep", [
    ("affine", "global", "hard", True),
    ("linear", "local", "hard", False),
    ("affine", "local", "none", True),
])
def test_sorted_equals_dynamic_under_any_settings(Batch, gap_model, mode, grad_mode, keep):
    a, b = random_pairs(70, 40, 11)
    kw = dict(gap_model=gap_model, mode=mode, grad_mode=grad_mode, keep=keep)
    reference, _ = run(Batch, a, b, 1, "dynamic", {}, **kw)
    for settings in EDGE_SETTINGS:
        for n_threads in (1, 3, 8):
            for schedule in ("sorted", "dynamic"):
                got, batch = run(Batch, a, b, n_threads, schedule, settings, **kw)
                for x, y in zip(got, reference):
                    np.testing.assert_array_equal(np.asarray(x, dtype=object), np.asarray(y, dtype=object))
                profile = batch.schedule_profile()
                if schedule == "dynamic":
                    assert profile == []
                    continue
                assert len(profile) == min(n_threads, len(a))
                assert all(list(r) == KEYS for r in profile)
                assert sum(r["reserve_tasks"] for r in profile) <= len(a)


def test_cost_model_examples():
    """With one thread the profile's chunk_cells is the cost of the only pair."""
    cases = [
        # (len_a, len_b), settings, cost
        ((99, 99), {}, 10_000.0),
        ((99, 99), {"long_cost_ratio": 2.0}, 10_000.0),
        ((1_209_999, 0), {"long_cost_ratio": 2.0}, 1_815_000.0),  # sqrt(cells) = 1100: t = 0.5
        ((3_999_999, 0), {"long_cost_ratio": 2.0}, 8_000_000.0),  # sqrt(cells) = 2000: t = 1
        ((3_999_999, 0), {"long_cost_ratio": 2.0, "weight_hi": 500.0}, 4_000_000.0),
        ((3_999_999, 0), {"long_cost_ratio": 0.5}, 4_000_000.0),
        ((15, 15), {"long_cost_ratio": 3.0, "weight_lo": 8.0, "weight_hi": 24.0}, 512.0),  # t = 0.5
        ((0, 0), {"long_cost_ratio": INF, "weight_lo": 0.0, "weight_hi": 2.0}, INF),
        ((0, 0), {"long_cost_ratio": INF}, NAN),  # t = 0 times an infinite ratio
    ]
    for (la, lb), settings, cost in cases:
        batch = vk.SeqPairBatch(1, gap_model="linear")
        batch.fill, batch.schedule, batch.profile = "striped", "sorted", True
        for name, value in settings.items():
            setattr(batch, name, value)
        batch.add_many(["A" * la], ["C" * lb], dna_params())
        batch.score_and_grad()
        (record,) = batch.schedule_profile()
        got = record["chunk_cells"]
        assert got == cost or (math.isnan(got) and math.isnan(cost)), (la, lb, settings)
        assert (record["chunk_tasks"], record["reserve_tasks"], record["reserve_cells"]) == (1, 0, 0.0)
        assert record["finish_s"] >= record["chunk_s"] >= 0.0


UNIT = 8000  # rows per cost unit; pairs of 64 columns make every task take about a millisecond


def cost_unit_pairs(units):
    """Pairs whose cell counts are units[k] * UNIT * 64 (costs in a fixed ratio)."""
    return ["A" * (u * UNIT - 1) for u in units], ["C" * 63] * len(units)


def sorted_profile(units, n_threads, settings, chunk_tasks, attempts=40):
    """The profile of a sorted run, and whether every chunk expected to hold
    tasks was claimed by its own worker (its record is written), so that record
    c shows exactly chunk c: a worker that steals can then only take empty
    chunks. A worker that starts late may find its chunk stolen; such runs are
    repeated, up to `attempts` times.

    Whatever the timing, a chunk runs in the record of a worker that claimed a
    chunk of its own first, and only chunks after it are stolen: the records'
    chunk tasks add up to the plan's, and record c, when written, holds at least
    chunk c. A worker that found no chunk left may take reserve tasks, and
    writes no record."""
    a, b = cost_unit_pairs(units)
    batch = vk.SeqPairBatchDouble(n_threads, gap_model="linear")
    batch.fill, batch.schedule, batch.profile = "striped", "sorted", True
    for name, value in settings.items():
        setattr(batch, name, value)
    batch.add_many(a, b, dna_params())
    for _ in range(attempts):
        batch.score_and_grad()
        profile = batch.schedule_profile()
        assert len(profile) == len(chunk_tasks)
        assert sum(r["chunk_tasks"] for r in profile) == sum(chunk_tasks)
        assert all(r["chunk_tasks"] >= want for r, want in zip(profile, chunk_tasks) if r["finish_s"] > 0.0)
        if all(r["finish_s"] > 0.0 or want == 0 for r, want in zip(profile, chunk_tasks)):
            return profile, True
    return profile, False


@pytest.mark.parametrize(
    "units, n_threads, settings, chunk_tasks, chunk_units, reserve_tasks, reserve_units",
    [
        ([1] * 10, 4, {}, [3, 2, 3, 2], [3, 2, 3, 2], 0, 0),
        ([1] * 10, 4, {"reserve_frac": 0.5}, [2, 1, 1, 1], [2, 1, 1, 1], 5, 5),
        ([1] * 10, 4, {"reserve_frac": 0.9}, [2, 1, 1, 1], [2, 1, 1, 1], 5, 5),
        ([1] * 10, 4, {"reserve_frac": -0.5}, [3, 2, 3, 2], [3, 2, 3, 2], 0, 0),
        ([1] * 10, 4, {"reserve_frac": NAN}, [3, 2, 3, 2], [3, 2, 3, 2], 0, 0),
        ([3, 1, 2], 3, {}, [2, 1, 0], [3, 3, 0], 0, 0),
        ([5, 1, 1, 1, 1, 1, 1, 1], 2, {"reserve_frac": 0.25}, [5, 0], [9, 0], 3, 3),
        ([4, 3, 2, 1], 4, {"reserve_frac": 0.5}, [2, 1, 1, 0], [3, 3, 4, 0], 0, 0),
        ([2, 1, 3, 1], 8, {}, [2, 1, 1, 0], [2, 2, 3, 0], 0, 0),
        ([1, 2, 3], 1, {"reserve_frac": 0.5}, [1], [3], 2, 3),
    ],
)
def test_chunk_plan_in_the_profile(units, n_threads, settings, chunk_tasks, chunk_units, reserve_tasks,
                                   reserve_units):
    profile, claimed = sorted_profile(units, n_threads, settings, chunk_tasks)
    cell = UNIT * 64.0
    assert sum(r["chunk_cells"] for r in profile) == sum(chunk_units) * cell
    assert sum(r["reserve_tasks"] for r in profile) <= reserve_tasks
    for r in profile:
        assert type(r["chunk_tasks"]) is int and type(r["chunk_s"]) is float
        assert r["finish_s"] >= r["chunk_s"] + r["reserve_s"] - 1e-3
    if claimed:  # record c shows exactly chunk c
        assert [r["chunk_tasks"] for r in profile] == chunk_tasks
        assert [r["chunk_cells"] for r in profile] == [u * cell for u in chunk_units]
        assert sum(r["reserve_tasks"] for r in profile) == reserve_tasks
        assert sum(r["reserve_cells"] for r in profile) == reserve_units * cell


@pytest.mark.parametrize(
    "settings, chunk_tasks, reserve_tasks",
    [
        # Every cost NaN, or NaN (short pairs: t = 0 times an infinite ratio) mixed
        # with infinite ones: the total is NaN, so there is no reserve and no bound
        # inside the range; chunk 0 holds every task.
        ({"long_cost_ratio": 2.0, "weight_lo": NAN, "reserve_frac": 0.5}, [6, 0, 0], 0),
        ({"long_cost_ratio": INF, "weight_lo": "between 1 and 2 units", "reserve_frac": 0.5}, [6, 0, 0], 0),
        # Every cost infinite: one reserve task reaches the infinite target, and
        # each infinite running sum reaches an infinite threshold.
        ({"long_cost_ratio": INF, "weight_lo": 1.0, "weight_hi": 2.0, "reserve_frac": 0.5}, [1, 1, 3], 1),
    ],
)
def test_costs_that_are_not_numbers(settings, chunk_tasks, reserve_tasks):
    if isinstance(settings.get("weight_lo"), str):
        lo = math.sqrt(1.5 * UNIT * 64)  # pairs of 1 unit weigh 0, longer ones more
        settings = dict(settings, weight_lo=lo, weight_hi=2 * lo)
    profile, claimed = sorted_profile([1, 1, 2, 2, 3, 3], 3, settings, chunk_tasks)
    assert sum(r["reserve_tasks"] for r in profile) <= reserve_tasks
    assert not any(math.isfinite(r["chunk_cells"]) for r in profile if r["chunk_tasks"])
    if claimed:
        assert [r["chunk_tasks"] for r in profile] == chunk_tasks
        assert sum(r["reserve_tasks"] for r in profile) == reserve_tasks


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
def test_profile_is_kept_until_the_next_profiled_sorted_run(Batch):
    with pytest.warns(DeprecationWarning):
        untyped = Batch()
    assert untyped.schedule_profile() == []
    a, b = random_pairs(10, 30, 3)
    batch = Batch(4, gap_model="affine")
    batch.add_many(a, b, dna_params())
    batch.fill, batch.schedule = "striped", "sorted"
    batch.score_and_grad()
    assert batch.schedule_profile() == []  # profile off: nothing recorded
    batch.profile = True
    batch.score_and_grad()
    first = batch.schedule_profile()
    assert len(first) == 4 and all(list(r) == KEYS for r in first)
    # No reserve: every pair runs in a chunk, and every chunk in a written record.
    assert sum(r["chunk_tasks"] for r in first) == len(a)
    assert sum(r["reserve_tasks"] for r in first) == 0
    batch.profile = False
    batch.score_and_grad()
    assert batch.schedule_profile() == first
    batch.profile = True
    for change in ("dynamic", "interpair", "banded"):
        if change == "dynamic":
            batch.schedule = "dynamic"
            batch.score_and_grad()
            batch.schedule = "sorted"
        elif change == "interpair":
            batch.fill = "interpair"  # the schedule is not consulted
            batch.score_and_grad()
            batch.fill = "striped"
        else:
            batch.banded_grad(3, keep_paths=True)
        assert batch.schedule_profile() == first
    batch.score_and_grad(keep_paths=True)
    assert batch.schedule_profile() != first


@pytest.mark.parametrize("schedule", ["sorted", "dynamic"])
@pytest.mark.parametrize("n_threads", [1, 3, 8])
def test_a_failing_pair_reaches_the_caller(schedule, n_threads):
    """An explicit Hirschberg traceback refuses negative gap costs on pairs longer
    than hb_cutoff: the error of that pair's job reaches the caller of the full
    pass, and of the banded pass that completes a pending guide."""
    a, b = random_pairs(30, 12, 5)
    a[17] = "ACGTACGTAC"
    bad = vk.AlignParams(np.where(np.eye(4, dtype=bool), 2.0, -1.0), "ACGT", 1.0, -0.5, 1.0, 1.0)
    message = r'^varkel: traceback="hirschberg" / "hirschberg_pmax" needs non-negative gap penalties'
    batch = vk.SeqPairBatchDouble(n_threads, "hirschberg", gap_model="affine")
    batch.fill, batch.schedule, batch.hb_cutoff = "striped", schedule, 4
    batch.add_many(a, b, bad)
    with pytest.raises(ValueError, match=message):
        batch.score_and_grad()
    none = vk.SeqPairBatchDouble(n_threads, "hirschberg", gap_model="affine", grad_mode="none")
    none.fill, none.schedule, none.hb_cutoff = "striped", schedule, 4
    none.add_many(a, b, bad)
    none.score_and_grad()  # score only: every guide pending
    with pytest.raises(ValueError, match=message):
        none.banded_grad(2, keep_paths=True)
    good = dna_params()
    batch.set_params(good)
    none.set_params(good)
    batch.score_and_grad()
    # Pending guides belong to the parameters of the pass that left them pending.
    with pytest.raises(ValueError, match=message):
        none.banded_grad(2, keep_paths=True)
    none.score_and_grad()
    none.banded_grad(2, keep_paths=True)
    assert len(batch.scores()) == len(none.scores()) == 30
