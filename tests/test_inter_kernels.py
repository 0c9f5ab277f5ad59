"""Lane-group kernels against the per-pair scalar code, one lane group at a time.

The private hook runs the pairs through a lane kernel (spare lanes repeat the last
pair) and each pair through the scalar fill, and lists every difference: table
cells bit for bit within each lane's own box (or band), local scores and end
cells, rolling-row scores.
"""
import numpy as np
import pytest

import varkel_ext as vk

SYMS = "ACDEFGHIKLMNPQRSTVWY"
NAN, INF = float("nan"), float("inf")
GAPS = [
    (3.0, 1.0, 2.5, 0.5),
    (-1.0, 1.0, -2.0, 0.5),  # negative opens
    (2.0, -0.5, 1.0, -0.25),  # negative extends
    (1.0, -0.0, 0.0, -0.0),  # zero opens, negative-zero extends
    (0.0, 0.0, 0.0, 0.0),
    (-0.0, -0.0, -0.0, -0.0),
    (NAN, 1.0, 2.0, 1.0),
    (3.0, INF, 1.0, 1.0),
    (1.0, 1.0, INF, NAN),
    (-INF, 1.0, 1.0, 1.0),
]
KINDS = [("fill", False), ("fill", True), ("score", False), ("score", True), ("banded", False), ("banded", True)]


def lanes(f32):
    return 4 if f32 else 2


def random_group(rng, n_letters, pairs, max_len, ragged):
    base = int(rng.integers(1, max_len + 1))
    a = [list(rng.integers(0, n_letters, size=int(rng.integers(1, base + 1)))) for _ in range(pairs)]
    nb = [int(rng.integers(1, base + 1)) if ragged else base for _ in range(pairs)]
    b = [list(rng.integers(0, n_letters, size=n)) for n in nb]
    return a, b


def random_params(rng, n_letters, gaps, specials):
    m = rng.integers(-4, 6, size=(n_letters, n_letters)).astype(float)
    if specials:
        m[0, -1] = NAN
        m[-1, 0] = -INF
        m[0, 0] = -0.0
    return vk.AlignParams(m, SYMS[:n_letters], *gaps)


@pytest.mark.parametrize("kind,f32", KINDS)
@pytest.mark.parametrize("n_letters", [1, 2, 4, 5, 8, 9, 20])
def test_lane_kernels_match_scalar_fills(kind, f32, n_letters):
    rng = np.random.default_rng(n_letters * 100 + len(kind) + f32)
    for trial in range(len(GAPS) * 2):
        p = random_params(rng, n_letters, GAPS[trial % len(GAPS)], specials=trial % 4 == 3)
        a, b = random_group(rng, n_letters, lanes(f32), 170 if trial % 6 == 0 else 40, ragged=trial % 2 == 0)
        for affine in (False, True):
            for local in (False, True):
                k = int(rng.integers(1, lanes(f32) + 1))  # k < lanes: spare lanes
                band = int(rng.integers(0, 8))
                diffs = vk._inter_kernel_check(kind, f32, affine, local, a[:k], b[:k], p, band)
                assert diffs == [], (trial, affine, local, diffs[:4])


@pytest.mark.parametrize("kind,f32", KINDS)
def test_a_lanes_result_does_not_depend_on_its_partner(kind, f32):
    # A short pair beside a much longer one: its cells past its own box are
    # computed with letter 0 and must never reach its result.
    rng = np.random.default_rng(5)
    p = random_params(rng, 4, (2.0, 0.5, 1.0, 0.5), specials=False)
    a = [[1, 2], [3] * 60]
    b = [[2, 1, 3], [0] * 50]
    for affine in (False, True):
        for local in (False, True):
            assert vk._inter_kernel_check(kind, f32, affine, local, a, b, p, 3) == []


@pytest.mark.parametrize("affine", [False, True])
@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("n_letters", [1, 4, 9, 20])
def test_shared_soft_pass_matches_per_pair_log_space(affine, local, n_letters):
    # Scores and expected counts within 1e-9 of each pair's own log-space pass,
    # equal and ragged B lengths, one pair (spare lane) or two.
    rng = np.random.default_rng(n_letters * 4 + 2 * affine + local)
    for trial in range(6):
        m = rng.normal(0.0, 2.0, size=(n_letters, n_letters))
        p = vk.AlignParams(m, SYMS[:n_letters], *rng.uniform(0.2, 3.0, size=4))
        a, b = random_group(rng, n_letters, 2, 60, ragged=trial % 2 == 0)
        k = 1 + trial % 2
        temperature = [0.5, 1.0, 2.0][trial % 3]
        diffs = vk._inter_kernel_check("soft", False, affine, local, a[:k], b[:k], p, 0, temperature)
        assert diffs == [], (trial, diffs[:4])


def _ab(match, mismatch, gaps, symbols="AB"):
    m = np.where(np.eye(len(symbols), dtype=bool), match, mismatch).astype(float)
    return vk.AlignParams(m, symbols, *gaps)


@pytest.mark.parametrize(
    "params,affine,temperature,usable",
    [
        # a weight that underflows below the smallest normal double is refused
        (_ab(5.0, -5.0, (0.0, 6.25, 0.0, 6.25)), False, 0.008, False),
        (_ab(710.0, 0.0, (1.0, 1.0, 1.0, 1.0)), False, 1.0, False),  # exp overflows
        (_ab(1.0, 0.0, (-1000.0, 1.0, 1.0, 1.0)), False, 1.0, True),  # linear gaps ignore the open weight
        (_ab(1.0, 0.0, (-1000.0, 1.0, 1.0, 1.0)), True, 1.0, False),
        (_ab(1.0, 0.0, (1.0, 1.0, 1.0, INF)), True, 1.0, True),  # an infinite cost: exact zero weight
        (_ab(1.0, -INF, (1.0, 1.0, 1.0, 1.0)), True, 1.0, True),
        (_ab(1.0, -800.0, (1.0, 1.0, 1.0, 1.0)), True, 1.0, False),  # exp(-800) underflows
    ],
)
def test_soft_weights_of_a_lane_group(params, affine, temperature, usable):
    diffs = vk._inter_kernel_check("soft", False, affine, False, [[0, 1]], [[1, 0]], params, 0, temperature)
    assert (diffs != ["weights unusable"]) == usable
    if usable:
        assert diffs == []


def test_shared_soft_pass_takes_no_empty_lane():
    """Pairs with an empty sequence never reach the lane pass; the hook refuses them."""
    p = vk.AlignParams(np.array([[1.0, -1.0], [-1.0, 1.0]]), "AB", 1.0, 0.5, 1.0, 0.5)
    with pytest.raises(ValueError, match="letters on both sides"):
        vk._inter_kernel_check("soft", False, True, False, [[], [0, 1, 1]], [[1], [1, 0]], p, 0, 1.0)


@pytest.mark.parametrize("f32,big", [(True, 3.0e38), (False, 1.0e308)])
@pytest.mark.parametrize("local", [False, True])
def test_banded_lanes_whose_results_overflow_read_no_earlier_cells(f32, big, local):
    # Finite costs whose sums overflow in the DP's type: each lane's tables must
    # equal its pair's, and no cell outside the band may keep an earlier value.
    rng = np.random.default_rng(9)
    m = np.array([[big, -big], [-big, big]])
    p = vk.AlignParams(m, "AB", 1.0, 0.5, 1.0, 0.5)
    for _ in range(4):
        a, b = random_group(rng, 2, lanes(f32), 30, ragged=False)
        for affine in (False, True):
            assert vk._inter_kernel_check("banded", f32, affine, local, a, b, p, 2) == []


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize(
    "entries,gaps",
    [
        ((3.0e38, -3.0e38, 0.0), (1.0, -1.0e38, 1.0, -3.0e38)),  # sums overflow in float, extends negative
        ((1.0e308, -1.0e308, 0.5), (1.0, -1.0e308, 1.0, -1.0e308)),  # ... and in double
        ((0.0, -0.0, -1.0), (0.0, -0.0, 0.0, 0.0)),  # zeros of both signs everywhere
        ((-0.0, -0.0, -0.0), (1.0, -0.0, 1.0, -0.0)),  # every cell a zero
        ((-1.0, -2.0, -3.0), (0.0, 1.0, 0.0, 1.0)),  # every cell clamped: scores +0
        ((1.0e-45, -1.0e-45, 2.0e-45), (0.0, 1.0e-45, 0.0, 0.0)),  # subnormals and zero extends
    ],
)
def test_linear_local_lane_scores_at_the_edges_of_finite_costs(f32, entries, gaps):
    # The linear local score-only lanes may order their maxima freely only while
    # no cell can become NaN: overflow to infinity, zeros of both signs and
    # all-zero groups must still give each pair's own score bit for bit.
    rng = np.random.default_rng(len(entries) + int(f32))
    for trial in range(8):
        n_letters = [2, 4, 9][trial % 3]
        m = rng.choice(np.array(entries), size=(n_letters, n_letters))
        p = vk.AlignParams(m, SYMS[:n_letters], *gaps)
        a, b = random_group(rng, n_letters, lanes(f32), 40, ragged=trial % 2 == 0)
        k = int(rng.integers(1, lanes(f32) + 1))
        assert vk._inter_kernel_check("score", f32, False, True, a[:k], b[:k], p, 0) == [], trial


@pytest.mark.parametrize("f32", [True, False])
@pytest.mark.parametrize("affine, local", [(False, False), (True, False), (True, True)])
def test_banded_lanes_of_any_b_length(f32, affine, local):
    # The banded fill takes each lane's own B length: empty sequences on either
    # side, and lanes much shorter than their partners, read nothing past their
    # own letters and give their pairs' banded results.
    rng = np.random.default_rng(3)
    p = random_params(rng, 4, (2.0, 0.5, 1.0, 0.5), specials=False)
    groups = [
        ([[1, 2, 3], []], [[], [1, 2]]),
        ([[]], [[]]),
        ([[0, 1, 2, 3] * 10, [1]], [[2], [3, 0, 1] * 15]),
        ([[1, 2], [3] * 40, [0] * 7, [2] * 19][: lanes(f32)], [[1], [0] * 33, [], [1, 2] * 9][: lanes(f32)]),
    ]
    for a, b in groups:
        for band in (0, 2, 9):
            assert vk._inter_kernel_check("banded", f32, affine, local, a, b, p, band) == [], (a, b, band)


@pytest.mark.parametrize(
    "a, b, message",
    [
        ([[0, 4]], [[1]], "letter code 4 at position 1 of sequence a"),
        ([[0]], [[1, 2, 255]], "letter code 255 at position 2 of sequence b"),
        ([[0]] * 5, [[1]] * 5, r"takes at most 4 pairs, one per lane \(got 5\)"),
        ([[0], [1]], [[1]], r"needs as many B sequences as A sequences, at least one \(got 2 and 1\)"),
        ([], [], r"at least one \(got 0 and 0\)"),
    ],
)
def test_banded_hook_checks_its_arguments(a, b, message):
    p = random_params(np.random.default_rng(0), 4, (2.0, 0.5, 1.0, 0.5), specials=False)
    with pytest.raises(ValueError, match=message):
        vk._inter_kernel_check("banded", True, True, False, a, b, p, 2)
    with pytest.raises(ValueError, match="band must be"):
        vk._inter_kernel_check("banded", True, True, False, [[0]], [[1]], p, -1)


HOOK_ERRORS = [
    # kind, a, b, temperature -> message
    ("fill", [[0, 2]], [[1]], 1.0,
     r"^varkel: letter code 2 at position 1 of sequence a\[0\] is not below the alphabet size 2$"),
    ("score", [[0]], [[1, 1, 255]], 1.0, r"^varkel: letter code 255 at position 2 of sequence b\[0\] is not below"),
    ("soft", [[0], [1]], [[1], [0, 9]], 1.0, r"^varkel: letter code 9 at position 1 of sequence b\[1\]"),
    ("fill", [], [], 1.0, r"^varkel: _inter_kernel_check\(\) needs as many B sequences as A sequences, at least one "
                          r"\(got 0 and 0\)$"),
    ("score", [[0]], [[1], [0]], 1.0, r"\(got 1 and 2\)$"),
    ("fill", [[0]] * 5, [[1]] * 5, 1.0,
     r"^varkel: _inter_kernel_check\(\) takes at most \d pairs, one per lane \(got 5\)$"),
    ("soft", [[0]] * 3, [[1]] * 3, 1.0, r"takes at most 2 pairs, one per lane \(got 3\)$"),
    ("soft", [[0]], [[1]], 0.0, r"^varkel: soft temperature must be finite and > 0, got 0.000000$"),
    ("soft", [[0]], [[1]], NAN, r"^varkel: soft temperature must be finite and > 0"),
    ("rows", [[0]], [[1]], 1.0, r"^varkel: _inter_kernel_check\(\) kind must be \"fill\", \"score\", \"banded\" or "
                                r"\"soft\", got \"rows\"$"),
]


@pytest.mark.parametrize("f32", [False, True])
@pytest.mark.parametrize("kind, a, b, temperature, message", HOOK_ERRORS)
def test_the_hook_checks_its_arguments(kind, a, b, temperature, message, f32):
    """Letter codes past the alphabet would read past the matrix: refused, as
    every public call refuses them, before any lane is run."""
    p = vk.AlignParams(np.array([[1.0, -1.0], [-1.0, 1.0]]), "AB", 1.0, 0.5, 1.0, 0.5)
    with pytest.raises(ValueError, match=message):
        vk._inter_kernel_check(kind, f32, True, False, a, b, p, 1, temperature)
