"""Soft alignment: soft score T*log Z(params/T), its expected-count gradient and the
posterior guide, through the free soft-gradient functions and a batch's posterior
guide; the internal _soft_pass diagnostic shows what neither exposes (which pass
produced a result, raw and banded posterior columns)."""
import itertools
import math
import random
import zlib

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import PROBLEM_TYPES, SCORE_FUNCS, SOFT_FUNCS
from soft_oracle import (band_cells, diagonal_guide, grad_vector, params_vector, path_features, posterior_columns,
                         soft_oracle)

KINDS = PROBLEM_TYPES
RANGE_MESSAGE = (
    "varkel: soft path: this pair's dynamic range does not fit the scaled probability-space forward-backward "
    "(lengths {m} x {n}; mass lost to underflow could move the result by more than 2^-45, or a step score "
    "exceeds ~709 so exp() overflows \u2014 typically a very low temperature or extreme scores). Use "
    'soft_impl="scaled_or_log" (falls back per pair) or "log".'
)


def soft_fn(kind, double=True):
    return getattr(vk, SOFT_FUNCS[kind] + ("_double" if double else ""))


# An asymmetric matrix and four distinct gap costs, so that a transposed matrix
# or swapped gap sides cannot pass.
ABC_MATRIX = np.array([[2.0, -1.0, -0.5], [-1.5, 1.5, -2.0], [0.25, -0.75, 1.0]])
ABC_GAPS = (1.5, 0.75, 2.25, 0.5)  # open_a, extend_a, open_b, extend_b


@pytest.fixture(scope="module")
def abc_params():
    return vk.AlignParams(ABC_MATRIX, "ABC", *ABC_GAPS)


def oracle(a, b, kind, temperature, band=None, guide=None):
    gap, mode = kind
    codes = {c: k for k, c in enumerate("ABC")}
    ac = tuple(codes[c] for c in a)
    bc = tuple(codes[c] for c in b)
    cells = None
    if band is not None:
        g = guide if guide is not None else diagonal_guide(len(a), len(b))
        cells = band_cells(len(a), len(b), band, g, mode == "local")
    feats = path_features(ac, bc, 3, gap == "affine", mode == "local", cells)
    oa, ea, ob, eb = ABC_GAPS
    if gap == "linear":
        oa = ob = 0.0
    return soft_oracle(feats, params_vector(ABC_MATRIX, oa, ea, ob, eb), temperature)


def assert_soft_close(score, grad, want_score, want_grad, rel=1e-12):
    assert score == pytest.approx(want_score, rel=rel, abs=rel)
    np.testing.assert_allclose(grad_vector(grad), want_grad, rtol=rel, atol=rel * max(1.0, np.abs(want_grad).max()))


TINY_PAIRS = [("", ""), ("A", ""), ("", "BC"), ("AB", "BA"), ("ABC", "CB"), ("CAB", "ACB"), ("BB", "BBB")]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("impl", ["scaled", "log"])
@pytest.mark.parametrize("double", [False, True])
def test_full_table_matches_brute_force(abc_params, kind, impl, double):
    f = soft_fn(kind, double)
    for a, b in TINY_PAIRS:
        for temperature in (1.0, 0.37, 2.5):
            score, grad = f(a, b, abc_params, soft_impl=impl, temperature=temperature)
            want_score, want_grad = oracle(a, b, kind, temperature)
            assert_soft_close(score, grad, want_score, want_grad)


BANDED_CASES = [  # (a, b, band, aligned_a, aligned_b)
    ("ABCA", "BCAB", 1, "", ""),
    ("ABCAB", "BCA", 1, "", ""),
    ("ABC", "ABCBA", 2, "", ""),
    ("ACB", "ABCB", 0, "A-CB", "ABCB"),
    ("CABB", "AB", 1, "CABB", "-A-B"),
    ("BBA", "ABAC", 1, "--BBA", "ABAC-"),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("impl", ["scaled", "log"])
def test_banded_matches_brute_force_over_the_band(abc_params, kind, impl):
    for double in (False, True):
        f = soft_fn(kind, double)
        for a, b, band, aa, ab in BANDED_CASES:
            guide = vk.guide_j_from_aligned(aa, ab) if aa else None
            for temperature in (1.0, 0.6):
                score, grad = f(a, b, abc_params, band, aa, ab, soft_impl=impl, temperature=temperature)
                want_score, want_grad = oracle(a, b, kind, temperature, band=band, guide=guide)
                assert_soft_close(score, grad, want_score, want_grad)


def random_pair(rng, m, n, symbols="ACGT", mutate=0.3):
    a = "".join(rng.choice(symbols) for _ in range(m))
    b = list(a[:n]) + [rng.choice(symbols) for _ in range(max(0, n - m))]
    for k in range(len(b)):
        if rng.random() < mutate:
            b[k] = rng.choice(symbols)
    return a, "".join(b)


@pytest.fixture(scope="module")
def dna_soft_params():
    m = np.array([[2.0, -1.0, -0.5, -1.25], [-1.0, 1.75, -1.5, -0.5], [-0.75, -1.5, 2.25, -1.0], [-1.0, -0.25, -1.0, 1.5]])
    return vk.AlignParams(m, "ACGT", 2.0, 0.75, 1.5, 1.0)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("temperature", [1.0, 0.6])
@pytest.mark.parametrize("impl", ["scaled", "log"])
def test_gradient_matches_central_differences(dna_soft_params, kind, temperature, impl):
    gap, _ = kind
    f = soft_fn(kind)
    a, b = random_pair(random.Random(7), 14, 11)
    _, grad = f(a, b, dna_soft_params, soft_impl=impl, temperature=temperature)
    g = grad_vector(grad)
    d = dna_soft_params.to_dict()
    base = params_vector(d["matrix"], d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"])
    h = 1e-5

    def score_at(theta):
        p = vk.AlignParams(theta[:16].reshape(4, 4), "ACGT", *theta[16:])
        return f(a, b, p, soft_impl=impl, temperature=temperature)[0]

    fd = np.empty_like(base)
    for k in range(len(base)):
        up, down = base.copy(), base.copy()
        up[k] += h
        down[k] -= h
        fd[k] = (score_at(up) - score_at(down)) / (2 * h)
    np.testing.assert_allclose(g, fd, rtol=1e-6, atol=1e-7)
    if gap == "linear":
        assert g[16] == 0.0 and g[18] == 0.0  # no opening cost under linear gaps


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("banding", ["full", "band", "guide"])
def test_scaled_and_log_agree_and_precisions_give_the_same_bits(dna_soft_params, kind, banding):
    rng = random.Random(zlib.crc32(f"{kind}{banding}".encode()))
    for m, n in [(37, 41), (60, 23), (1, 30), (0, 5)]:
        a, b = random_pair(rng, m, n)
        args = (a, b, dna_soft_params)
        if banding == "band":
            args += (4,)
        elif banding == "guide" and m > 0:
            # a guide from a (not necessarily optimal) gapped copy of the pair
            k = min(m, n)
            args += (3, a + "-" * (n - k), b[:k] + "-" * (m - k) + b[k:])
        for temperature in (1.0, 0.35, 3.0):
            results = {}
            for impl in ("scaled", "log"):
                for double in (False, True):
                    results[impl, double] = soft_fn(kind, double)(*args, soft_impl=impl, temperature=temperature)
            for impl in ("scaled", "log"):
                s32, g32 = results[impl, False]
                s64, g64 = results[impl, True]
                assert s32 == s64
                assert np.array_equal(grad_vector(g32), grad_vector(g64))
            s_sc, g_sc = results["scaled", True]
            s_log, g_log = results["log", True]
            assert s_sc == pytest.approx(s_log, rel=1e-12)
            gs, gl = grad_vector(g_sc), grad_vector(g_log)
            np.testing.assert_allclose(gs, gl, rtol=1e-12, atol=1e-12 * max(1.0, np.abs(gl).max()))


@pytest.mark.parametrize("kind", [k for k in KINDS if k[1] == "global"])
def test_global_counts_consume_every_letter(dna_soft_params, kind):
    a, b = random_pair(random.Random(3), 25, 31)
    for impl in ("scaled", "log"):
        _, grad = soft_fn(kind)(a, b, dna_soft_params, soft_impl=impl)
        g = grad_vector(grad)
        subst = g[:16].reshape(4, 4)
        assert subst.sum() - g[19] == pytest.approx(len(a), rel=1e-12)  # diagonal + vertical steps
        assert subst.sum() - g[17] == pytest.approx(len(b), rel=1e-12)  # diagonal + horizontal steps


@pytest.mark.parametrize("kind", KINDS)
def test_soft_score_approaches_hard_score_from_above(abc_params, kind):
    gap, mode = kind
    for a, b in [("ABC", "CB"), ("CAB", "ACB"), ("BBA", "ABB")]:
        codes = {c: k for k, c in enumerate("ABC")}
        feats = path_features(tuple(codes[c] for c in a), tuple(codes[c] for c in b), 3, gap == "affine",
                              mode == "local", None)
        oa, ea, ob, eb = ABC_GAPS
        if gap == "linear":
            oa = ob = 0.0
        scores = feats @ params_vector(ABC_MATRIX, oa, ea, ob, eb)
        hard = scores.max()
        excess = []
        for temperature in (1.0, 0.3, 0.1, 0.03, 0.01, 0.001, 1e-4):
            soft, _ = soft_fn(kind)(a, b, abc_params, soft_impl="scaled_or_log", temperature=temperature)
            assert soft >= hard - 1e-14 * abs(hard)  # from above, up to the rounding of the last step
            assert soft - hard <= temperature * math.log(len(scores)) * (1 + 1e-9)
            excess.append(soft - hard)
        assert all(later <= earlier + 1e-14 * abs(hard) for earlier, later in zip(excess, excess[1:]))
        assert excess[-1] < 1e-3


def test_long_pair_succeeds_through_rescaling_and_matches_log_space():
    m = np.where(np.eye(4, dtype=bool), 5.0, -4.0)
    params = vk.AlignParams(m, "ACGT", 0.0, 3.0, 0.0, 3.0)
    a, b = random_pair(random.Random(11), 2000, 1900, mutate=0.1)
    scaled = vk._soft_pass(a, b, params, "linear", "global", soft_impl="scaled")
    log = vk._soft_pass(a, b, params, "linear", "global", soft_impl="log")
    assert scaled["scaled_used"] and not log["scaled_used"]
    assert scaled["score"] > 5000  # exp(score) is far beyond the double range
    assert scaled["score"] == pytest.approx(log["score"], rel=1e-12)
    gs, gl = grad_vector(scaled["grad"]), grad_vector(log["grad"])
    np.testing.assert_allclose(gs, gl, rtol=1e-9, atol=1e-9)
    assert scaled["posterior"] == log["posterior"]


def test_long_affine_local_band_matches_log_space():
    m = np.where(np.eye(4, dtype=bool), 4.0, -3.0)
    params = vk.AlignParams(m, "ACGT", 3.0, 1.0, 2.5, 0.75)
    a, b = random_pair(random.Random(5), 1000, 950, mutate=0.15)
    for band in (0, 40):
        # "scaled" never falls back: a result means the scaled pass held the pair.
        scaled = vk.sw_affine_soft_grad_double(a, b, params, band, soft_impl="scaled", temperature=0.8)
        log = vk.sw_affine_soft_grad_double(a, b, params, band, soft_impl="log", temperature=0.8)
        assert scaled[0] == pytest.approx(log[0], rel=1e-12)
        np.testing.assert_allclose(grad_vector(scaled[1]), grad_vector(log[1]), rtol=1e-9, atol=1e-9)


# ---- range failures ----

def two_letter_params(match, mismatch, oa, ea, ob, eb):
    return vk.AlignParams(np.where(np.eye(2, dtype=bool), match, mismatch), "AB", oa, ea, ob, eb)


def test_underflowing_gap_weight_is_a_range_failure():
    # exp(-6.25 / 0.008) underflows: a scaled pass that dropped the gap paths would
    # report the all-mismatch score -10.0.
    params = two_letter_params(5.0, -5.0, 0.0, 6.25, 0.0, 6.25)
    for double in (False, True):
        f = soft_fn(("linear", "global"), double)
        with pytest.raises(ValueError) as e:
            f("AB", "BA", params, temperature=0.008)
        assert str(e.value) == RANGE_MESSAGE.format(m=2, n=2)
        for impl in ("scaled_or_log", "log"):
            score, grad = f("AB", "BA", params, soft_impl=impl, temperature=0.008)
            assert score == pytest.approx(-7.5 + 0.008 * math.log(2), rel=1e-12)
            assert grad.gap_extend_a == pytest.approx(-1.0) and grad.gap_extend_b == pytest.approx(-1.0)
    # Here the pass without the gap paths stays in range and would report 7.0.
    params = two_letter_params(5.0, -4.0, 0.0, 6.25, 0.0, 6.25)
    for kind in KINDS[0], KINDS[2]:
        with pytest.raises(ValueError) as e:
            soft_fn(kind)("AAAAB", "BAAAA", params, temperature=0.008)
        assert str(e.value) == RANGE_MESSAGE.format(m=5, n=5)
        score, _ = soft_fn(kind)("AAAAB", "BAAAA", params, soft_impl="scaled_or_log", temperature=0.008)
        assert score == pytest.approx(7.5, rel=1e-12)


@pytest.mark.parametrize("kind", [KINDS[0], KINDS[2]])
def test_a_scale_past_the_row_exponent_range_is_a_range_failure(kind):
    # Each row multiplies Z by about 2^511, so over 4.3 million rows the power-of-two
    # exponent of the rows passes 2^31: the pass must fail rather than wrap it.
    params = two_letter_params(1.0, -1.0, 0.0, 1.0, 0.0, -354.0)
    m = 4_300_000
    with pytest.raises(ValueError) as e:
        soft_fn(kind)("A" * m, "A", params)
    assert str(e.value) == RANGE_MESSAGE.format(m=m, n=1)


@pytest.mark.parametrize(
    "params, temperature, kinds",
    [
        (two_letter_params(1.0, -1.0, 0.0, 1.0, 0.0, 1.0), 0.001, KINDS),  # exp(1000) overflows
        (two_letter_params(-800.0, -1.0, 0.0, 1.0, 0.0, 1.0), 1.0, KINDS),  # exp(-800) underflows
        (two_letter_params(1.0, -1.0, -720.0, 1.0, 0.0, 1.0), 1.0, KINDS[2:]),  # affine open weight overflows
        (two_letter_params(1.0, -1.0, 0.0, 1.0, 0.0, -710.0), 1.0, KINDS),  # extend weight overflows
        (two_letter_params(1.0, float("nan"), 0.0, 1.0, 0.0, 1.0), 1.0, KINDS),
    ],
)
def test_weights_out_of_range_raise_under_scaled_only(params, temperature, kinds):
    for kind in kinds:
        f = soft_fn(kind)
        with pytest.raises(ValueError) as e:
            f("ABA", "BBAAB", params, temperature=temperature)
        assert str(e.value) == RANGE_MESSAGE.format(m=3, n=5)
        # The scaled pass cannot hold the pair, so "scaled_or_log" gives the
        # log-space result bit for bit.
        fallback = f("ABA", "BBAAB", params, soft_impl="scaled_or_log", temperature=temperature)
        log = f("ABA", "BBAAB", params, soft_impl="log", temperature=temperature)
        np.testing.assert_array_equal([fallback[0], *grad_vector(fallback[1])], [log[0], *grad_vector(log[1])])


def test_linear_ignores_an_overflowing_open_cost():
    params = two_letter_params(1.0, -1.0, -1000.0, 1.0, -1000.0, 1.0)
    for kind in KINDS[:2]:
        _, grad = soft_fn(kind)("ABA", "BBAAB", params)  # "scaled": a result means the scaled pass held it
        assert grad.gap_open_a == 0.0 and grad.gap_open_b == 0.0


def test_infinite_costs_are_exact_zero_weights(abc_params):
    # A forbidden substitution (-inf) and an impossible gap side (+inf) are exact
    # zeros, not underflow.
    matrix = ABC_MATRIX.copy()
    matrix[0, 1] = -math.inf
    params = vk.AlignParams(matrix, "ABC", 1.5, math.inf, 2.25, 0.5)
    for kind in KINDS:
        s_sc, g_sc = soft_fn(kind)("BAAB", "BAB", params)
        s_log, g_log = soft_fn(kind)("BAAB", "BAB", params, soft_impl="log")
        assert s_sc == pytest.approx(s_log, rel=1e-12)
        assert g_sc.gap_extend_a == 0.0 and g_sc.to_dict()["matrix"][0, 1] == 0.0
        np.testing.assert_allclose(grad_vector(g_sc), grad_vector(g_log), rtol=1e-12, atol=1e-12)


# Pairs whose scaled pass once came back "ok" with a wrong or NaN result: NaN
# counts from an overflowing diagonal product, counts lost to underflowing
# products under a huge scale, a local start mass on column 0 outside the band,
# and a local start mass lost while its row collapsed by a factor 2^960. The
# last field says whether the scaled pass holds the pair (and must then agree
# with log space) or refuses it.
HARD_RANGE_CASES = [
    (("affine", "local"), 0, 1.0, "AB", "AAAABBBAABBBBABAAAAAAAAAB",
     [[413.9288676730697, 356.6740361123732], [261.4751997665787, 302.96872430685573]],
     [190.96706833038905, 195.47378179282373, -232.48034083777623, -142.95594227641485], False),
    (("linear", "local"), 0, 1.0, "AABBBBBAABBBBBBAA", "AABABBBAABBBBBAABAAAAABBAAA",
     [[-466.67191151064014, 400.59947831834086], [397.55564851955194, -38.95753337427686]],
     [564.074839040366, 276.7887994940321, -181.76064751785628, -238.57641246820737], True),
    (("affine", "global"), 0, 0.3, "AABBABBABAAAABAAAABB", "BBB",
     [[-37.55439818254881, -48.09139483709636], [-48.63318352580419, -37.21971508548886]],
     [-20.610235151654475, 1.137886966518355, -13.61748768453827, 13.31845002480162], False),
    (("linear", "local"), 2, 3.0, "BAAAAABBAAAA", "BAAA",
     [[622.4889443784364, 524.1913236266018], [228.0205112382041, -907.8359694382585]],
     [261.87400521736913, 571.1924709228142, 449.5025574805527, 461.83241939659024], False),
    (("affine", "local"), 0, 0.3, "ABBBABBAB", "BAA",
     [[73.18506934219238, 121.00934095563366], [126.91460566672038, -142.62849918495505]],
     [43.74865588711043, 87.20018771903227, 116.47703430930338, 83.18429581693317], False),
]


@pytest.mark.parametrize("kind, band, temperature, a, b, matrix, gaps, scaled_holds", HARD_RANGE_CASES)
def test_scaled_pass_never_passes_a_wrong_result(kind, band, temperature, a, b, matrix, gaps, scaled_holds):
    params = vk.AlignParams(np.array(matrix), "AB", *gaps)
    f = soft_fn(kind)
    log = f(a, b, params, band, soft_impl="log", temperature=temperature)
    if scaled_holds:
        scaled = f(a, b, params, band, temperature=temperature)
        assert scaled[0] == pytest.approx(log[0], rel=1e-12)
        np.testing.assert_allclose(grad_vector(scaled[1]), grad_vector(log[1]), rtol=1e-9, atol=1e-9)
    else:
        with pytest.raises(ValueError) as e:
            f(a, b, params, band, temperature=temperature)
        assert str(e.value) == RANGE_MESSAGE.format(m=len(a), n=len(b))
    fallback = f(a, b, params, band, soft_impl="scaled_or_log", temperature=temperature)
    assert fallback[0] == pytest.approx(log[0], rel=1e-12)
    g = grad_vector(fallback[1])
    assert np.all(np.isfinite(g))
    np.testing.assert_allclose(g, grad_vector(log[1]), rtol=1e-9, atol=1e-9)
    if len(a) * len(b) <= 80:  # the log path itself against every path
        codes = {"A": 0, "B": 1}
        cells = band_cells(len(a), len(b), band, diagonal_guide(len(a), len(b)), kind[1] == "local") if band else None
        feats = path_features(tuple(codes[c] for c in a), tuple(codes[c] for c in b), 2, kind[0] == "affine",
                              kind[1] == "local", cells)
        oa, ea, ob, eb = gaps
        if kind[0] == "linear":
            oa = ob = 0.0
        want_score, want_grad = soft_oracle(feats, params_vector(matrix, oa, ea, ob, eb), temperature)
        assert log[0] == pytest.approx(want_score, rel=1e-12)
        np.testing.assert_allclose(g, want_grad, rtol=1e-9, atol=1e-9)


# A best path that opens and closes with long gap runs at a low temperature: the
# forward pass drops its start (a gap run along row 0, or, behind a shared
# prefix, along an inner row) and the backward pass its end (a vertical run).
# Both passes then agree on a wrong partition function unless the bound sees the
# dropped path. Per pair and in lanes the scaled pass refuses every such pair;
# the log-space score never falls below the best-path score.
DROP_MATRIX = [[8.64134822, 0.41598212, 0.48061027, -1.72478477],
               [-1.32630648, 8.23979856, -0.99539844, -1.29116425],
               [-0.59176307, -1.67960978, 8.43129756, -0.41569517],
               [-1.39385895, -0.38101908, -1.03719168, 7.17193161]]
DROP_GAPS = (5.356292138978445, 10.567210742047529, 1.9825256714876263, 10.428490065430355)
DROP_T = 0.050138841085356725
DROP_CORE = "ACEDADCACECAEAADACACEDCCAADCACACA"


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("prefix, suffix", [("", ""), ("", "CAD"), ("C", "E"), ("CADEAACD", ""), ("CADEAACD", "CAD")])
def test_a_path_dropped_by_both_passes_is_never_a_success(kind, prefix, suffix):
    params = vk.AlignParams(np.array(DROP_MATRIX), "ACDE", *DROP_GAPS)
    a = prefix + DROP_CORE + suffix
    b = prefix + "ECDCCC" + DROP_CORE[:28] + suffix
    f = soft_fn(kind)
    log = f(a, b, params, soft_impl="log", temperature=DROP_T)
    viterbi = getattr(vk, SCORE_FUNCS[kind] + "_double")(a, b, params)
    assert log[0] >= viterbi - 1e-9 * abs(viterbi)
    with pytest.raises(ValueError) as e:
        f(a, b, params, temperature=DROP_T)
    assert str(e.value) == RANGE_MESSAGE.format(m=len(a), n=len(b))
    fallback = f(a, b, params, soft_impl="scaled_or_log", temperature=DROP_T)
    assert_soft_close(fallback[0], fallback[1], log[0], grad_vector(log[1]), rel=1e-9)
    if [lv for lv in vk.available_isa_levels() if lv != "scalar_fallback"]:
        code = {c: k for k, c in enumerate("ACDE")}
        out = vk._soft_lanes([[code[c] for c in a]], [[code[c] for c in b]], params, kind[0] == "affine",
                             kind[1] == "local", DROP_T, 0, False)
        # The weights fit: the lane kernel itself refuses the pair.
        assert out["weights_usable"] and out["lanes"][0]["ok"] == 0


def test_extreme_parameters_never_return_non_finite_results():
    # Strong scores, negative gap costs and low temperatures: the scaled pass either
    # reports a range failure or agrees with log space; it never passes NaN on.
    rng = random.Random(2024)
    failures = 0
    for trial in range(60):
        scale = rng.choice([50.0, 200.0, 600.0])
        m = np.array([[rng.uniform(-scale, scale) for _ in range(2)] for _ in range(2)])
        gaps = [rng.uniform(-scale / 2, scale) for _ in range(4)]
        params = vk.AlignParams(m, "AB", *gaps)
        temperature = rng.choice([1.0, 0.3, 3.0])
        kind = KINDS[trial % 4]
        a = "".join(rng.choice("AB") for _ in range(rng.randint(1, 30)))
        b = "".join(rng.choice("AB") for _ in range(rng.randint(1, 30)))
        log = soft_fn(kind)(a, b, params, soft_impl="log", temperature=temperature)
        try:
            s, g = soft_fn(kind)(a, b, params, temperature=temperature)
        except ValueError as e:
            assert str(e) == RANGE_MESSAGE.format(m=len(a), n=len(b))
            failures += 1
            continue
        gv = grad_vector(g)
        assert np.isfinite(s) and np.all(np.isfinite(gv))
        assert s == pytest.approx(log[0], rel=1e-9)
        np.testing.assert_allclose(gv, grad_vector(log[1]), rtol=1e-7, atol=1e-7)
    assert 0 < failures < 60


# ---- the driver's paths ----

def test_log_space_at_temperature_one_counts_from_the_tables(dna_soft_params):
    a, b = random_pair(random.Random(9), 20, 17)
    for gap, mode in KINDS:
        at_one = vk._soft_pass(a, b, dna_soft_params, gap, mode, soft_impl="log", temperature=1.0)
        near_one = vk._soft_pass(a, b, dna_soft_params, gap, mode, soft_impl="log", temperature=1.0 + 2.0**-52)
        scaled = vk._soft_pass(a, b, dna_soft_params, gap, mode)
        assert not at_one["grad_from_pass"] and not at_one["scaled_used"]
        assert near_one["grad_from_pass"] and not near_one["scaled_used"]
        assert scaled["grad_from_pass"] and scaled["scaled_used"]
        for r in (near_one, scaled):
            assert r["score"] == pytest.approx(at_one["score"], rel=1e-12)
            np.testing.assert_allclose(grad_vector(r["grad"]), grad_vector(at_one["grad"]), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("kind", [k for k in KINDS if k[1] == "local"])
def test_local_pairs_with_an_empty_side_count_only_empty_paths(abc_params, kind):
    for a, b in [("", ""), ("ABC", ""), ("", "CA")]:
        for impl in ("scaled", "log"):
            score, grad = soft_fn(kind)(a, b, abc_params, soft_impl=impl, temperature=0.5)
            assert score == pytest.approx(0.5 * math.log((len(a) + 1) * (len(b) + 1)), rel=1e-15)
            assert not np.any(grad_vector(grad))


def test_affine_global_with_one_empty_side_is_one_gap_run(abc_params):
    for impl in ("scaled", "log"):
        score, grad = vk.nw_affine_soft_grad_double("", "ABCA", abc_params, soft_impl=impl)
        assert score == pytest.approx(-(1.5 + 4 * 0.75), rel=1e-14)
        assert (grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b) == pytest.approx((-1, -4, 0, 0))
        score, grad = vk.nw_affine_soft_grad_double("CAB", "", abc_params, soft_impl=impl)
        assert score == pytest.approx(-(2.25 + 3 * 0.5), rel=1e-14)
        assert (grad.gap_open_a, grad.gap_extend_a, grad.gap_open_b, grad.gap_extend_b) == pytest.approx((0, 0, -1, -3))


# ---- posterior guide ----

@pytest.mark.parametrize("impl", ["scaled", "log"])
@pytest.mark.parametrize("kind", KINDS)
def test_posterior_guide_edge_cases(abc_params, impl, kind):
    gap, mode = kind
    run = lambda a, b, **kw: vk._soft_pass(a, b, abc_params, gap, mode, soft_impl=impl, **kw)["posterior"]
    strong = vk.AlignParams(np.where(np.eye(3, dtype=bool), 20.0, -20.0), "ABC", 10.0, 10.0, 10.0, 10.0)
    diag = vk._soft_pass("ABCCBA", "ABCCBA", strong, gap, mode, soft_impl=impl)["posterior"]
    assert diag == list(range(7))
    assert len(run("ABCA", "BC")) == 5
    if mode == "global":
        assert run("", "ABC") == [3]  # the only path runs along row 0 to column n
        assert run("ABC", "") == [0, 0, 0, 0]
    # banded: every entry lies within its row's band
    a, b = "ABCABCAB", "BCABCA"
    g = diagonal_guide(len(a), len(b))
    for band in (1, 2):
        post = vk._soft_pass(a, b, abc_params, gap, mode, band, soft_impl=impl)["posterior"]
        cells = band_cells(len(a), len(b), band, g, mode == "local")
        assert all((i, j) in cells for i, j in enumerate(post))


def batch_posterior_check(Batch, impl, kind, params, pairs, temperature):
    """soft_guide="posterior": each pair's guide is the running maximum of the
    columns where its paths most probably leave each row, by enumeration."""
    gap, mode = kind
    batch = Batch(2, gap_model=gap, mode=mode, grad_mode="soft")
    batch.soft_guide, batch.soft_impl, batch.soft_temperature = "posterior", impl, temperature
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], params)
    batch.score_and_grad()
    oa, ea, ob, eb = ABC_GAPS if gap == "affine" else (0.0, ABC_GAPS[1], 0.0, ABC_GAPS[3])
    theta = params_vector(ABC_MATRIX, oa, ea, ob, eb)
    codes = {c: k for k, c in enumerate("ABC")}
    for k, (a, b) in enumerate(pairs):
        cols = posterior_columns(tuple(codes[c] for c in a), tuple(codes[c] for c in b), 3, gap == "affine",
                                 mode == "local", theta, temperature)
        assert batch[k].guide_j == list(itertools.accumulate(cols, max)), (a, b)


@pytest.mark.parametrize("Batch", [vk.SeqPairBatch, vk.SeqPairBatchDouble], ids=["f32", "f64"])
@pytest.mark.parametrize("impl", ["scaled", "log"])
@pytest.mark.parametrize("kind", [k for k in KINDS if k[1] == "global"])
def test_posterior_guide_of_a_batch_against_enumeration(abc_params, Batch, impl, kind):
    pairs = [("ABCA", "BCA"), ("CAB", "ACBB"), ("BBAC", "AB"), ("", "ABC"), ("ABC", ""), ("CCA", "ACCAB")]
    batch_posterior_check(Batch, impl, kind, abc_params, pairs, 0.7)


@pytest.mark.parametrize("impl", ["scaled", "log"])
def test_local_posterior_guide_does_not_overrate_column_0(abc_params, impl):
    batch_posterior_check(vk.SeqPairBatchDouble, impl, ("linear", "local"), abc_params, [("ABCA", "BCA")], 0.7)


LOCAL_POSTERIOR_PAIRS = [("", "BC"), ("", "ABC"), ("B", ""), ("A", "BB"), ("C", "CCBB"), ("BA", "CC"), ("AAB", "BB"),
                         ("CAB", "A"), ("ABCA", "BCA"), ("CCA", "ACCAB")]


@pytest.mark.parametrize("impl", ["scaled", "log"])
@pytest.mark.parametrize("kind", [k for k in KINDS if k[1] == "local"])
@pytest.mark.parametrize("a,b", LOCAL_POSTERIOR_PAIRS)
def test_local_posterior_columns_against_enumeration(abc_params, impl, kind, a, b):
    """Raw local posterior columns, row by row (no running maximum to hide a row):
    no local path leaves row 0 to the right, and equal rows give the lower column."""
    gap, mode = kind
    post = vk._soft_pass(a, b, abc_params, gap, mode, soft_impl=impl, temperature=0.7)["posterior"]
    oa, ea, ob, eb = ABC_GAPS if gap == "affine" else (0.0, ABC_GAPS[1], 0.0, ABC_GAPS[3])
    codes = {c: k for k, c in enumerate("ABC")}
    want = posterior_columns(tuple(codes[c] for c in a), tuple(codes[c] for c in b), 3, gap == "affine", True,
                             params_vector(ABC_MATRIX, oa, ea, ob, eb), 0.7)
    assert post == want


def test_posterior_scaled_and_log_agree(dna_soft_params):
    rng = random.Random(17)
    for kind in KINDS:
        a, b = random_pair(rng, 40, 36, mutate=0.2)
        for band in (0, 5):
            sc = vk._soft_pass(a, b, dna_soft_params, *kind, band, temperature=0.5)
            lg = vk._soft_pass(a, b, dna_soft_params, *kind, band, soft_impl="log", temperature=0.5)
            assert sc["posterior"] == lg["posterior"]


# ---- arguments and errors ----

def test_defaults_keywords_and_result_types(abc_params):
    base = vk.nw_soft_grad("ABC", "CB", abc_params)
    kw = vk.nw_soft_grad(seq_a="ABC", seq_b="CB", params=abc_params, band=0, aligned_a="", aligned_b="",
                         kernel="auto", soft_impl="scaled", temperature=1)
    assert isinstance(base, tuple) and len(base) == 2
    assert base[0] == kw[0] and np.array_equal(grad_vector(base[1]), grad_vector(kw[1]))
    assert isinstance(base[1], vk.AlignParams)
    total = base[1] + abc_params  # the gradient shares the params' alphabet
    assert isinstance(total, vk.AlignParams)
    scalar = vk.nw_soft_grad("ABC", "CB", abc_params, kernel="scalar_fallback")
    assert scalar[0] == base[0] and np.array_equal(grad_vector(scalar[1]), grad_vector(base[1]))
    for kind in KINDS:
        for suffix in ("", "_double"):
            doc = getattr(vk, SOFT_FUNCS[kind] + suffix).__doc__
            gap, mode = kind
            head = ("NW global" if mode == "global" else "SW local") + \
                f": returns (log_Z, AlignParams grad) \u2014 soft gradient ({gap} gap)."
            assert head in doc and "scaled_or_log" in doc and "temperature" in doc


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(soft_impl="exact"), 'varkel: unknown soft_impl "exact" (expected "scaled", "scaled_or_log" or "log")'),
        (dict(soft_impl="exact", kernel="bogus", temperature=0.0), 'varkel: unknown soft_impl "exact"'),
        (dict(kernel="bogus", temperature=0.0), 'varkel: unknown backend "bogus"'),
        (dict(kernel="avx512"), 'varkel: backend "avx512" is not available'),
        (dict(temperature=0.0), "varkel: soft temperature must be finite and > 0, got 0.000000"),
        (dict(temperature=-1.0, band=-3), "varkel: soft temperature must be finite and > 0, got -1.000000"),
        (dict(temperature=float("nan")), "varkel: soft temperature must be finite and > 0, got nan"),
        (dict(temperature=float("inf")), "varkel: soft temperature must be finite and > 0, got inf"),
        (dict(band=-1), "varkel: band must be >= 0, got -1"),
        (dict(aligned_a="AB-C"), "varkel: a guide needs both aligned_a and aligned_b (got only one)"),
        (dict(aligned_a="AB", aligned_b="CB"), "varkel: guide_j has 3 entries, but sequence A of length 3 needs 4"),
        (dict(aligned_a="ABC", aligned_b="CBA"), "varkel: guide_j[3] = 3 is outside [0, 2]"),
    ],
)
def test_argument_errors_in_order(abc_params, kwargs, message):
    for name in ("nw_soft_grad", "sw_affine_soft_grad_double"):
        with pytest.raises(ValueError) as e:
            getattr(vk, name)("ABC", "CB", abc_params, **kwargs)
        assert str(e.value).startswith(message)


def test_bad_bytes_and_types(abc_params):
    with pytest.raises(ValueError, match=r"varkel: character 'x' \(0x78\) at position 1 is not in alphabet \"ABC\""):
        vk.sw_soft_grad("AxC", "CB", abc_params, soft_impl="exact")
    with pytest.raises(TypeError):
        vk.nw_soft_grad("ABC", "CB", None)
    with pytest.raises(TypeError):
        vk.nw_soft_grad("ABC", "CB", abc_params, band=2**31)
