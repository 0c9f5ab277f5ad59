"""Lane groups: pairs of similar length aligned together, one pair per vector lane.

The oracle is the per-pair road: fill "striped" and kernel="scalar_fallback" must
give the same scores, hard gradients, guides, kept paths and status bits bit for
bit (soft results within rounding), whatever the grouping and the thread count.
"""
import itertools
import zlib

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import serial_sum

SYMS = "ACDEFGHIKLMNPQRSTVWY"
CLASSES = {"f32": vk.SeqPairBatch, "f64": vk.SeqPairBatchDouble}
ENGINES = list(itertools.product(CLASSES, ["linear", "affine"], ["global", "local"]))
VECTOR_LEVELS = [name for name in vk.available_isa_levels() if name != "scalar_fallback"]
needs_lanes = pytest.mark.skipif(not VECTOR_LEVELS, reason="no vector level on this build")


@pytest.fixture
def first_vector_level():
    """Runs the test at the first vector level (2 float64 / 4 float32 lanes)."""
    before = vk.get_isa_level()
    vk.set_isa_level(VECTOR_LEVELS[0])
    yield
    vk.set_isa_level(before)


def make_params(rng, n, gaps=(3.0, 1.0, 2.5, 0.5)):
    m = rng.integers(-4, 6, size=(n, n)).astype(float)
    return vk.AlignParams(m, SYMS[:n], *gaps)


def ragged_pairs(rng, count, n_letters, max_len=170):
    """Mostly short pairs with a few long ones, some empty, B lengths near A's."""
    letters = np.array(list(SYMS[:n_letters]))
    a, b = [], []
    for _ in range(count):
        la = int(rng.integers(0, max_len + 1)) if rng.random() < 0.1 else int(rng.integers(0, min(50, max_len)))
        lb = max(0, la + int(rng.integers(-8, 9)))
        a.append("".join(rng.choice(letters, size=la)))
        b.append("".join(rng.choice(letters, size=lb)))
    return a, b


def special_params(rng, n):
    """NaN, infinities and signed zeros where ties and end states are decided."""
    m = rng.integers(-4, 6, size=(n, n)).astype(float)
    m[0, 0] = -0.0
    m[0, -1] = np.nan
    m[-1, 0] = -np.inf
    gaps = [(np.nan, 1.0, 2.0, 1.0), (3.0, np.inf, 1.0, 1.0), (-1.0, 1.0, -2.0, 0.5), (0.0, -0.0, 0.0, 0.0),
            (1.0, np.nan, 2.0, 1.0)]
    return vk.AlignParams(m, SYMS[:n], *gaps[int(rng.integers(len(gaps)))])


def segments(rng, n_letters):
    """Three segments: params p, other params q, and p again as a new object."""
    a, b = ragged_pairs(rng, 45, n_letters)
    p = make_params(rng, n_letters)
    q = make_params(rng, n_letters, gaps=(2.0, 0.5, 1.5, 1.0))
    p_again = vk.AlignParams(p.to_dict()["matrix"], SYMS[:n_letters], 3.0, 1.0, 2.5, 0.5)
    return [(a[:20], b[:20], p), (a[20:32], b[20:32], q), (a[32:], b[32:], p_again)]


def build(cls, gap, mode, grad_mode, segs, fill="interpair", kernel="auto", n_threads=1, traceback="auto",
          **settings):
    batch = CLASSES[cls](n_threads, traceback, gap_model=gap, mode=mode, grad_mode=grad_mode)
    batch.fill = fill
    for name, value in settings.items():
        setattr(batch, name, value)
    for a, b, p in segs:
        batch.add_many(a, b, p, kernel=kernel)
    return batch


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.int64)


def readout(batch, grad_mode, keep_paths):
    """Everything a pair shows: scores, gradient records, status bits, guides, paths."""
    n = len(batch)
    out = {"scores": batch.scores()}
    if grad_mode != "none":
        out["matrices"], out["gaps"] = batch.grads()
    out["flags"] = [(batch[i].path_valid, batch[i].score_valid, batch[i].grad_valid, batch[i].dp_valid) for i in range(n)]
    # Reading a guide completes a pending one, so the status bits are read first.
    out["guides"] = [list(batch[i].guide_j) for i in range(n)]
    if keep_paths:
        out["aligned"] = [batch[i].aligned() for i in range(n)]
    return out


def assert_same(got, want, soft):
    assert got.keys() == want.keys()
    for key in got:
        if key in ("scores", "matrices", "gaps"):
            if soft:
                np.testing.assert_allclose(got[key], want[key], rtol=1e-9, atol=1e-12, err_msg=key)
            else:
                np.testing.assert_array_equal(bits(got[key]), bits(want[key]), err_msg=key)
        else:
            assert got[key] == want[key], key


CASES = [
    # grad mode, soft settings, keep_paths, alphabet sizes
    ("hard", {}, False, (4, 9)),
    ("hard", {}, True, (1, 20)),
    ("none", {}, False, (2, 8)),
    ("none", {}, True, (5,)),
    ("soft", {}, False, (4, 9)),
    ("soft", {"soft_temperature": 0.5}, True, (2,)),
    ("soft", {"soft_guide": "lazy"}, False, (4,)),
    ("soft", {"soft_guide": "posterior", "soft_temperature": 2.0}, False, (5,)),
    ("soft", {"soft_impl": "log"}, False, (4,)),
    ("soft", {"soft_impl": "log", "soft_guide": "lazy"}, False, (9,)),
    ("soft", {"soft_impl": "scaled_or_log", "soft_guide": "lazy"}, True, (8,)),
]


@pytest.mark.parametrize("cls, gap, mode", ENGINES)
@pytest.mark.parametrize("grad_mode, soft, keep_paths, alphabets", CASES)
def test_lane_groups_equal_per_pair_results(cls, gap, mode, grad_mode, soft, keep_paths, alphabets):
    rng = np.random.default_rng(zlib.crc32(f"{cls}{gap}{mode}{grad_mode}{soft}{keep_paths}".encode()))
    settings = soft
    soft = grad_mode == "soft"
    for n_letters in alphabets:
        segs = segments(rng, n_letters)
        hb = int(rng.choice([40, 512]))
        runs = [("striped", "scalar_fallback", 3), ("striped", "auto", 1), ("interpair", "auto", 1),
                ("interpair", "auto", 3), ("interpair", "auto", 8)]
        results = []
        for fill, kernel, n_threads in runs:
            batch = build(cls, gap, mode, grad_mode, segs, fill, kernel, n_threads, hb_cutoff=hb, **settings)
            total = batch.score_and_grad(keep_paths=keep_paths)
            res = readout(batch, grad_mode, keep_paths)
            assert bits(total) == bits(serial_sum(res["scores"]))
            # Realign in bands under new params, from the guides just stored (or
            # still pending after a score-only pass).
            batch.set_params(make_params(np.random.default_rng(n_letters), n_letters, gaps=(1.0, 0.5, 2.0, 0.25)))
            batch.banded_grad(3)
            results.append((res, readout(batch, grad_mode, False)))
        for res, res_banded in results[1:]:
            assert_same(res, results[0][0], soft)
            assert_same(res_banded, results[0][1], soft)


@pytest.mark.parametrize("cls, gap, mode", ENGINES)
@pytest.mark.parametrize("traceback", ["scores", "auto", "pointers"])
@pytest.mark.parametrize("grad_mode, keep_paths", [("hard", False), ("none", True), ("none", False), ("soft", True)])
def test_lane_groups_under_non_finite_costs(cls, gap, mode, traceback, grad_mode, keep_paths):
    """NaN, infinities and signed zeros decide ties, end states and walks that
    leave the band; lanes still give the per-pair results under every traceback
    (under NaN a walk over pointer planes may part from one over score tables)."""
    rng = np.random.default_rng(zlib.crc32(f"{cls}{gap}{mode}{traceback}{grad_mode}{keep_paths}".encode()))
    soft = grad_mode == "soft"
    for n_letters in (2, 4, 9):
        a, b = ragged_pairs(rng, 24, n_letters, max_len=30)
        full, banded = special_params(rng, n_letters), special_params(rng, n_letters)
        bandwidth = int(rng.integers(1, 4))
        results = []
        for fill, kernel, n_threads in [("striped", "scalar_fallback", 1), ("striped", "auto", 1),
                                        ("interpair", "auto", 1), ("interpair", "auto", 3)]:
            batch = build(cls, gap, mode, grad_mode, [(a, b, full)], fill, kernel, n_threads, traceback=traceback,
                          soft_impl="scaled_or_log")
            batch.score_and_grad(keep_paths=keep_paths)
            res = readout(batch, grad_mode, keep_paths)
            batch.set_params(banded)
            batch.banded_grad(bandwidth)
            results.append((res, readout(batch, grad_mode, False)))
        for res, res_banded in results[1:]:
            assert_same(res, results[0][0], soft)
            assert_same(res_banded, results[0][1], soft)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("gaps", [(1.0, 1.0, 2.0, np.nan), (1.0, 1.0, np.nan, 1.0), (1.0, 1.0, 2.0, -np.inf)])
def test_score_only_of_an_empty_sequence_under_non_finite_gaps(cls, gaps):
    """The end cell of a pair with an empty B keeps the scalar maximum rule: a NaN
    border in X does not beat M = -inf."""
    p = vk.AlignParams(np.eye(2), "AB", *gaps)
    pairs = (["ABBA", "", "AB", "ABA"], ["", "BA", "", "AB"])
    scores = []
    for fill, kernel in [("striped", "scalar_fallback"), ("striped", "auto"), ("interpair", "auto")]:
        batch = build(cls, "affine", "global", "none", [(*pairs, p)], fill, kernel)
        batch.score_and_grad()
        scores.append(bits(batch.scores()).tolist())
    assert scores[1] == scores[0] and scores[2] == scores[0]


def beyond_float32_params(rng, n):
    """Costs finite as doubles but infinite once rounded to float32."""
    m = rng.normal(size=(n, n)).round(2)
    for _ in range(int(rng.integers(0, 3))):
        m[rng.integers(n), rng.integers(n)] = rng.choice([1e308, -1e308, 1e39, -3.5e38])
    gaps = list(rng.normal(size=4).round(2))
    gaps[rng.integers(4)] = rng.choice([-1e39, 1e39, 1e308, 0.5])
    return vk.AlignParams(m, SYMS[:n], *gaps)


@pytest.mark.parametrize("gap, mode", list(itertools.product(["linear", "affine"], ["global", "local"])))
@pytest.mark.parametrize("traceback", ["auto", "pointers", "scores"])
@pytest.mark.parametrize("grad_mode, keep_paths", [("hard", True), ("hard", False), ("none", True), ("soft", False)])
def test_costs_beyond_float32_give_per_pair_results(gap, mode, traceback, grad_mode, keep_paths):
    """Whether all costs are finite is decided on the float32 values the lanes
    compute with, not on the doubles they come from."""
    rng = np.random.default_rng(zlib.crc32(f"{gap}{mode}{traceback}{grad_mode}{keep_paths}".encode()))
    for n_letters in (1, 2, 4):
        a, b = ragged_pairs(rng, 16, n_letters, max_len=14)
        full, banded = beyond_float32_params(rng, n_letters), beyond_float32_params(rng, n_letters)
        results = []
        for fill, kernel in [("striped", "scalar_fallback"), ("striped", "auto"), ("interpair", "auto")]:
            batch = build("f32", gap, mode, grad_mode, [(a, b, full)], fill, kernel, traceback=traceback,
                          soft_impl="log")
            batch.score_and_grad(keep_paths=keep_paths)
            res = readout(batch, grad_mode, keep_paths)
            if grad_mode != "soft":
                streamed = batch.align(a, b, full)
                grad = streamed.grad.to_dict()
                res["streamed"] = [bits(streamed.scores).tolist()] + [
                    bits(grad[k]).tolist() for k in ("matrix", "gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")]
            batch.set_params(banded)
            batch.banded_grad(2)
            results.append((res, readout(batch, grad_mode, False)))
        for res, res_banded in results[1:]:
            assert_same(res, results[0][0], grad_mode == "soft")
            assert_same(res_banded, results[0][1], grad_mode == "soft")


def test_gap_open_beyond_float32_keeps_the_per_pair_path():
    """The smallest case: -1e39 is -inf in float32, so the lane group must walk
    the path the pair's own fill walks (a gap in each sequence, not a lone B)."""
    p = vk.AlignParams(np.array([[0.94, -1.05], [-1.29, 2.49]]), "AB", -1e39, 0.4, 1.0, 1.1)
    seen = []
    for fill, kernel in [("striped", "scalar_fallback"), ("interpair", "auto")]:
        batch = build("f32", "affine", "local", "hard", [(["B"], ["B"], p)], fill, kernel)
        batch.score_and_grad(keep_paths=True)
        seen.append((batch.scores().tolist(), batch.grads()[1].tolist(), batch[0].aligned()))
    assert seen[0] == seen[1] == ([np.inf], [[0.0, -1.0, -1.0, -1.0]], ("B-", "-B"))


QUIET_NAN = 0x7FF8000000000000
FREE = {("linear", "global"): ("nw_score", "brindel", "nw_soft_grad"),
        ("linear", "local"): ("sw_score", "sw_grad", "sw_soft_grad"),
        ("affine", "global"): ("nw_score_affine", "nw_affine_grad", "nw_affine_soft_grad"),
        ("affine", "local"): ("sw_score_affine", "sw_affine_grad", "sw_affine_soft_grad")}


def nan_scores_seen(cls, gap, mode, p, a, b):
    """The scores of every road (fills, levels, grad modes, bands, streaming,
    single pairs, free functions) of pairs a, b under p."""
    seen = []
    for fill, kernel in [("striped", "scalar_fallback"), ("striped", "auto"), ("rowwise", "auto"), ("interpair", "auto")]:
        for grad_mode in ("hard", "none", "soft"):
            for traceback in ("auto", "scores"):
                batch = build(cls, gap, mode, grad_mode, [(a, b, p)], fill, kernel, traceback=traceback,
                              soft_impl="scaled_or_log", hb_cutoff=2)
                seen += [batch.score_and_grad(keep_paths=grad_mode != "soft"), *batch.scores()]
                seen += [batch[i].score for i in range(len(a))]
                batch.banded_grad(1)
                seen += list(batch.scores())
                seen += list(batch.align(a, b, p).scores) + list(batch.align(a, b, p, 1).scores)
        pair = (vk.SeqPair if cls == "f32" else vk.SeqPairDouble)(a[0], b[0], p, gap, mode, "hard", kernel)
        seen += [pair.score_and_grad()[0]]
        pair.realign_banded(1)
        seen += [pair.score]
    suffix = "" if cls == "f32" else "_double"
    score_fn, hard_fn, soft_fn = (getattr(vk, name + suffix) for name in FREE[gap, mode])
    for x, y in zip(a, b):
        for kernel in ("scalar_fallback", "auto"):
            for band in (0, 1):
                seen += [score_fn(x, y, p, band, kernel=kernel), hard_fn(x, y, p, band, kernel=kernel)[0],
                         soft_fn(x, y, p, band, kernel=kernel, soft_impl="scaled_or_log")[0]]
    return seen


@pytest.mark.parametrize("cls, gap, mode", ENGINES)
def test_a_nan_score_is_the_one_quiet_nan(cls, gap, mode):
    """Which NaN an operation on NaNs returns depends on the instruction and the
    operand order; every road hands out the positive quiet NaN without payload."""
    rng = np.random.default_rng(zlib.crc32(f"{cls}{gap}{mode}".encode()))
    cases = [(vk.AlignParams(np.array([[np.nan]]), "A", 0.5, -0.0, -1.0, np.nan), ["AA", "A"], ["A", "AA"])]
    for _ in range(3):
        m = rng.normal(size=(3, 3)).round(2)
        m[rng.integers(3), rng.integers(3)] = np.nan
        gaps = list(rng.normal(size=4).round(2))
        gaps[rng.integers(4)] = rng.choice([np.nan, np.inf, -np.inf, -0.0])
        a, b = ragged_pairs(rng, 6, 3, max_len=9)
        cases.append((vk.AlignParams(m, SYMS[:3], *gaps), [x or "A" for x in a], [y or "C" for y in b]))
    for p, a, b in cases:
        seen = bits(nan_scores_seen(cls, gap, mode, p, a, b))
        nans = seen[np.isnan(seen.view(np.float64))]
        assert len(nans) > 0 and (nans == QUIET_NAN).all(), [hex(int(v) % 2**64) for v in nans]


@needs_lanes
@pytest.mark.parametrize("cls, gap, mode", ENGINES)
def test_typical_batches_form_groups(cls, gap, mode, first_vector_level):
    rng = np.random.default_rng(7)
    a, b = ragged_pairs(rng, 60, 4, max_len=120)
    p = make_params(rng, 4)
    for grad_mode in ("hard", "none", "soft"):
        batch = build(cls, gap, mode, grad_mode, [(a, b, p)])
        assert batch._lane_plan() == (0, 60)  # no plan before the first pass
        batch.score_and_grad()
        groups, singles = batch._lane_plan()
        # A double linear global engine with 2 lanes groups only for the soft pass.
        if cls == "f64" and gap == "linear" and mode == "global" and grad_mode != "soft":
            assert (groups, singles) == (0, 60)
        else:
            soft_bytes = 16 if gap == "linear" else 40
            over = [not x or not y or (grad_mode == "soft" and 2 * (len(x) + 1) * (len(y) + 1) * soft_bytes > 2**19)
                    for x, y in zip(a, b)]
            assert singles == sum(over) and 0 < groups < 60 - singles


def results_of(batch, i):
    p = batch[i]
    return (p.score, list(p.guide_j), p.aligned(), bits(p.grad.to_dict()["matrix"]).tolist())


@needs_lanes
@pytest.mark.parametrize("cls, gap, mode", [("f32", "affine", "global"), ("f64", "linear", "local"),
                                            ("f32", "linear", "global")])
def test_results_do_not_depend_on_the_group(cls, gap, mode):
    """Adding unrelated pairs, permuting the pairs or changing partners changes nothing."""
    rng = np.random.default_rng(11)
    a, b = ragged_pairs(rng, 24, 4, max_len=60)
    extra_a, extra_b = ragged_pairs(rng, 30, 4, max_len=60)
    p = make_params(rng, 4)
    base = build(cls, gap, mode, "hard", [(a, b, p)])
    base.score_and_grad(keep_paths=True)
    perm = rng.permutation(len(a))
    mixed_a = [a[k] for k in perm] + extra_a
    mixed_b = [b[k] for k in perm] + extra_b
    order = rng.permutation(len(mixed_a))
    other = build(cls, gap, mode, "hard", [([mixed_a[k] for k in order], [mixed_b[k] for k in order], p)], n_threads=3)
    other.score_and_grad(keep_paths=True)
    assert base._lane_plan() != other._lane_plan()
    where = {int(order_k): pos for pos, order_k in enumerate(order)}
    for k in range(len(a)):
        pos_in_mixed = int(np.nonzero(perm == k)[0][0])
        assert results_of(other, where[pos_in_mixed]) == results_of(base, k)


def underflow_batch(cls, impl, fill, copies):
    m = np.array([[5.0, -5.0], [-5.0, 5.0]])
    p = vk.AlignParams(m, "AB", 0.0, 6.25, 0.0, 6.25)
    batch = build(cls, "linear", "global", "soft", [(["AB"] * copies, ["BA"] * copies, p)], fill=fill,
                  soft_impl=impl, soft_temperature=0.008)
    return batch


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("copies", [1, 3])
def test_underflowing_weights_take_the_per_pair_road(cls, copies):
    """exp(-6.25 / 0.008) underflows to zero: the lanes would score -10.0, the
    true soft score is about -7.4945."""
    for fill in ("interpair", "striped"):
        with pytest.raises(ValueError) as err:
            underflow_batch(cls, "scaled", fill, copies).score_and_grad()
        if fill == "interpair":
            lane_error = str(err.value)
        else:
            assert str(err.value) == lane_error
    lanes = underflow_batch(cls, "scaled_or_log", "interpair", copies)
    per_pair = underflow_batch(cls, "scaled_or_log", "striped", copies)
    lanes.score_and_grad()
    per_pair.score_and_grad()
    if VECTOR_LEVELS and vk.get_isa_level() != "scalar_fallback":
        assert lanes._lane_plan()[0] >= 1
    np.testing.assert_array_equal(lanes.scores(), per_pair.scores())
    np.testing.assert_allclose(lanes.scores(), -7.4945, atol=5e-4)
    np.testing.assert_array_equal(lanes.grads()[1], per_pair.grads()[1])


def square_pairs(length, count, n_letters=4):
    s = (SYMS[:n_letters] * (length // n_letters + 1))[:length]
    return [s] * count, [s[::-1]] * count


PLAN_CASES = [
    # class, gap, mode, grad mode, letters, length, pairs -> (groups, singles)
    ("f32", "affine", "global", "hard", 4, 164, 4, (1, 0)),  # 4 x 165^2 x 12 bytes fits 1.25 MiB
    ("f32", "affine", "global", "hard", 4, 165, 4, (0, 4)),
    ("f64", "linear", "local", "soft", 4, 127, 2, (1, 0)),  # 2 x 128^2 x 16 = 512 KiB
    ("f32", "linear", "local", "soft", 4, 128, 2, (0, 2)),
    ("f64", "affine", "local", "soft", 4, 79, 2, (1, 0)),
    ("f64", "affine", "local", "soft", 4, 80, 2, (0, 2)),
    ("f64", "linear", "global", "hard", 4, 10, 4, (0, 4)),  # 2 lanes: no hard groups
    ("f64", "linear", "global", "none", 4, 10, 4, (0, 4)),
    ("f64", "linear", "global", "soft", 4, 10, 4, (2, 0)),
    ("f32", "linear", "global", "hard", 8, 10, 4, (1, 0)),
    ("f32", "linear", "global", "hard", 9, 10, 4, (0, 4)),
    ("f32", "linear", "global", "soft", 9, 10, 4, (1, 0)),
    ("f64", "linear", "local", "none", 9, 10, 5, (3, 0)),  # W + 1 and more: full groups first
    ("f32", "affine", "local", "hard", 20, 10, 5, (2, 0)),
]


@needs_lanes
@pytest.mark.parametrize("cls, gap, mode, grad_mode, letters, length, count, want", PLAN_CASES)
def test_plan_budgets_and_lane_rules(cls, gap, mode, grad_mode, letters, length, count, want, first_vector_level):
    a, b = square_pairs(length, count, letters)
    p = make_params(np.random.default_rng(0), letters)
    batch = build(cls, gap, mode, grad_mode, [(a, b, p)], traceback="pointers")
    batch.score_and_grad()
    assert batch._lane_plan() == want


@needs_lanes
def test_plan_groups_by_length_and_level(first_vector_level):
    p = make_params(np.random.default_rng(0), 4)
    # B lengths 100 and 129 may share a group (4 x 129 <= 5 x 100 + 16), 130 may not.
    for lengths, want in [((100, 129), (1, 0)), ((100, 130), (2, 0)), ((1, 5), (1, 0)), ((1, 6), (2, 0)),
                          ((0, 7), (1, 1))]:
        b = ["A" * n for n in lengths]
        batch = build("f32", "affine", "global", "hard", [(["AC"] * len(b), b, p)])
        batch.score_and_grad()
        assert batch._lane_plan() == want, lengths
    # Pairs of another level never share a group; the scalar level groups nothing.
    batch = build("f32", "affine", "global", "hard", [(["ACDE"] * 2, ["ACDE"] * 2, p)])
    batch.add_many(["ACDE"] * 2, ["ACDE"] * 2, p, kernel="scalar_fallback")
    batch.score_and_grad()
    assert batch._lane_plan() == (1, 2)


@needs_lanes
def test_plan_follows_the_level_and_hb_cutoff(first_vector_level):
    p = make_params(np.random.default_rng(0), 4)
    a, b = square_pairs(30, 8)
    batch = build("f32", "affine", "global", "hard", [(a, b, p)], traceback="hirschberg")
    batch.score_and_grad()
    assert batch._lane_plan() == (2, 0)
    vk.set_isa_level("scalar_fallback")
    batch.score_and_grad()
    assert batch._lane_plan() == (0, 8)
    vk.set_isa_level(VECTOR_LEVELS[0])
    batch.set_params(make_params(np.random.default_rng(1), 4))
    batch.score_and_grad()
    assert batch._lane_plan() == (2, 0)
    batch.hb_cutoff = 30  # len_a == hb_cutoff stays grouped
    batch.score_and_grad()
    assert batch._lane_plan() == (2, 0)
    batch.hb_cutoff = 29
    batch.score_and_grad()
    assert batch._lane_plan() == (0, 8)
    batch.add_many(["ACD"], ["ACD"], p)  # new pairs: a new plan
    batch.hb_cutoff = 512
    batch.score_and_grad()
    assert batch._lane_plan() == (3, 0)


@pytest.mark.parametrize("cls, gap, mode", [("f32", "affine", "global"), ("f64", "linear", "local")])
@pytest.mark.parametrize("grad_mode, soft_guide", [("none", "eager"), ("soft", "lazy")])
def test_pending_guides_follow_the_params_of_their_pass(cls, gap, mode, grad_mode, soft_guide):
    """A guide left pending is computed under the params of the pass that left it,
    not those of an earlier pass or of a later set_params."""
    rng = np.random.default_rng(5)
    a, b = ragged_pairs(rng, 20, 4, max_len=40)
    p, q, r = (make_params(rng, 4, gaps=g) for g in [(3.0, 1.0, 2.5, 0.5), (0.5, 2.0, 0.5, 2.0), (1.0, 0.1, 1.0, 0.1)])
    guides = []
    for fill in ("striped", "interpair"):
        # The first pass runs pair by pair on both sides and leaves its own params
        # with the pending guides.
        batch = build(cls, gap, mode, grad_mode, [(a, b, p)], "striped", soft_guide=soft_guide)
        batch.score_and_grad()
        batch.set_params(q)
        batch.fill = fill
        batch.score_and_grad()
        batch.set_params(r)
        guides.append([list(batch[i].guide_j) for i in range(len(a))])
    assert guides[0] == guides[1]


def distinct_b_pairs(rng, count, n_letters, lo=1, hi=90):
    """Related pairs whose B lengths all differ, A lengths near them, no empty
    sequence: B is A with a fifth of its letters redrawn, cut or lengthened to its
    length, so that the guides run near the diagonal and close to each other."""
    letters = np.array(list(SYMS[:n_letters]))
    nb = rng.choice(np.arange(lo, hi + 1), size=count, replace=False)
    a, b = [], []
    for n in nb:
        s = rng.choice(letters, size=max(1, int(n) + int(rng.integers(-6, 7))))
        t = s.copy()
        redraw = rng.random(len(t)) < 0.2
        t[redraw] = rng.choice(letters, size=int(redraw.sum()))
        t = np.concatenate([t, rng.choice(letters, size=max(0, int(n) - len(t)))])[: int(n)]
        a.append("".join(s))
        b.append("".join(t))
    return a, b


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("grad_mode", ["hard", "none"])
def test_banded_groups_of_different_b_lengths(cls, mode, grad_mode):
    """banded_grad and align(band=...) group pairs whose B lengths all differ and
    give the per-pair results bit for bit, at one thread and at several."""
    rng = np.random.default_rng(zlib.crc32(f"{cls}{mode}{grad_mode}".encode()))
    a, b = distinct_b_pairs(rng, 21, 4, lo=40, hi=120)
    # Matches pay: the full pass's guides follow the pairs' diagonals.
    full = vk.AlignParams(rng.integers(-4, 1, size=(4, 4)) + 6.0 * np.eye(4), SYMS[:4], 3.0, 1.0, 2.5, 0.5)
    for gaps in [(1.0, 0.5, 2.0, 0.25), (-1.0, 1.0, -2.0, 0.5)]:
        banded = make_params(rng, 4, gaps=gaps)
        bandwidth = int(rng.integers(4, 9))  # bands wide enough that sharing lanes pays
        results, aligned, plans = [], [], []
        for fill, kernel, n_threads in [("striped", "scalar_fallback", 1), ("striped", "auto", 1),
                                        ("interpair", "auto", 1), ("interpair", "auto", 4)]:
            batch = build(cls, "affine", mode, grad_mode, [(a, b, full)], fill, kernel, n_threads)
            batch.score_and_grad(keep_paths=True)
            paths = [batch[i].aligned() for i in range(len(a))]
            batch.set_params(banded)
            total = batch.banded_grad(bandwidth)
            res = readout(batch, grad_mode, False)
            assert bits(total) == bits(serial_sum(res["scores"]))
            results.append(res)
            plans.append(batch._lane_plan())
            # Global paths spell whole sequences and give align() its guides;
            # local problems are banded around the diagonal.
            guides = {}
            if mode == "global":
                guides = {"aligned_a": [g[0] for g in paths], "aligned_b": [g[1] for g in paths]}
            r = batch.align(a, b, banded, band=bandwidth, kernel=kernel, **guides)
            aligned.append((bits(r.scores).tolist(), bits(r.grad.to_dict()["matrix"]).tolist(),
                            bits([r.grad.gap_open_a, r.grad.gap_extend_a, r.grad.gap_open_b,
                                  r.grad.gap_extend_b]).tolist()))
        for res in results[1:]:
            assert_same(res, results[0], False)
        assert all(x == aligned[0] for x in aligned[1:])
        if VECTOR_LEVELS and vk.get_isa_level() != "scalar_fallback":
            groups, singles = plans[2]
            assert groups < len(a) - singles  # pairs of different B lengths share groups


# Pairs that each fit the lane budget alone but whose lengths cross: one group of
# them would hold tables of max A x max B cells per lane.
CROSSED_LENGTHS = """
import resource, sys
import numpy as np
import varkel_ext as vk
rng = np.random.default_rng(1)
def dna(n):
    return "".join(rng.choice(list("ACGT"), size=n))
p = vk.AlignParams(np.eye(4) * 3 - 1, "ACGT", 3.0, 1.0, 3.0, 1.0)
for cls in (vk.SeqPairBatch, vk.SeqPairBatchDouble):
    for m, n, mode, tb in [(4000, 5, "global", "pointers"), (2000, 10, "local", "auto"), (900, 29, "global", "pointers")]:
        runs = {}
        a, b = [dna(m), dna(n)], [dna(n), dna(m)]
        for fill in ("interpair", "striped"):
            batch = cls(1, gap_model="affine", mode=mode, grad_mode="hard", traceback=tb)
            batch.fill = fill
            batch.add_many(a, b, p)
            batch.score_and_grad()
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            total = batch.banded_grad(4)
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            mats, gaps = batch.grads()
            runs[fill] = (total, batch.scores().tobytes(), mats.tobytes(), gaps.tobytes(),
                          [list(batch[i].guide_j) for i in range(2)])
            print(cls.__name__, m, n, fill, grown)
        assert runs["interpair"] == runs["striped"], (cls.__name__, m, n)
"""


def test_crossed_lengths_keep_banded_groups_within_the_lane_budget():
    """Banded lane groups never hold tables past the lane budget: each pair of
    crossed lengths (A long and B short, and the other way round) passes the
    budget alone, and banded_grad under "interpair" grows the process's peak
    memory by no more than a few MiB, with the per-pair results."""
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(vk.__file__)) + os.pathsep +
               os.environ.get("PYTHONPATH", ""))
    out = subprocess.run([sys.executable, "-c", CROSSED_LENGTHS], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 2 * 3 * 2, out.stdout  # classes x lengths x fills
    for line in lines:
        grown_kib = int(line.split()[-1])
        assert grown_kib < 8 * 1024, line
