"""Streaming align: batch.align() aligns pairs without storing them. Its scores
equal those of the same pairs added to a batch and scored there, bit for bit; its
gradient is the sum of the batch's per-pair gradients (hard: exactly; soft:
within rounding, since the workers' sums merge in timing order)."""
import warnings

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import HARD_FUNCS, PROBLEM_TYPES, SCORE_FUNCS, SOFT_FUNCS, dna_params, flat, random_pairs, records

CLASSES = {"f32": vk.SeqPairBatch, "f64": vk.SeqPairBatchDouble}


def pairs():
    a, b = random_pairs(40, 30, seed=11)
    # empty sequences, and one pair long enough to split under Hirschberg
    return a + ["", "ACGT", "ACGTTGCA" * 70], b + ["GATT", "", "ACGATGCA" * 66]


def batch(kind, gap_model, mode, grad_mode, n_threads=3, fill="interpair"):
    b = CLASSES[kind](n_threads=n_threads, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    b.fill = fill
    return b


def assert_grad_sums(result, ref_batch, grad_mode):
    g = flat(result.grad)
    if grad_mode == "none":
        assert not g.any()
    elif grad_mode == "hard":
        assert np.array_equal(g, flat(ref_batch.compute_grad()))
    else:
        np.testing.assert_allclose(g, records(ref_batch).sum(axis=0), rtol=1e-12, atol=1e-12)


RUNS = [
    # one worker: lane groups, then singles on the same aligner and tables
    ("interpair", "auto", 1),
    ("interpair", "auto", 3),
    ("striped", "auto", 1),
    ("rowwise", "auto", 8),
    ("interpair", "scalar_fallback", 8),
]


@pytest.mark.parametrize("fill, kernel, n_threads", RUNS, ids=["-".join(map(str, r)) for r in RUNS])
@pytest.mark.parametrize("grad_mode", ["hard", "soft", "none"])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
@pytest.mark.parametrize("kind", CLASSES)
def test_align_equals_the_batch(kind, gap_model, mode, grad_mode, fill, kernel, n_threads):
    p = dna_params()
    a, b = pairs()
    ref = batch(kind, gap_model, mode, grad_mode, n_threads, fill)
    ref.add_many(a, b, p, kernel=kernel)
    ref.score_and_grad()
    streamer = batch(kind, gap_model, mode, grad_mode, n_threads, fill)
    r = streamer.align(a, b, p, kernel=kernel)
    assert np.array_equal(r.scores, ref.scores())
    assert_grad_sums(r, ref, grad_mode)
    assert len(streamer) == 0
    # with one worker the gradient is summed in problem order: the same bits every run
    if n_threads == 1:
        assert np.array_equal(flat(streamer.align(a, b, p, kernel=kernel).grad), flat(r.grad))


@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
def test_hirschberg_traceback_and_soft_temperature_come_from_the_batch(grad_mode):
    p = dna_params()
    a, b = pairs()
    ref = vk.SeqPairBatchDouble(n_threads=2, traceback="hirschberg", gap_model="affine", mode="global",
                                grad_mode=grad_mode)
    streamer = vk.SeqPairBatchDouble(n_threads=2, traceback="hirschberg", gap_model="affine", mode="global",
                                     grad_mode=grad_mode)
    for x in (ref, streamer):
        x.hb_cutoff = 4
        x.soft_temperature = 0.7
        x.soft_impl = "log"
    ref.add_many(a, b, p)
    ref.score_and_grad()
    r = streamer.align(a, b, p)
    assert np.array_equal(r.scores, ref.scores())
    assert_grad_sums(r, ref, grad_mode)


def guides_from(a, b):
    """Global aligned strings of the pairs under other parameters, so that a band around them matters."""
    other = dna_params(match=1.0, mismatch=-2.0, gaps=(1.0, 0.25, 1.5, 0.5))
    g = batch("f64", "affine", "global", "hard")
    g.add_many(a, b, other)
    g.score_and_grad(keep_paths=True)
    aligned = [g[i].aligned() for i in range(len(g))]
    return [x for x, _ in aligned], [y for _, y in aligned]


@pytest.mark.parametrize("guided, band", [(True, 3), (True, 0), (False, 3)])
@pytest.mark.parametrize("grad_mode", ["hard", "soft", "none"])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
@pytest.mark.parametrize("kind", CLASSES)
def test_banded_and_guided_align_equal_the_free_functions(kind, gap_model, mode, grad_mode, guided, band):
    p = dna_params()
    a, b = random_pairs(25, 20, seed=4)
    # a few B lengths only, so that lane groups of banded problems form
    b = [(y * 8)[: 12 + 6 * (i % 2)] if y else y for i, y in enumerate(b)]
    aa, bb = guides_from(a, b) if guided else (["" for _ in a], ["" for _ in a])
    r = batch(kind, gap_model, mode, grad_mode).align(a, b, p, band, aa if guided else [], bb if guided else [])
    suffix = "_double" if kind == "f64" else ""
    total = np.zeros(len(flat(p)))
    for i in range(len(a)):
        if grad_mode == "none":
            s = getattr(vk, SCORE_FUNCS[gap_model, mode] + suffix)(a[i], b[i], p, band, aa[i], bb[i])
        else:
            funcs = HARD_FUNCS if grad_mode == "hard" else SOFT_FUNCS
            s, g = getattr(vk, funcs[gap_model, mode] + suffix)(a[i], b[i], p, band, aa[i], bb[i])
            total += flat(g)
        assert r.scores[i] == s
    if grad_mode == "soft":
        np.testing.assert_allclose(flat(r.grad), total, rtol=1e-12, atol=1e-12)
    else:
        assert np.array_equal(flat(r.grad), total)


@pytest.mark.parametrize("band", [0, 3])
@pytest.mark.parametrize("soft_impl, temperature, match", [("log", 0.5, 2.0), ("scaled", 2.0, 2.0), ("scaled_or_log", 1.0, 800.0)])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
@pytest.mark.parametrize("kind", CLASSES)
def test_soft_settings_come_from_the_batch(kind, gap_model, mode, soft_impl, temperature, match, band):
    """The batch's soft_impl and temperature reach every road; a match score whose
    exp() overflows leaves no lane weights, so every grouped pair takes its own pass."""
    p = dna_params(match=match)
    a, b = random_pairs(18, 14, seed=21)
    streamer = batch(kind, gap_model, mode, "soft", n_threads=2)
    streamer.soft_impl = soft_impl
    streamer.soft_temperature = temperature
    r = streamer.align(a, b, p, band)
    func = getattr(vk, SOFT_FUNCS[gap_model, mode] + ("_double" if kind == "f64" else ""))
    total = np.zeros(len(flat(p)))
    for i in range(len(a)):
        s, g = func(a[i], b[i], p, band, soft_impl=soft_impl, temperature=temperature)
        # Pairs in lane groups take the soft lane pass, equal to their own up to rounding.
        assert r.scores[i] == pytest.approx(s, rel=1e-12, abs=1e-12)
        total += flat(g)
    np.testing.assert_allclose(flat(r.grad), total, rtol=1e-12, atol=1e-12)
    if match > 700:
        streamer.soft_impl = "scaled"
        with pytest.raises(ValueError, match="dynamic range does not fit"):
            streamer.align(a, b, p, band)


class FreshStrings:
    """A sequence that makes a new str object for every item it hands out."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return "".join(list(self.items[i]))


@pytest.mark.parametrize("band", [0, 4])
@pytest.mark.parametrize("wrap", ["numpy", "fresh"])
def test_numpy_arrays_and_custom_sequences_equal_lists(wrap, band):
    p = dna_params()
    a, b = random_pairs(300, 60, seed=2)
    aa, bb = guides_from(a, b) if band else ([], [])
    conv = (lambda x: np.array(x, dtype=str)) if wrap == "numpy" else FreshStrings
    streamer = vk.SeqPairBatchDouble(n_threads=4, gap_model="affine", mode="global", grad_mode="hard")
    ref = streamer.align(a, b, p, band, aa, bb)
    args = [conv(a), conv(b), p, band] + ([conv(aa), conv(bb)] if band else [])
    r = streamer.align(*args)
    assert np.array_equal(r.scores, ref.scores)
    assert np.array_equal(flat(r.grad), flat(ref.grad))


def test_align_leaves_the_batch_as_it_was():
    p = dna_params()
    a, b = random_pairs(20, 25, seed=8)
    bt = vk.SeqPairBatch(n_threads=3, gap_model="affine", mode="local", grad_mode="hard")
    bt.add_many(a, b, p)
    bt.score_and_grad(keep_paths=True)
    before = (bt.scores(), records(bt), [bt[i].guide_j for i in range(len(bt))], bt[3].aligned())
    other = dna_params(match=3.0)
    r = bt.align(b, a, other, 2)
    assert len(r.scores) == len(a)
    after = (bt.scores(), records(bt), [bt[i].guide_j for i in range(len(bt))], bt[3].aligned())
    assert len(bt) == len(a)
    assert np.array_equal(before[0], after[0]) and np.array_equal(before[1], after[1])
    assert before[2:] == after[2:]


@pytest.mark.parametrize("args", [([], [], "other"), ([], [], -1)], ids=["other-alphabet", "negative-band"])
def test_empty_input_returns_empty_scores_and_a_zero_gradient(args):
    p = dna_params()
    bt = vk.SeqPairBatch(gap_model="affine", mode="global", grad_mode="hard")
    bt.add_many(["AC"], ["AG"], p)
    params = vk.AlignParams(np.eye(4), "ACGU", 1, 1, 1, 1) if args[2] == "other" else p
    band = args[2] if args[2] != "other" else 0
    r = bt.align(args[0], args[1], params, band)
    assert r.scores.shape == (0,) and r.scores.dtype == np.float64
    assert not flat(r.grad).any()
    assert r.grad.to_dict()["alphabet"] == params.to_dict()["alphabet"]


def test_a_batch_without_pairs_accepts_any_alphabet():
    rna = vk.AlignParams(np.eye(4), "ACGU", 1, 1, 1, 1)
    r = vk.SeqPairBatchDouble(gap_model="linear", mode="global", grad_mode="hard").align(["ACGU"], ["AGU"], rna)
    assert r.scores[0] == vk.nw_score_double("ACGU", "AGU", rna)


def untyped():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return vk.SeqPairBatch()


ERRORS = [
    # (batch, seqs_a, seqs_b, keyword arguments, exception, message)
    ("typed", ["AC", "A"], ["A"], dict(aligned_a=["A-"], aligned_b=["--"]), ValueError,
     "varkel: align() needs seqs_a and seqs_b of equal length"),
    ("typed", ["AC"], ["AG"], dict(aligned_a=["AC"]), ValueError,
     "varkel: aligned_a / aligned_b need one entry per pair"),
    ("typed", ["AC", "A"], ["AG", "A"], dict(aligned_a=["AC", "A"], aligned_b=["AG"]), ValueError,
     "varkel: aligned_a / aligned_b need one entry per pair"),
    ("untyped", ["AC"], ["AG"], dict(aligned_a=["AC"], aligned_b=["A-G"]), ValueError,
     "aligned strings must have equal length"),
    ("untyped", ["AC"], ["AG"], dict(aligned_a=["A-C"], aligned_b=["A-G"]), ValueError,
     "aligned strings have a column with two gaps"),
    ("untyped", ["AC"], ["AG"], dict(kernel="NEON"), ValueError, 'varkel: unknown backend "NEON"'),
    ("untyped", ["AC"], ["AG"], dict(kernel="avx2"), ValueError,
     'varkel: backend "avx2" is not available on this CPU'),
    ("untyped", ["AC"], ["AG"], {}, RuntimeError,
     "varkel: align() needs the batch's problem type; construct the batch with gap_model, mode and grad_mode"),
    ("typed", ["AC"], ["AG"], dict(params="rna"), ValueError,
     'varkel: align() params over alphabet "ACGU" in a batch over alphabet "ACGT"'),
    ("typed", ["AC"], ["AG"], dict(band=-1), ValueError, "varkel: band must be >= 0, got -1"),
    ("typed", ["A"] * 8, ["A"] * 7 + ["XA"], {}, ValueError,
     "varkel: pair 7, sequence b: character 'X' at position 0 is not in alphabet \"ACGT\""),
    ("typed", ["AACZ"], ["X"], {}, ValueError,
     "varkel: pair 0, sequence a: character 'Z' at position 3 is not in alphabet \"ACGT\""),
    ("typed", ["AC"], ["AG"], dict(aligned_a=["ACG"], aligned_b=["AG-"]), ValueError,
     "varkel: guide_j has 4 entries, but sequence A of length 2 needs 3"),
    ("typed", "AC", ["AG"], {}, TypeError, "seqs_a must be a sequence of str"),
    ("typed", ["AC"], ["AG"], dict(params=None), TypeError, "align(): incompatible function arguments"),
]


@pytest.mark.parametrize("which, a, b, kwargs, exc, message", ERRORS)
def test_align_errors(which, a, b, kwargs, exc, message):
    p = dna_params()
    if which == "typed":
        bt = vk.SeqPairBatch(n_threads=2, gap_model="affine", mode="global", grad_mode="hard")
        bt.add_many(["AC"], ["AG"], p)
    else:
        bt = untyped()
    kwargs = dict(kwargs)
    params = kwargs.pop("params", p)
    if params == "rna":
        params = vk.AlignParams(np.eye(4), "ACGU", 1, 1, 1, 1)
    before = len(bt)
    with pytest.raises(exc) as info:
        bt.align(a, b, params, **kwargs)
    assert str(info.value).startswith(message)
    assert len(bt) == before


def plan(lens, width=4, hard=(4, 12), soft=(0, 0), max_rows=None, group_budget=False):
    """The lane plan of problems of lengths (m, n) as (singles, groups of problem indices)."""
    la = [m for m, _ in lens]
    lb = [n for _, n in lens]
    return vk._stream_lane_plan(la, lb, width, hard[0], hard[1], soft[0], soft[1], max_rows, group_budget)


@pytest.mark.parametrize(
    "lens, rules, singles",
    [
        # an empty sequence always runs alone
        ([(0, 5), (5, 0), (3, 3)], {}, [0, 1]),
        # 4 lanes x 12 bytes: 27,306 cells fit the 1.25 MiB budget, 27,307 do not
        ([(1, 13652), (6, 3900)], {}, [1]),
        # 4 lanes x 4 bytes: exactly 1,310,720 bytes is within the budget
        ([(255, 319), (2, 27306)], dict(hard=(4, 4)), [1]),
        # the soft budget: 2 lanes x 40 bytes (affine), 2 x 16 (linear), 512 KiB
        ([(1, 3275), (1, 3276)], dict(hard=(0, 0), soft=(2, 40)), [1]),
        ([(127, 127), (4, 3276)], dict(hard=(0, 0), soft=(2, 16)), [1]),
        # both budgets apply when both are given
        ([(1, 13652), (127, 127)], dict(hard=(4, 12), soft=(2, 16)), [0]),
        # rows past the Hirschberg cutoff run alone
        ([(550, 10), (512, 10)], dict(max_rows=512), [0]),
        # a product of lanes, cells and bytes past 64 bits still counts as over budget
        ([(2**31 - 2, 2**31 - 2), (3, 3)], dict(hard=(4, 24)), [0]),
    ],
)
def test_lane_plan_budgets(lens, rules, singles):
    got_singles, groups = plan(lens, **rules)
    assert got_singles == singles
    assert sorted(i for g in groups for i in g) == sorted(set(range(len(lens))) - set(singles))


@pytest.mark.parametrize("la, lb", [(2**64 - 1, 3), (3, 2**64 - 1), (2**31 - 1, 3), (3, 2**63)])
def test_lane_plan_refuses_lengths_no_sequence_has(la, lb):
    with pytest.raises(ValueError, match=r"^varkel: sequence of \d+ letters is too long \(at most 2147483646\)$"):
        plan([(4, 4), (la, lb)])


def test_lane_plan_of_the_longest_sequences_without_a_budget():
    # Lengths far beyond the number of problems are ordered without a table per length.
    lens = [(2**31 - 2, 7), (3, 7), (2**30, 7), (3, 6), (5, 2**31 - 2)]
    assert plan(lens, width=8, hard=(0, 0)) == ([], [[3, 1, 2, 0], [4]])


def test_lane_plan_order_and_group_cuts():
    # by n, then m, then index; a group keeps n within 1.25 times its first member's plus 4
    lens = [(9, 129), (3, 100), (5, 100), (3, 100), (2, 130), (1, 1), (1, 5), (1, 6)]
    singles, groups = plan(lens, width=8)
    assert singles == []
    assert groups == [[5, 6], [7], [1, 3, 2, 0], [4]]
    # the width caps a group; width 1 gives one problem per group
    assert plan([(4, 4)] * 6, width=4)[1] == [[0, 1, 2, 3], [4, 5]]
    assert plan([(4, 4)] * 3, width=1)[1] == [[0], [1], [2]]


def test_banded_lane_plan_keeps_each_group_within_the_budget():
    # 4 lanes x 12 bytes: 27,306 cells per lane. (13652, 1) and (1, 5) each fit
    # alone; together their tables would span 13653 x 6 cells.
    lens = [(13652, 1), (1, 5), (1, 4)]
    assert plan(lens)[1] == [[0, 2, 1]]
    assert plan(lens, group_budget=True)[1] == [[0], [2, 1]]
    # a group of exactly the budget holds: 4 x 4 bytes x 81,920 cells = 1.25 MiB
    assert plan([(16383, 1), (1, 4)], hard=(4, 4), group_budget=True)[1] == [[0, 1]]
    assert plan([(16383, 1), (1, 5)], hard=(4, 4), group_budget=True)[1] == [[0], [1]]


@pytest.mark.parametrize("bad", ["inf-open", "nan-match"])
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("kind", CLASSES)
def test_banded_groups_under_non_finite_costs_equal_the_free_functions(kind, mode, bad):
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    gaps = [3.0, 1.0, 2.5, 0.5]
    if bad == "inf-open":
        gaps[0] = np.inf
    else:
        m[1, 1] = np.nan
    p = vk.AlignParams(m, "ACGT", *gaps)
    a, b = random_pairs(16, 14, seed=9)
    b = [(y * 8)[:10] if y else y for y in b]
    # first a well-defined call leaves finite values in the worker's tables
    streamer = batch(kind, "affine", mode, "hard", n_threads=1)
    streamer.align(a, b, dna_params(), 2)
    r = streamer.align(a, b, p, 2)
    suffix = "_double" if kind == "f64" else ""
    total = np.zeros(len(flat(p)))
    for i in range(len(a)):
        s, g = getattr(vk, HARD_FUNCS["affine", mode] + suffix)(a[i], b[i], p, 2)
        total += flat(g)
        assert np.float64(r.scores[i]).tobytes() == np.float64(s).tobytes()
    assert np.array_equal(flat(r.grad), total, equal_nan=True)


@pytest.mark.parametrize("traceback", ["scores", "auto", "pointers"])
@pytest.mark.parametrize("gap_model, mode", PROBLEM_TYPES)
@pytest.mark.parametrize("kind", CLASSES)
def test_full_groups_under_non_finite_costs_equal_the_batch(kind, gap_model, mode, traceback):
    """Under NaN a walk over pointer planes may part from one over a lane's score
    tables: lane groups still give the per-problem scores and hard counts."""
    rng = np.random.default_rng(17)
    m = rng.integers(-4, 6, size=(4, 4)).astype(float)
    m[0, 3], m[3, 0], m[0, 0] = np.nan, -np.inf, -0.0
    p = vk.AlignParams(m, "ACGT", 1.0, np.nan, 2.0, 1.0)
    a, b = random_pairs(24, 30, seed=5)
    results = []
    for fill, kernel in [("striped", "scalar_fallback"), ("interpair", "auto")]:
        streamer = CLASSES[kind](1, traceback, gap_model=gap_model, mode=mode, grad_mode="hard")
        streamer.fill = fill
        r = streamer.align(a, b, p, kernel=kernel)
        results.append((r.scores.view(np.int64).tolist(), flat(r.grad).view(np.int64).tolist()))
    assert results[1] == results[0]
