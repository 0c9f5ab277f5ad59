"""The free scoring and hard-gradient functions, in all eight instantiations."""
import math
import random
import struct

import numpy as np
import pytest

import varkel_ext as vk
from align_oracle import Band, diagonal_guide, enumerate_best, reference_counts

# (gap model, mode) -> (score function, gradient function), float32 names.
KINDS = {
    ("linear", "global"): ("nw_score", "brindel"),
    ("linear", "local"): ("sw_score", "sw_grad"),
    ("affine", "global"): ("nw_score_affine", "nw_affine_grad"),
    ("affine", "local"): ("sw_score_affine", "sw_affine_grad"),
}
SUFFIXES = {"float32": "", "float64": "_double"}
ALL = [(gap, mode, prec) for (gap, mode) in KINDS for prec in SUFFIXES]
ALL_IDS = [f"{g}-{m}-{p}" for g, m, p in ALL]


def fns(gap, mode, prec):
    score_name, grad_name = KINDS[(gap, mode)]
    sfx = SUFFIXES[prec]
    return getattr(vk, score_name + sfx), getattr(vk, grad_name + sfx)


def flat(grad):
    """A gradient as the tuple layout of the oracles."""
    return tuple(grad.matrix.to_matrix().ravel().tolist()) + (
        grad.gap_open_a,
        grad.gap_extend_a,
        grad.gap_open_b,
        grad.gap_extend_b,
    )


def params_flat(p):
    return np.array(flat(p))


def make_params(symbols, S, gaps):
    return vk.AlignParams(np.array(S, dtype=float), symbols, *gaps)


DYADIC = [-2.0, -1.5, -1.0, -0.75, -0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0]
GAPS = [0.0, 0.25, 0.5, 1.0, 1.5, 2.0]


def random_problem(rng, max_len=5, gap_choices=GAPS):
    n_sym = rng.randint(2, 4)
    symbols = "ACGT"[:n_sym]
    S = [[rng.choice(DYADIC) for _ in range(n_sym)] for _ in range(n_sym)]
    gaps = tuple(rng.choice(gap_choices) for _ in range(4))
    a = "".join(rng.choice(symbols) for _ in range(rng.randint(0, max_len)))
    b = "".join(rng.choice(symbols) for _ in range(rng.randint(0, max_len)))
    return symbols, S, gaps, a, b


def codes(symbols, s):
    return [symbols.index(c) for c in s]


# ---------------------------------------------------------------------------
# Brute-force oracle: every alignment of tiny pairs.


@pytest.mark.parametrize("gap, mode, prec", ALL, ids=ALL_IDS)
def test_best_score_and_gradient_against_enumeration(gap, mode, prec):
    score_fn, grad_fn = fns(gap, mode, prec)
    affine, local = gap == "affine", mode == "local"
    rng = random.Random(f"{gap}{mode}")
    # Negative gap costs (gap bonuses) are legal and exercise other paths.
    for trial in range(40):
        choices = GAPS if trial % 4 else GAPS + [-0.5, -0.25]
        symbols, S, gaps, a, b = random_problem(rng, gap_choices=choices)
        p = make_params(symbols, S, gaps)
        best, optimal = enumerate_best(codes(symbols, a), codes(symbols, b), S, gaps, affine, local)
        score = score_fn(a, b, p)
        s2, grad = grad_fn(a, b, p)
        assert score == best and s2 == best, (a, b, S, gaps)
        assert grad.matrix.alphabet == symbols
        g = flat(grad)
        if local and best == 0:
            assert not any(g)  # nothing positive: empty path, no counts
        else:
            assert g in optimal, (a, b, S, gaps)
        # The score is the gradient's inner product with the parameters.
        assert float(np.dot(np.array(g), params_flat(p))) == score
        if not affine:
            assert g[-4] == 0.0 and g[-2] == 0.0


@pytest.mark.parametrize("gap, mode, prec", ALL, ids=ALL_IDS)
def test_banded_against_enumeration_in_the_band(gap, mode, prec):
    score_fn, grad_fn = fns(gap, mode, prec)
    affine, local = gap == "affine", mode == "local"
    rng = random.Random(f"band{gap}{mode}")
    for trial in range(30):
        symbols, S, gaps, a, b = random_problem(rng)
        m, n = len(a), len(b)
        band = rng.randint(0, 2)
        if trial % 2:
            # A random non-decreasing guide, as aligned strings.
            cols = sorted(rng.randint(0, n) for _ in range(m))
            guide = [0] + cols
            guide[-1] = n if m else 0
            aa, bb = aligned_from_guide(a, b, guide)
            assert vk.guide_j_from_aligned(aa, bb) == guide
            kw = dict(band=band, aligned_a=aa, aligned_b=bb)
            if not aa:
                kw = dict(band=max(band, 1))
                guide = diagonal_guide(m, n)
        else:
            band = max(band, 1)
            guide = diagonal_guide(m, n)
            kw = dict(band=band)
        bd = Band(m, n, kw["band"], guide, local)
        best, optimal = enumerate_best(codes(symbols, a), codes(symbols, b), S, gaps, affine, local, bd)
        p = make_params(symbols, S, gaps)
        score = score_fn(a, b, p, **kw)
        s2, grad = grad_fn(a, b, p, **kw)
        assert score == best and s2 == best, (a, b, S, gaps, kw)
        g = flat(grad)
        if local and best == 0:
            assert not any(g)
        else:
            assert g in optimal, (a, b, S, gaps, kw)


def aligned_from_guide(a, b, guide):
    """Aligned strings whose guide is `guide` (entry i: B letters consumed after row i)."""
    out_a, out_b, j = [], [], 0
    for i, ch in enumerate(a, start=1):
        while j < guide[i] - 1:
            out_a.append("-")
            out_b.append(b[j])
            j += 1
        if guide[i] > j:
            out_a.append(ch)
            out_b.append(b[j])
            j += 1
        else:
            out_a.append(ch)
            out_b.append("-")
    while j < len(b):
        out_a.append("-")
        out_b.append(b[j])
        j += 1
    return "".join(out_a), "".join(out_b)


# ---------------------------------------------------------------------------
# Tie order and agreement between the path sources.

INT_VALUES = [-2.0, -1.0, 0.0, 1.0, 2.0]


def random_tie_problem(rng, max_len):
    symbols = "ACG"[: rng.randint(2, 3)]
    k = len(symbols)
    S = [[rng.choice(INT_VALUES) for _ in range(k)] for _ in range(k)]
    gaps = tuple(rng.choice([0.0, 1.0, 2.0]) for _ in range(4))
    a = "".join(rng.choice(symbols) for _ in range(rng.randint(0, max_len)))
    b = "".join(rng.choice(symbols) for _ in range(rng.randint(0, max_len)))
    return symbols, S, gaps, a, b


@pytest.mark.parametrize("gap, mode, prec", ALL, ids=ALL_IDS)
def test_tie_order_matches_reference(gap, mode, prec):
    # Small integer scores make ties common; the path taken must be the one of the
    # documented tie order, from pointer planes and from score tables alike.
    _, grad_fn = fns(gap, mode, prec)
    rng = random.Random(f"ties{gap}{mode}")
    for _ in range(60):
        symbols, S, gaps, a, b = random_tie_problem(rng, 7)
        p = make_params(symbols, S, gaps)
        ref_score, ref = reference_counts(codes(symbols, a), codes(symbols, b), S, gaps, gap == "affine", mode == "local")
        full = grad_fn(a, b, p)
        # A band of at least n covers the whole table: score tables, same path.
        banded = grad_fn(a, b, p, band=max(len(b), 1) + 3)
        for s, g in (full, banded):
            assert s == ref_score and flat(g) == ref, (a, b, S, gaps)


def test_named_ties():
    dna = np.where(np.eye(4, dtype=bool), 1.0, -1.0)
    dna[1, 0] = 1.0  # C against A scores like A against A
    p = vk.AlignParams(dna, "ACGT", 0.0, 1.0, 0.0, 1.0)
    # "AC" against "A": A/A then C/-, or A/- then C/A (both 0). Walking back from
    # (2, 1) the diagonal wins over the vertical step: C/A is aligned.
    for fn in (vk.brindel, vk.brindel_double):
        s, g = fn("AC", "A", p)
        assert s == 0.0 and g.matrix.to_matrix()[1, 0] == 1.0 and g.matrix.to_matrix()[0, 0] == 0.0
    # Affine: "CA" against "A" ends in M (C/-, A/A) or in X (C/A, A/-) with equal
    # scores; M wins.
    pa = vk.AlignParams(dna, "ACGT", 1.0, 1.0, 1.0, 1.0)
    for fn in (vk.nw_affine_grad, vk.nw_affine_grad_double):
        s, g = fn("CA", "A", pa)
        assert s == -1.0 and g.matrix.to_matrix()[0, 0] == 1.0 and g.gap_open_b == -1.0
    # Local: two cells hold the best value 1; the first in row-major order, (1, 2)
    # with A/A, ends the path rather than (2, 1) with C/C.
    loc = np.full((4, 4), -5.0)
    loc[0, 0] = loc[1, 1] = 1.0
    pl = vk.AlignParams(loc, "ACGT", 5.0, 5.0, 5.0, 5.0)
    for fn in (vk.sw_grad, vk.sw_grad_double, vk.sw_affine_grad, vk.sw_affine_grad_double):
        s, g = fn("AC", "CA", pl)
        m = g.matrix.to_matrix()
        assert s == 1.0 and m[0, 0] == 1.0 and m[1, 1] == 0.0


@pytest.mark.parametrize("gap, mode", list(KINDS))
def test_path_sources_and_precisions_agree(gap, mode):
    # Score-only rows, pointer planes and score tables (a band of width n) give
    # the same score bits and the same path; float32 and float64 agree on dyadic
    # data. Long pairs take the linear pointers fill (table beyond 2 MiB).
    rng = np.random.default_rng(7)
    symbols = "ACGT"
    S = rng.choice([-1.0, -0.5, 0.5, 1.0, 2.0], size=(4, 4))
    p = vk.AlignParams(S, symbols, 1.0, 0.5, 1.5, 0.25)
    results = {}
    for length in (9, 60, 600, 760):
        a = "".join(rng.choice(list(symbols), size=length))
        b = "".join(rng.choice(list(symbols), size=length - 3))
        for prec in SUFFIXES:
            score_fn, grad_fn = fns(gap, mode, prec)
            score = score_fn(a, b, p)
            s_full, g_full = grad_fn(a, b, p)
            s_band, g_band = grad_fn(a, b, p, band=len(b))
            assert score == s_full == s_band == score_fn(a, b, p, band=len(b) + 10)
            assert flat(g_full) == flat(g_band)
            assert float(np.dot(flat(g_full), params_flat(p))) == score
            results[prec] = (score, flat(g_full))
        assert results["float32"] == results["float64"]


# ---------------------------------------------------------------------------
# Edge cases.


@pytest.mark.parametrize("prec", SUFFIXES)
@pytest.mark.parametrize("a, b", [("", ""), ("", "ACG"), ("ACG", ""), ("A", "")])
def test_empty_sequences(dna_params, prec, a, b):
    p = dna_params  # open_a 3, extend_a 1, open_b 2.5, extend_b 0.5
    sfx = SUFFIXES[prec]
    m, n = len(a), len(b)
    lin = -(n * 1.0) - (m * 0.5)
    aff = -(n * 1.0 + (3.0 if n else 0.0)) - (m * 0.5 + (2.5 if m else 0.0))
    expect = {"nw_score": lin, "sw_score": 0.0, "nw_score_affine": aff, "sw_score_affine": 0.0}
    grads = {
        "brindel": (0.0, -n, 0.0, -m),
        "sw_grad": (0.0, 0.0, 0.0, 0.0),
        "nw_affine_grad": (-(n > 0), -n, -(m > 0), -m),
        "sw_affine_grad": (0.0, 0.0, 0.0, 0.0),
    }
    for score_name, grad_name in KINDS.values():
        for band in (0, 2):
            assert getattr(vk, score_name + sfx)(a, b, p, band=band) == expect[score_name]
            s, g = getattr(vk, grad_name + sfx)(a, b, p, band=band)
            assert s == expect[score_name]
            assert flat(g)[-4:] == grads[grad_name] and not any(flat(g)[:-4])


@pytest.mark.parametrize("gap, mode, prec", [k for k in ALL if k[1] == "local"])
def test_local_all_negative_scores_zero(gap, mode, prec):
    score_fn, grad_fn = fns(gap, mode, prec)
    p = vk.AlignParams(np.full((4, 4), -1.0), "ACGT", 1.0, 1.0, 1.0, 1.0)
    for band in (0, 2):
        assert score_fn("ACGTAC", "GTCA", p, band=band) == 0.0
        s, g = grad_fn("ACGTAC", "GTCA", p, band=band)
        assert s == 0.0 and not any(flat(g))


def test_identical_sequences_count_their_letters():
    S = np.where(np.eye(4, dtype=bool), 2.0, -3.0)
    p = vk.AlignParams(S, "ACGT", 2.0, 1.0, 2.0, 1.0)
    seq = "GATTACA"
    for _, grad_name in KINDS.values():
        for sfx in SUFFIXES.values():
            s, g = getattr(vk, grad_name + sfx)(seq, seq, p)
            assert s == 14.0
            assert np.array_equal(g.matrix.to_matrix(), np.diag([3.0, 1.0, 1.0, 2.0]))
            assert flat(g)[-4:] == (0.0, 0.0, 0.0, 0.0)
            assert (g + p).matrix.alphabet == "ACGT"  # the very alphabet object of params


def test_border_runs(dna_params):
    # One letter of A against nothing: -extend_b; three letters: one affine run.
    s, g = vk.brindel("A", "", dna_params)
    assert s == -0.5 and flat(g)[-4:] == (0.0, 0.0, 0.0, -1.0)
    s, g = vk.nw_affine_grad("ACG", "", dna_params)
    assert s == -(3 * 0.5 + 2.5) and flat(g)[-4:] == (0.0, 0.0, -1.0, -3.0)


def test_float32_rounds_parameters_once():
    # 0.1 is seen by the float DP as the float nearest 0.1.
    p = vk.AlignParams(np.full((4, 4), 0.1), "ACGT", 0.0, 0.1, 0.0, 0.1)
    f32 = float(np.float32(0.1))
    assert vk.nw_score("A", "A", p) == f32
    assert vk.nw_score_double("A", "A", p) == 0.1
    assert vk.nw_score("AAA", "", p) == float(-(np.float32(3) * np.float32(0.1)))


def test_band_larger_than_b_equals_band_of_b(dna_params):
    a, b = "ACGTTGCAAC", "AGTTGCAC"
    for score_name, grad_name in KINDS.values():
        for sfx in SUFFIXES.values():
            f, gf = getattr(vk, score_name + sfx), getattr(vk, grad_name + sfx)
            assert f(a, b, dna_params, band=1000) == f(a, b, dna_params, band=len(b))
            assert flat(gf(a, b, dna_params, band=1000)[1]) == flat(gf(a, b, dna_params, band=len(b))[1])


def test_zero_band_follows_the_aligned_strings():
    # With band 0 the path is the guide's own: the counts of the given alignment
    # even when a better one exists.
    S = np.where(np.eye(4, dtype=bool), 1.0, -1.0)
    p = vk.AlignParams(S, "ACGT", 0.0, 1.0, 0.0, 1.0)
    assert vk.guide_j_from_aligned("A-CG", "ATC-") == [0, 1, 3, 3]
    assert vk.guide_j_from_aligned("ACG-", "-ATC") == [0, 0, 1, 2]
    kw = dict(aligned_a="ACG-", aligned_b="-ATC")
    s, g = vk.brindel("ACG", "ATC", p, **kw)
    assert s == -4.0 and vk.nw_score("ACG", "ATC", p) == 0.0
    assert vk.nw_score("ACG", "ATC", p, **kw) == -4.0
    m = g.matrix.to_matrix()
    assert m[1, 0] == 1.0 and m[2, 3] == 1.0 and m.sum() == 2.0
    assert flat(g)[-4:] == (0.0, -1.0, 0.0, -1.0)


@pytest.mark.parametrize("kernel", ["auto", "scalar_fallback"])
def test_kernel_choices_agree(dna_params, kernel):
    a, b = "ACGTTGCAACGT", "AGTTGCACG"
    for score_name, grad_name in KINDS.values():
        for sfx in SUFFIXES.values():
            f, gf = getattr(vk, score_name + sfx), getattr(vk, grad_name + sfx)
            assert f(a, b, dna_params, kernel=kernel) == f(a, b, dna_params)
            assert flat(gf(a, b, dna_params, kernel=kernel)[1]) == flat(gf(a, b, dna_params)[1])


def test_keywords_and_signature(dna_params):
    s = vk.nw_score_affine_double(seq_a="ACG", seq_b="AG", params=dna_params, band=0, aligned_a="", aligned_b="",
                                  kernel="auto")
    assert s == vk.nw_score_affine_double("ACG", "AG", dna_params)
    doc = vk.sw_affine_grad.__doc__
    assert "band: int = 0, aligned_a: str = '', aligned_b: str = '', kernel: str = 'auto'" in doc
    assert doc.endswith("SW local: returns (score, AlignParams grad) \u2014 hard subgradient (affine gap).")
    assert vk.nw_score.__doc__.endswith("Needleman-Wunsch global alignment score (linear gap penalty).")
    with pytest.raises(TypeError):
        vk.nw_score("A", "A", None)
    with pytest.raises(TypeError):
        vk.brindel("A", "A", dna_params, band=2**31)
    with pytest.raises(TypeError):
        vk.brindel("A", "A", dna_params, 0, "", "", "auto", "extra")


# ---------------------------------------------------------------------------
# Faults, in the order the set-up reports them.

ONE = "varkel: a guide needs both aligned_a and aligned_b (got only one)"
NOT_AVAILABLE = (
    'varkel: backend "avx2" is not available on this CPU \u2014 expected "scalar_fallback", "auto", or a simd '
    "level this CPU runs (see available_isa_levels())"
)
UNKNOWN = (
    'varkel: unknown backend "NEON" \u2014 expected "auto", "scalar_fallback", "sse2", "avx2", "avx512" or "neon"'
)


@pytest.mark.parametrize(
    "args, message",
    [
        (dict(a="AXG", b="AC", band=-1, aligned_a="A-", aligned_b=""), ONE),
        (dict(a="AXG", b="AC", band=-1, aligned_a="", aligned_b="A-"), ONE),
        (dict(a="AXG", b="AC", band=-1, aligned_a="AC", aligned_b="A"), "aligned strings must have equal length"),
        (dict(a="AXG", b="AC", aligned_a="A-", aligned_b="--"), "aligned strings have a column with two gaps"),
        (dict(a="AXG", b="ACZ", band=-1, kernel="NEON"),
         "varkel: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\""),
        (dict(a="AC", b="ACZ", band=-1, kernel="NEON"),
         "varkel: character 'Z' (0x5a) at position 2 is not in alphabet \"ACGT\""),
        (dict(a="AC", b="A\u00e9", kernel="NEON"),
         "varkel: character '\\xc3' (0xc3) at position 1 is not in alphabet \"ACGT\""),
        (dict(a="AC", b="AC", band=-1, kernel="NEON"), UNKNOWN),
        (dict(a="AC", b="AC", band=-1, kernel="avx2"), NOT_AVAILABLE),
        (dict(a="AC", b="AC", band=-1), "varkel: band must be >= 0, got -1"),
        (dict(a="ACG", b="ATC", band=-1, aligned_a="A-CG", aligned_b="ATC-"), "varkel: band must be >= 0, got -1"),
        (dict(a="ACG", b="AT", band=-7, aligned_a="AC", aligned_b="AC"), "varkel: band must be >= 0, got -7"),
        (dict(a="ACG", b="ATC", aligned_a="AC", aligned_b="AC"),
         "varkel: guide_j has 3 entries, but sequence A of length 3 needs 4 (do the aligned strings spell the "
         "input sequences?)"),
        (dict(a="AC", b="A", aligned_a="AC", aligned_b="AC"),
         "varkel: guide_j[2] = 2 is outside [0, 1] for sequence B of length 1"),
    ],
)
def test_fault_order_and_messages(args, message):
    p = vk.AlignParams(np.zeros((4, 4)), "ACGT")
    kw = {k: v for k, v in args.items() if k not in ("a", "b")}
    for score_name, grad_name in KINDS.values():
        for sfx in SUFFIXES.values():
            for name in (score_name, grad_name):
                with pytest.raises(ValueError) as e:
                    getattr(vk, name + sfx)(args["a"], args["b"], p, **kw)
                assert str(e.value) == message, name + sfx


def test_guide_letters_need_not_match():
    # Only the guide's shape is checked against the sequences.
    p = vk.AlignParams(np.eye(4), "ACGT", 0.0, 1.0, 0.0, 1.0)
    same_shape = vk.nw_score("ACG", "ATC", p, aligned_a="ACG", aligned_b="ATC")
    assert vk.nw_score("ACG", "ATC", p, aligned_a="TTT", aligned_b="GGG") == same_shape


# ---------------------------------------------------------------------------
# Non-finite parameters: the result may be NaN or infinite, never a crash or hang.

NONFINITE = [math.nan, math.inf, -math.inf]


@pytest.mark.parametrize("bad", NONFINITE, ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("where", ["matrix", "diag", "gap_extend_a", "gap_open_b", "all_gaps"])
def test_nonfinite_parameters_terminate(bad, where):
    S = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    gaps = [1.0, 0.5, 1.0, 0.5]
    if where == "matrix":
        S[:] = bad
    elif where == "diag":
        S[0, 0] = bad
    elif where == "all_gaps":
        gaps = [bad] * 4
    else:
        gaps[["gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"].index(where)] = bad
    p = vk.AlignParams(S, "ACGT", *gaps)
    pairs = [("ACGTACGA", "AGTACCA"), ("", "ACG"), ("AAAA", "A"), ("A" * 730, "A" * 730)]
    for a, b in pairs:
        for score_name, grad_name in KINDS.values():
            for sfx in SUFFIXES.values():
                for kw in ({}, {"band": 1}, {"band": len(b) + 1}):
                    if len(a) > 100 and kw.get("band") == 1:
                        continue
                    getattr(vk, score_name + sfx)(a, b, p, **kw)
                    s, g = getattr(vk, grad_name + sfx)(a, b, p, **kw)
                    # Every count is an integer and the path is no longer than m + n.
                    counts = np.array(flat(g))
                    assert np.all(counts == np.round(counts))
                    assert np.abs(counts).sum() <= 2 * (len(a) + len(b)) + 2


# A banded score alone runs its fill over two rolling rows; the banded Viterbi
# fill keeps the full tables. They give the same bits, also where costs are not
# finite or their sums overflow, at every kernel level.
@pytest.mark.parametrize("gap, mode, prec", ALL, ids=ALL_IDS)
@pytest.mark.parametrize("entry", [-1.0, math.nan, math.inf, -math.inf, 1e39, 1e308])
def test_banded_score_alone_equals_the_banded_viterbi_score(gap, mode, prec, entry):
    score_fn, grad_fn = fns(gap, mode, prec)
    rng = random.Random(f"alone{gap}{mode}{prec}")
    S = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    S[1, 2] = entry
    p = vk.AlignParams(S, "ACGT", 1.0, 0.5, 1.5, 0.25)
    for _ in range(12):
        a = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 40)))
        b = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 40)))
        for band in (1, 3):
            for kernel in ("auto", "scalar_fallback"):
                alone = score_fn(a, b, p, band=band, kernel=kernel)
                viterbi = grad_fn(a, b, p, band=band, kernel=kernel)[0]
                assert struct.pack("<d", alone) == struct.pack("<d", viterbi), (a, b, band, kernel)


@pytest.mark.skipif(not __import__("os").environ.get("VARKEL_BIG_TESTS"), reason="needs a 2 GiB string")
def test_sequence_too_long_for_32_bit_rows():
    p = vk.AlignParams(np.eye(4), "ACGT", 0.0, 1.0, 0.0, 1.0)
    s = "A" * (2**31 - 1)
    for fn, kw in ((vk.nw_score, {}), (vk.sw_affine_grad_double, {"band": 3})):
        for a, b in ((s, "A"), ("A", s)):
            with pytest.raises(ValueError, match=r"^varkel: sequence of 2147483647 letters is too long"):
                fn(a, b, p, **kw)
