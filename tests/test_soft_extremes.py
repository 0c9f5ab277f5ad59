"""The scaled soft passes at the edge of their range: a scaled result is either
right or reported as a failure, on every road (free functions in float32 and
float64, the two-lane pass, batches under fills "interpair" and "striped",
streaming align).

Oracles: the log-space pass of the same pair, a plain log-space forward pass in
Python, the best-path score as a lower bound of the soft score, and in global
mode the letter counts (expected diagonal plus vertical steps consume A,
diagonal plus horizontal steps consume B).
"""
import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import SOFT_FUNCS
from soft_oracle import params_vector, path_features, soft_oracle
from soft_search import SCORE_FUNCS, batch_search, check, close, flat, letter_steps, make_case, plain_log_score, search

WITH_LANES = any(lv != "scalar_fallback" for lv in vk.available_isa_levels())
needs_lanes = pytest.mark.skipif(not WITH_LANES, reason="no vector level on this build")
REL = 1e-9


# The roads a scaled pass takes: the free functions (float32 and float64, both
# kernels), the two-lane pass on its own, soft batches (score_and_grad under
# fills "interpair" and "striped", float32 and float64) and streaming align.
ROADS = ("free", "lanes", "batch", "align")


class Fixture:
    """One pair and its parameters, with the outcome of the "scaled" pass on
    each road: True where it holds (and must then equal the log-space pass),
    False where it refuses the pair. "scaled_or_log" holds on every road."""

    def __init__(self, gap, symbols, matrix, gaps, temperature, a, b, scaled_holds):
        assert set(scaled_holds) == set(ROADS), scaled_holds
        self.gap, self.symbols, self.matrix, self.gaps = gap, symbols, matrix, gaps
        self.temperature, self.a, self.b = temperature, a, b
        self.scaled_holds = scaled_holds

    def holds(self, road, impl):
        return impl == "scaled_or_log" or self.scaled_holds[road]

    def params(self):
        return vk.AlignParams(np.array(self.matrix), self.symbols, *self.gaps)


_ENDS_A = "ACEDADCACECAEAADACACEDCCAADCACACA"
FIXTURES = {
    # The best path opens with six horizontal gaps and closes with five vertical
    # ones, each step weighing about exp(-210): the gap runs on row 0 and in the
    # last column flush to zero in probability space.
    "gap runs at both ends": Fixture(
        "linear", "ACDE",
        [[8.64134822, 0.41598212, 0.48061027, -1.72478477], [-1.32630648, 8.23979856, -0.99539844, -1.29116425],
         [-0.59176307, -1.67960978, 8.43129756, -0.41569517], [-1.39385895, -0.38101908, -1.03719168, 7.17193161]],
        (5.356292138978445, 10.567210742047529, 1.9825256714876263, 10.428490065430355),
        0.050138841085356725, _ENDS_A, "ECDCCC" + _ENDS_A[:28],
        scaled_holds=dict(free=False, lanes=False, batch=False, align=False)),
    # The same shape under affine gaps: best-path score exactly 100.
    "affine gap runs at both ends": Fixture(
        "affine", "ACDE", np.where(np.eye(4, dtype=bool), 8.0, -2.0).tolist(), (8.0, 10.0, 6.0, 10.0),
        0.05, _ENDS_A, "ECDCCC" + _ENDS_A[:28],
        scaled_holds=dict(free=False, lanes=False, batch=False, align=False)),
    # The per-pair scaled pass refuses this pair; the lane pass once kept it and
    # lost five diagonal steps' worth of counts.
    "lane count loss": Fixture(
        "linear", "ACDE",
        [[-9.50980505, -7.21780377, -10.07432585, -5.80110888], [-1.17797117, -3.93762153, -7.45577251, -7.35743762],
         [4.39079474, -7.53846515, -1.44671424, -4.54318477], [-8.02990343, -7.93828413, -5.47158966, -4.30905676]],
        (5.297910557502335, 6.298288789726216, 3.4108599366479235, 6.338611220376408),
        0.01643785322842651, "EDDDEACAAEDAEEDCDADDDECACCDCC", "ADDECAEDDDEACAAEDAEEDCDAD",
        scaled_holds=dict(free=False, lanes=False, batch=False, align=False)),
    # The smallest lane count loss the search met: per pair the scaled pass
    # refuses it, the lane pass once passed a gradient that drops a letter of B.
    "tiny lane count loss": Fixture(
        "linear", "AC", [[-6.364740731634733, -4.962717912421235], [7.259022636433254, -16.136047195320554]],
        (12.37451523818557, -7.6153342943298945, 13.362445274234641, 3.30609164299975),
        0.058601052895381325, "CACA", "CACA",
        scaled_holds=dict(free=False, lanes=False, batch=False, align=False)),
    # Rewarded vertical gaps at a moderate temperature: per pair the scaled pass
    # holds this pair, while the lane pass once dropped count products that
    # underflow and was off by 4e-4 in a gap count. The lane pass refuses it
    # now; a batch under "interpair" redoes it per pair and holds.
    "lane count underflow": Fixture(
        "affine", "ACDEF",
        [[-22.031747379467618, -48.57820412189233, -58.62438106504261, 77.05367654692746, -98.32282667401061],
         [-78.10139713092696, -43.21372379115357, -89.92811257270935, 117.51442616338825, 7.688644916960058],
         [-55.439670708388036, -97.81987978895683, 104.12836297067209, -108.71941489387912, -101.43242618671393],
         [120.39388500749247, 17.75472222674823, -46.663460293172434, 104.04672728269817, 62.61972028612446],
         [50.86911789777129, -71.727319271781, -127.06627602513136, 117.73445900614034, 83.60284890321314]],
        (101.09860722466655, -2.433464140550683, -45.95851280300747, -31.84702159160423),
        0.299, "DAEFDEDAAAADDEEA", "DFEDDFECDEDFDAFFCDFAFCCCFAFADCDEEECFADEEADAEDFDE",
        scaled_holds=dict(free=True, lanes=False, batch=True, align=True)),
    # A run of four horizontal gaps inside a row whose values reach about 2^500
    # before their rescaling: the fourth power of the gap weight (about
    # exp(-770)) flushes to zero, although the run's mass from such a cell is a
    # normal number. The blocked horizontal recurrence once dropped it, and every
    # road passed counts inflated by 9/8.
    "four-gap run from a large cell": Fixture(
        "linear", "ACD",
        [[23.607778377320486, 4.916084662910272, -23.908674334557762],
         [-0.7756025394286965, 17.080942699749176, -8.857290864949753],
         [-31.760310570920165, -24.091711516775618, 10.024042847168806]],
        (0.0, 25.5, 0.0, 11.0), 0.13273125251074383, "CCAACCCDCAAAAACCDAAAAA", "CAAACAAACAAADDDDCDDAAAAC",
        scaled_holds=dict(free=True, lanes=True, batch=True, align=True)),
}
FIXTURE_IDS = list(FIXTURES)


@pytest.fixture(scope="module")
def references():
    """Per fixture: the log-space score and gradient vector (float64) and the
    best-path score."""
    out = {}
    for name, fx in FIXTURES.items():
        p = fx.params()
        score, grad = getattr(vk, SOFT_FUNCS[fx.gap, "global"] + "_double")(
            fx.a, fx.b, p, soft_impl="log", temperature=fx.temperature)
        best = getattr(vk, SCORE_FUNCS[fx.gap, "global"])(fx.a, fx.b, p)
        out[name] = (score, flat(grad), best)
    return out


def assert_right(fx, ref, score, g):
    want_score, want, best = ref
    assert close(score, want_score, REL), (score, want_score)
    np.testing.assert_allclose(g, want, rtol=REL, atol=REL * max(1.0, np.abs(want).max()))
    assert score >= best - 1e-12 * abs(best)
    diag, vert, horiz = letter_steps(g, len(fx.symbols))
    assert diag + vert == pytest.approx(len(fx.a), rel=REL)
    assert diag + horiz == pytest.approx(len(fx.b), rel=REL)


@pytest.mark.parametrize("name", FIXTURE_IDS)
def test_log_space_reference_of_the_fixtures(name, references):
    """The reference itself: a plain log-space pass, the lower bound and the
    letter counts."""
    fx = FIXTURES[name]
    score, g, best = references[name]
    plain = plain_log_score(fx.a, fx.b, fx.symbols, fx.matrix, fx.gaps, fx.gap, "global", fx.temperature)
    assert score == pytest.approx(plain, rel=1e-12)
    assert_right(fx, references[name], score, g)
    if len(fx.a) * len(fx.b) <= 16:  # every path
        code = {c: k for k, c in enumerate(fx.symbols)}
        feats = path_features(tuple(code[c] for c in fx.a), tuple(code[c] for c in fx.b), len(fx.symbols),
                              fx.gap == "affine", False)
        oa, ea, ob, eb = fx.gaps
        if fx.gap == "linear":
            oa = ob = 0.0
        want_score, want = soft_oracle(feats, params_vector(fx.matrix, oa, ea, ob, eb), fx.temperature)
        assert score == pytest.approx(want_score, rel=1e-12)
        np.testing.assert_allclose(g, want, rtol=1e-9, atol=1e-12)


def refuses(call):
    """Asserts that call() refuses its pair for the dynamic range."""
    with pytest.raises(ValueError, match="dynamic range does not fit"):
        call()


@pytest.mark.parametrize("name", FIXTURE_IDS)
@pytest.mark.parametrize("impl", ["scaled", "scaled_or_log"])
@pytest.mark.parametrize("double", [False, True], ids=["f32", "f64"])
@pytest.mark.parametrize("kernel", ["auto", "scalar_fallback"])
def test_free_functions_on_the_fixtures(name, impl, double, kernel, references):
    fx = FIXTURES[name]
    f = getattr(vk, SOFT_FUNCS[fx.gap, "global"] + ("_double" if double else ""))

    def run():
        return f(fx.a, fx.b, fx.params(), kernel=kernel, soft_impl=impl, temperature=fx.temperature)

    if not fx.holds("free", impl):
        refuses(run)
        return
    score, grad = run()
    assert_right(fx, references[name], score, flat(grad))


@needs_lanes
@pytest.mark.parametrize("name", FIXTURE_IDS)
def test_lane_pass_on_the_fixtures(name, references):
    fx = FIXTURES[name]
    code = {c: k for k, c in enumerate(fx.symbols)}
    a, b = [code[c] for c in fx.a], [code[c] for c in fx.b]
    # Alone (the spare lane repeats it) and beside an ordinary pair, in both
    # lane orders. The weights of every fixture fit, so the lane kernel itself
    # decides each outcome.
    other_a, other_b = a[::-1], b[1:] + b[:1]
    for aa, bb in (([a], [b]), ([a, other_a], [b, other_b]), ([other_a, a], [other_b, b])):
        out = vk._soft_lanes(aa, bb, fx.params(), fx.gap == "affine", False, fx.temperature)
        assert out["weights_usable"]
        lane = out["lanes"][aa.index(a)]
        if not fx.holds("lanes", "scaled"):
            assert lane["ok"] == 0
            continue
        assert lane["ok"] == 1
        assert_right(fx, references[name], lane["log_z"] * fx.temperature,
                     np.concatenate([lane["grad"], lane["gaps"]]))


def fixture_batch(cls, fx, fill, impl):
    batch = cls(1, gap_model=fx.gap, mode="global", grad_mode="soft")
    batch.fill = fill
    batch.soft_impl = impl
    batch.soft_temperature = fx.temperature
    return batch


@pytest.mark.parametrize("name", FIXTURE_IDS)
@pytest.mark.parametrize("impl", ["scaled", "scaled_or_log"])
@pytest.mark.parametrize("fill, kernel", [("interpair", "auto"), ("striped", "auto"), ("striped", "scalar_fallback")])
@pytest.mark.parametrize("cls", [vk.SeqPairBatch, vk.SeqPairBatchDouble], ids=["f32", "f64"])
def test_batches_and_align_on_the_fixtures(name, impl, fill, kernel, cls, references):
    """A batch is a road of its own: under "interpair" a pair the lane pass
    refuses goes on to the per-pair pass, so the batch may hold where the lanes
    refuse."""
    fx = FIXTURES[name]
    n = 4  # enough copies for lane groups
    batch = fixture_batch(cls, fx, fill, impl)
    batch.add_many([fx.a] * n, [fx.b] * n, fx.params(), kernel=kernel)
    if fx.holds("batch", impl):
        batch.score_and_grad()
        if fill == "interpair" and WITH_LANES:
            assert batch._lane_plan()[0] > 0  # the copies went through lane groups
        mats, gaps = batch.grads()
        scores = batch.scores()
        assert len(scores) == n
        for i, score in enumerate(scores):
            assert_right(fx, references[name], score, np.concatenate([mats[i].ravel(), gaps[i]]))
    else:
        refuses(batch.score_and_grad)
    streamer = fixture_batch(cls, fx, fill, impl)

    def stream():
        return streamer.align([fx.a] * n, [fx.b] * n, fx.params(), kernel=kernel)

    if not fx.holds("align", impl):
        refuses(stream)
        return
    r = stream()
    want_score, want, _ = references[name]
    assert len(r.scores) == n
    for score in r.scores:
        assert close(score, want_score, REL)
    np.testing.assert_allclose(flat(r.grad), n * want, rtol=REL, atol=REL * n * max(1.0, np.abs(want).max()))


# ---- the random search ----

@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_no_scaled_success_is_wrong(seed):
    """Per pair (float32 and float64 engines) and in lanes: every scaled success
    agrees with the log-space pass, stays above the best-path score and, in
    global mode, consumes every letter."""
    successes, bad = search(2500, seed, lanes=None if WITH_LANES else False)
    assert sum(successes.values()) > 500  # the search stays mostly inside the scaled range
    # Each road holds its share: a road that refused every pair would check nothing.
    assert successes["pair"] > 400
    assert successes["lanes"] > 250 if WITH_LANES else successes["lanes"] == 0
    if bad:
        pytest.fail(f"{len(bad)} wrong results reported as success, the first:\n"
                    + "\n\n".join("; ".join(faults) + "\n" + case.repro() for case, faults in bad[:3]))


@pytest.mark.parametrize("seed", [5, 9, 14, 16])
def test_no_batch_pair_is_wrong(seed):
    """Search cases in whole batches, where the lane runner hands each pair's
    result on or redoes the pair on its own."""
    pairs, bad = batch_search(25, seed)
    assert pairs == 600
    if bad:
        pytest.fail(f"{len(bad)} wrong pairs, the first:\n"
                    + "\n\n".join("; ".join(faults) + "\n" + case.repro() for case, faults in bad[:3]))


def test_search_cases_cover_the_roads():
    """The generator reaches every problem type, both engines, the lanes and
    the range failures it is meant to probe."""
    rng = np.random.default_rng(7)
    cases = [make_case(rng) for _ in range(400)]
    kinds = {(c.gap, c.mode, c.other is not None, c.double) for c in cases}
    assert len(kinds) == 12  # lanes run float64 only
    assert min(c.temperature for c in cases) < 0.02 and max(c.temperature for c in cases) > 1.5
    refused = sum(not check(c)[1] for c in cases[:200])
    assert 20 < refused < 180


# ---- ordinary problems stay in the scaled range ----

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def protein_params():
    """A symmetric random matrix with +5 on the diagonal; gaps 10 to open, 1 to extend."""
    rng = np.random.default_rng(0)
    m = rng.normal(-1.0, 1.0, (20, 20))
    m = (m + m.T) / 2 + np.eye(20) * 5.0
    return vk.AlignParams(m, PROTEIN, 10.0, 1.0, 10.0, 1.0)


def protein_pairs(rng, n):
    """n related protein pairs of 60 to 250 letters: substitutions at 10-70 %
    and a few indels."""
    letters = np.array(list(PROTEIN))
    out = []
    for _ in range(n):
        a = rng.choice(letters, int(rng.integers(60, 251)))
        b = a.copy()
        mutated = rng.random(len(b)) < rng.uniform(0.1, 0.7)
        b[mutated] = rng.choice(letters, int(mutated.sum()))
        b = list(b)
        for _ in range(int(rng.integers(0, 6))):
            at = int(rng.integers(0, len(b)))
            if rng.random() < 0.5:
                del b[at:at + int(rng.integers(1, 8))]
            else:
                b[at:at] = list(rng.choice(letters, int(rng.integers(1, 8))))
        out.append(("".join(a), "".join(b)))
    return out


def test_ordinary_protein_pairs_stay_in_the_scaled_range():
    """Protein pairs of 60-250 letters at temperatures 0.25-4 under all four
    problem types: the scaled pass holds at least 99 % of them, per pair and in
    lanes, and agrees with the log-space pass."""
    rng = np.random.default_rng(11)
    p = protein_params()
    code = {c: k for k, c in enumerate(PROTEIN)}
    with_lanes = bool([lv for lv in vk.available_isa_levels() if lv != "scalar_fallback"])
    n_pairs = refused = lanes_refused = 0
    for gap, mode in SOFT_FUNCS:
        f = getattr(vk, SOFT_FUNCS[gap, mode] + "_double")
        for k in range(25):  # two pairs of one temperature each
            pairs = protein_pairs(rng, 2)
            t = float(np.exp(rng.uniform(np.log(0.25), np.log(4.0))))
            wants = [f(a, b, p, temperature=t, soft_impl="log") for a, b in pairs]
            for (a, b), (want_score, want) in zip(pairs, wants):
                n_pairs += 1
                try:
                    score, grad = f(a, b, p, temperature=t)
                except ValueError:
                    refused += 1
                    continue
                assert close(score, want_score, REL)
                np.testing.assert_allclose(flat(grad), flat(want), rtol=REL, atol=REL * np.abs(flat(want)).max())
            if not with_lanes:
                continue
            out = vk._soft_lanes([[code[c] for c in a] for a, _ in pairs], [[code[c] for c in b] for _, b in pairs],
                                 p, gap == "affine", mode == "local", t)
            assert out["weights_usable"]
            for lane, (want_score, want) in zip(out["lanes"], wants):
                if lane["ok"] != 1:
                    lanes_refused += 1
                    continue
                assert close(lane["log_z"] * t, want_score, REL)
                np.testing.assert_allclose(np.concatenate([lane["grad"], lane["gaps"]]), flat(want), rtol=REL,
                                           atol=REL * np.abs(flat(want)).max())
    assert n_pairs == 200
    assert refused <= 2 and lanes_refused <= 2
