"""The soft lane pass: two pairs per vector of two doubles.

Oracles: the per-pair scaled pass of the same pair (``_soft_pass``), the same
pair beside a copy of itself, closed forms for one-letter pairs, and whole
batches under fill "striped" and kernel "scalar_fallback".
"""
import itertools
import math
import zlib

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import flat

SYMS = "ACDEFGHIKLMNPQRSTVWY"
GAPS = ["linear", "affine"]
MODES = ["global", "local"]
needs_lanes = pytest.mark.skipif(
    not [lv for lv in vk.available_isa_levels() if lv != "scalar_fallback"], reason="no vector level on this build")
pytestmark = needs_lanes


def params(rng, n, gaps=(3.0, 1.0, 2.5, 0.5)):
    m = rng.normal(-1.0, 1.5, (n, n)) + np.eye(n) * 4.0
    return vk.AlignParams(m, SYMS[:n], *gaps)


def codes(rng, n_letters, length):
    return [int(x) for x in rng.integers(0, n_letters, size=length)]


def text(c):
    return "".join(SYMS[x] for x in c)


def lanes(a, b, p, gap, mode, temperature=1.0, cols=0, posterior=True):
    out = vk._soft_lanes(a, b, p, gap == "affine", mode == "local", temperature, cols, posterior)
    assert out["weights_usable"]
    return out["lanes"]


def per_pair(a, b, p, gap, mode, temperature=1.0, impl="scaled"):
    return vk._soft_pass(text(a), text(b), p, gap, mode, soft_impl=impl, temperature=temperature)


def assert_lane_matches_pair(lane, ref, temperature, m, rel=1e-12):
    assert lane["ok"] == 1
    assert lane["log_z"] * temperature == pytest.approx(ref["score"], rel=rel, abs=rel)
    want = flat(ref["grad"])
    got = np.concatenate([lane["grad"], lane["gaps"]])
    np.testing.assert_allclose(got, want, rtol=rel, atol=rel * max(1.0, np.abs(want).max()))
    assert lane["posterior"][: m + 1] == ref["posterior"]


def same_lane(x, y, m):
    """Bit-equal results of one pair in two runs (posterior rows 0..m)."""
    assert x["ok"] == y["ok"]
    assert np.array_equal(np.float64([x["log_z"], *x["grad"], *x["gaps"]]).view(np.int64),
                          np.float64([y["log_z"], *y["grad"], *y["gaps"]]).view(np.int64))
    assert x["posterior"][: m + 1] == y["posterior"][: m + 1]


@pytest.mark.parametrize("gap, mode", list(itertools.product(GAPS, MODES)))
@pytest.mark.parametrize("n_letters, temperature", [(4, 1.0), (4, 0.3), (12, 1.7), (2, 0.05)])
def test_two_copies_of_a_pair_equal_each_other_and_the_per_pair_pass(gap, mode, n_letters, temperature):
    rng = np.random.default_rng(n_letters * 100 + int(temperature * 10))
    p = params(rng, n_letters)
    for m, n in [(1, 1), (7, 3), (25, 31), (60, 57)]:
        a, b = codes(rng, n_letters, m), codes(rng, n_letters, n)
        got = lanes([a, a], [b, b], p, gap, mode, temperature)
        same_lane(got[0], got[1], m)
        assert_lane_matches_pair(got[0], per_pair(a, b, p, gap, mode, temperature), temperature, m)
        # The spare lane of a one-pair call repeats the pair.
        same_lane(lanes([a], [b], p, gap, mode, temperature)[0], got[0], m)


@pytest.mark.parametrize("gap, mode", list(itertools.product(GAPS, MODES)))
@pytest.mark.parametrize("n_letters", [4, 11])
def test_each_lane_gets_what_it_gets_beside_a_copy_of_itself(gap, mode, n_letters):
    """A lengths 3 and 40 (rows past the short A), then B lengths 10 and 14 in a
    group of 14 columns (cells past the short B)."""
    rng = np.random.default_rng(5 + n_letters)
    p = params(rng, n_letters)
    a3, a40 = codes(rng, n_letters, 3), codes(rng, n_letters, 40)
    b10, b14 = codes(rng, n_letters, 10), codes(rng, n_letters, 14)
    cases = [([a3, a40], [b14, codes(rng, n_letters, 14)]),  # equal B lengths, different A
             ([a40, a3], [b10, b14]),                           # ragged
             ([a3, a40], [b14, b10])]
    for a, b in cases:
        both = lanes(a, b, p, gap, mode, cols=14)
        for lane in range(2):
            alone = lanes([a[lane]] * 2, [b[lane]] * 2, p, gap, mode)
            same_lane(both[lane], alone[0], len(a[lane]))
            assert_lane_matches_pair(both[lane], per_pair(a[lane], b[lane], p, gap, mode), 1.0, len(a[lane]))


@pytest.mark.parametrize("gap, mode", list(itertools.product(GAPS, MODES)))
def test_a_lane_whose_weights_overflow_fails_alone(gap, mode):
    """Letter C pairs with itself at exp(709): its rows overflow before they can be
    rescaled; the other lane, on letters A and D only, is unaffected."""
    m = np.full((4, 4), -1.0) + np.eye(4) * 3.0
    m[1, 1] = 709.0
    p = vk.AlignParams(m, SYMS[:4], 0.1, 0.1, 0.1, 0.1)
    hot = [1] * 12
    cool_a, cool_b = [0, 2, 0, 0, 2, 2, 0, 2], [2, 0, 0, 2, 0, 2, 2]
    with pytest.raises(ValueError, match="dynamic range"):
        per_pair(hot, hot, p, gap, mode)
    for order in (0, 1):
        a, b = [hot, cool_a], [hot, cool_b]
        if order:
            a, b = a[::-1], b[::-1]
        got = lanes(a, b, p, gap, mode)
        assert got[order]["ok"] == 0
        assert_lane_matches_pair(got[1 - order], per_pair(cool_a, cool_b, p, gap, mode), 1.0, len(cool_a))


def one_letter_closed_form(gap, mode, w, ga, gb, goa, gob):
    """Z, the substitution count and (open_a, ext_a, open_b, ext_b) of a 1 x 1 pair."""
    if gap == "linear":
        if mode == "global":
            z = w + 2 * ga * gb
            return z, w / z, (0.0, -2 * ga * gb / z, 0.0, -2 * ga * gb / z)
        z = 4 + w + ga + gb
        return z, w / z, (0.0, -ga / z, 0.0, -gb / z)
    if mode == "global":
        z = w + 2 * goa * gob
        g = -2 * goa * gob / z
        return z, w / z, (g, g, g, g)
    z = 4 + w + goa + gob
    return z, w / z, (-goa / z, -goa / z, -gob / z, -gob / z)


@pytest.mark.parametrize("gap, mode", list(itertools.product(GAPS, MODES)))
@pytest.mark.parametrize("temperature", [1.0, 0.6])
def test_one_letter_pairs_follow_the_closed_forms(gap, mode, temperature):
    s = np.array([[2.0, -1.5], [-0.5, 1.0]])
    oa, ea, ob, eb = 1.5, 0.7, 0.9, 0.4
    p = vk.AlignParams(s, "AB", oa, ea, ob, eb)
    got = lanes([[0], [1]], [[1], [1]], p, gap, mode, temperature)
    for lane, (x, y) in zip(got, [(0, 1), (1, 1)]):
        w = math.exp(s[x, y] / temperature)
        z, count, gaps = one_letter_closed_form(gap, mode, w, math.exp(-ea / temperature), math.exp(-eb / temperature),
                                                math.exp(-(oa + ea) / temperature), math.exp(-(ob + eb) / temperature))
        assert lane["ok"] == 1
        assert lane["log_z"] == pytest.approx(math.log(z), rel=1e-14)
        want = np.zeros(4)
        want[2 * x + y] = count
        np.testing.assert_allclose(lane["grad"], want, rtol=1e-14, atol=1e-16)
        np.testing.assert_allclose(lane["gaps"], gaps, rtol=1e-14, atol=1e-16)
        if gap == "linear":
            assert [math.copysign(1.0, g) for g in (lane["gaps"][0], lane["gaps"][2])] == [1.0, 1.0]


# A global linear pair whose count products underflow under huge row factors: the
# bound of those products refuses it per pair, and the lanes, which share that
# accounting, refuse it too; every road then ends at the log-space result.
# (Found by a search over random pairs and temperatures.)
LOSS_PAIR = ("CCGGATATTAGTAATGTACTCCAAATCATCCCG", "CCC")
LOSS_TEMPERATURE = 0.05190387046833238


def loss_case():
    m = [[4.624609251939135, -0.003490976659381604, -2.878425215179465, 2.4656627835267493],
         [1.1246683334610337, 5.100845485249672, -0.1923527237112375, -0.7909373881296273],
         [-2.4937754341055336, 1.9338603589076098, 4.828408709842946, -0.6758843680352277],
         [-1.2183564427651519, 0.27446728845800095, -0.13932318058482027, 7.576389052223734]]
    return vk.AlignParams(np.array(m), "ACGT", 0.0, 4.844180018205175, 0.0, 1.9918493828351567)


def test_lanes_and_per_pair_bound_the_count_products_alike():
    p = loss_case()
    temperature = LOSS_TEMPERATURE
    with pytest.raises(ValueError, match="dynamic range"):
        vk._soft_pass(*LOSS_PAIR, p, "linear", "global", soft_impl="scaled", temperature=temperature)
    fallback = vk._soft_pass(*LOSS_PAIR, p, "linear", "global", soft_impl="scaled_or_log", temperature=temperature)
    assert not fallback["scaled_used"]
    a, b = (["ACGT".index(c) for c in s] for s in LOSS_PAIR)
    assert lanes([a], [b], p, "linear", "global", temperature)[0]["ok"] == 0
    for cls in CLASSES:
        for fill in ("interpair", "striped"):
            batch = soft_batch(cls, "linear", "global", [LOSS_PAIR[0]], [LOSS_PAIR[1]], p, fill,
                               soft_impl="scaled_or_log", soft_temperature=temperature)
            scores, mats, gaps, _ = run(batch)
            assert scores[0] == pytest.approx(fallback["score"], rel=1e-12)
            np.testing.assert_allclose(np.concatenate([np.ravel(mats[0]), gaps[0]]), flat(fallback["grad"]),
                                       rtol=1e-9, atol=1e-12)
            batch = soft_batch(cls, "linear", "global", [LOSS_PAIR[0]], [LOSS_PAIR[1]], p, fill,
                               soft_impl="scaled", soft_temperature=temperature)
            assert "dynamic range" in run(batch)


@pytest.mark.parametrize("bad", [
    dict(a=[[0, 1], [1]], b=[[1]]),             # counts differ
    dict(a=[[0], [1], [0]], b=[[1], [1], [0]]),  # more pairs than lanes
    dict(a=[[]], b=[[1]]),                      # empty A
    dict(a=[[0]], b=[[]]),                      # empty B
    dict(a=[[0, 4]], b=[[1]]),                  # not a letter
    dict(a=[[0]], b=[[1, 1]], cols=1),          # cols short of a B
    dict(a=[[0]], b=[[1]], temperature=0.0),
])
def test_hook_arguments_are_checked(bad):
    p = vk.AlignParams(np.eye(4), "ACGT", 1.0, 1.0, 1.0, 1.0)
    args = dict(cols=0, temperature=1.0) | bad
    with pytest.raises(ValueError):
        vk._soft_lanes(args["a"], args["b"], p, True, False, args["temperature"], args["cols"], True)
    if "cols" in bad:
        return
    with pytest.raises(ValueError):
        vk._inter_kernel_check("soft", False, True, False, args["a"], args["b"], p, 0, args["temperature"])


CLASSES = {"f32": vk.SeqPairBatch, "f64": vk.SeqPairBatchDouble}


def soft_batch(cls, gap, mode, a, b, p, fill, kernel="auto", **settings):
    batch = CLASSES[cls](1, gap_model=gap, mode=mode, grad_mode="soft")
    batch.fill = fill
    for k, v in settings.items():
        setattr(batch, k, v)
    batch.add_many(a, b, p, kernel=kernel)
    return batch


def run(batch):
    try:
        batch.score_and_grad()
    except ValueError as e:
        return str(e)
    mats, gaps = batch.grads()
    return batch.scores(), mats, gaps, [list(batch[i].guide_j) for i in range(len(batch))]


@pytest.mark.parametrize("cls, gap, mode", list(itertools.product(CLASSES, GAPS, MODES)))
@pytest.mark.parametrize("impl, guide", [("scaled", "eager"), ("scaled_or_log", "posterior"), ("scaled", "lazy")])
def test_random_batches_match_the_per_pair_roads(cls, gap, mode, impl, guide):
    rng = np.random.default_rng(zlib.crc32(f"{cls} {gap} {mode} {impl}".encode()))
    n_letters = int(rng.choice([3, 4, 10]))
    letters = np.array(list(SYMS[:n_letters]))
    a, b = [], []
    for _ in range(40):
        la = int(rng.integers(1, 70))
        a.append("".join(rng.choice(letters, size=la)))
        b.append("".join(rng.choice(letters, size=max(1, la + int(rng.integers(-9, 10))))))
    p = params(rng, n_letters)
    for temperature in (1.0, 0.02):  # at 0.02 some pairs leave the scaled range
        kw = dict(soft_impl=impl, soft_guide=guide, soft_temperature=temperature)
        lane = run(soft_batch(cls, gap, mode, a, b, p, "interpair", **kw))
        striped = run(soft_batch(cls, gap, mode, a, b, p, "striped", **kw))
        scalar = run(soft_batch(cls, gap, mode, a, b, p, "striped", "scalar_fallback", **kw))
        # "scaled" refuses the batches at 0.02; every other run holds.
        refused = impl == "scaled" and temperature < 1.0
        for other in (striped, scalar):
            assert isinstance(lane, str) == isinstance(other, str) == refused, (lane, other)
            if refused:
                # Which pair is reported first follows the task order.
                assert "dynamic range does not fit" in lane
                assert lane.split("(lengths")[0] == other.split("(lengths")[0]
                continue
            for got, want in zip(lane[:3], other[:3]):
                np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)
            if guide != "posterior":
                assert lane[3] == other[3]
        if temperature == 1.0:
            batch = soft_batch(cls, gap, mode, a, b, p, "interpair", **kw)
            batch.score_and_grad()
            assert batch._lane_plan()[0] >= 10
