"""The logistic link: probabilities, the intercept fit and one step of the
weighted gradient over a batch."""
import gc
import math
import re
import warnings

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import dna_params, flat, random_pairs, records

L = vk.logistic

FINITE = "varkel.logistic.fit_alpha: alpha0 and tol must be finite, tol >= 0"
NONFINITE = "varkel.logistic.fit_alpha: non-finite derivative (a score is NaN or infinite)"
BRACKET = "varkel.logistic.fit_alpha: could not bracket the root"
CONVERGE = "varkel.logistic.fit_alpha: did not converge"
EMPTY = "varkel: empty batch has no alphabet"
NO_SCORE = "varkel: score not valid; call score_and_grad() first"
NO_GRAD = "varkel: gradient not computed; call compute_grad() first"


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.uint64)


def expit_ref(s, a):
    """1 / (exp(-(a + s)) + 1) with the C library's exp (Python's math.exp), overflow giving infinity."""
    try:
        e = math.exp(-(a + s))
    except OverflowError:
        e = math.inf
    return 1.0 / (e + 1.0)


def simulated(n, alpha, seed):
    rng = np.random.default_rng(seed)
    s = rng.normal(0.0, 2.0, n)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-(alpha + s)))).astype(np.float64)
    return s, y


@pytest.fixture(scope="module")
def sim():
    """10,000 scores (three blocks) with labels drawn at intercept 0.7."""
    return simulated(10_000, 0.7, seed=5)


def raises_exactly(exc, message):
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def stationary(s, y, alpha):
    p = L.probabilities(s, alpha)
    g = math.fsum(y - p)
    h = math.fsum(p * (1.0 - p))
    return abs(g) <= 1e-10 * h * max(abs(alpha), 1.0)


class FitFailed(Exception):
    pass


def ref_evaluate(s, y, alpha):
    """(g, h) summed per block of 4096 elements, the block sums added in block order."""
    g_tot = h_tot = 0.0
    for b in range(0, len(s), 4096):
        g = h = 0.0
        for si, yi in zip(s[b:b + 4096], y[b:b + 4096]):
            p = expit_ref(si, alpha)
            g += yi - p
            h += (1.0 - p) * p
        g_tot += g
        h_tot += h
    return g_tot, h_tot


def ref_fit(s, y, alpha0, tol=1e-12, max_newton=8, maxiter=200):
    """A plain transcription of the intercept fit: returns (alpha, phases reached)
    or raises FitFailed with the module's message."""
    s, y = [float(v) for v in s], [float(v) for v in y]
    if not (math.isfinite(alpha0) and math.isfinite(tol)) or tol < 0:
        raise FitFailed(FINITE)
    phases = []

    def ev(x):
        g, h = ref_evaluate(s, y, x)
        if not (math.isfinite(g) and math.isfinite(h)):
            raise FitFailed(NONFINITE)
        return g, h

    def scale(x):
        return abs(x) if abs(x) > 1.0 else 1.0

    alpha = alpha0
    if max_newton > 0:
        phases.append("newton")
        g, h = ev(alpha)
        k = 0
        while h > 0:
            step = g / h
            if not math.isfinite(step) or abs(step) > 1:
                break
            alpha = alpha + step
            if abs(step) <= tol * scale(alpha):
                return alpha, phases
            k += 1
            if k == max_newton:
                break
            g, h = ev(alpha)
    phases.append("bracket")
    lo, hi = alpha - 1.0, alpha + 1.0
    if maxiter == 0:
        raise FitFailed(BRACKET)
    if maxiter > 0:
        for end, sign in (("lo", -1.0), ("hi", 1.0)):
            d, count = 1.0, 1
            x = lo if end == "lo" else hi
            while sign * ev(x)[0] > 0:
                if count == maxiter:
                    raise FitFailed(BRACKET)
                x, d, count = x + sign * d, 2.0 * d, count + 1
                phases.append("grow")
            lo, hi = (x, hi) if end == "lo" else (lo, x)
    phases.append("rtsafe")
    x = lo if lo > alpha else alpha
    x = hi if hi < x else x
    g, h = ev(x)
    if maxiter <= 0:
        raise FitFailed(CONVERGE)
    if g == 0:
        return x, phases
    dx = dx_old = hi - lo
    i = 0
    while True:
        d = (hi - lo) * 0.5
        x_new = d + lo
        if h > 0:
            t = x + g / h
            if lo <= t <= hi and abs(2 * g) <= abs(h * dx_old):
                d, x_new = g / h, t
        if abs(d) <= tol * scale(x_new):
            return x_new, phases
        g, h = ev(x_new)
        i += 1
        if i == maxiter:
            raise FitFailed(CONVERGE)
        if g > 0:
            lo = x_new
        elif g == 0:
            return x_new, phases
        else:
            hi = x_new
        dx_old, dx, x = dx, d, x_new


# ---- probabilities ------------------------------------------------------------------


@pytest.mark.parametrize("alpha", [0.0, -1.25, 3.5])
@pytest.mark.parametrize("n_threads", [1, 3, 0, -2])
def test_probabilities_match_the_c_expression(alpha, n_threads):
    rng = np.random.default_rng(1)
    special = [0.0, -0.0, 36.0, 36.74, 36.75, 40.0, 800.0, -709.0, -709.79, -710.0, -720.0, -1e300, 1e300,
               math.inf, -math.inf, math.nan, 5e-324, -5e-324]
    s = np.concatenate([rng.normal(0.0, 30.0, 9000), special])  # three blocks
    p = L.probabilities(s, alpha, n_threads=n_threads)
    assert p.dtype == np.float64 and p.shape == s.shape
    ref = np.array([expit_ref(x, alpha) for x in s])
    np.testing.assert_array_equal(bits(p), bits(ref))
    tail = dict(zip(special, p[-len(special):]))
    assert tail[40.0] == 1.0 and tail[800.0] == 1.0 and tail[math.inf] == 1.0
    assert tail[-720.0] == 0.0 and tail[-1e300] == 0.0 and tail[-math.inf] == 0.0
    assert math.isnan(p[-3])


def test_probabilities_small_cases_and_array_conversion():
    assert L.probabilities(np.array([0.0]), 0.0).tolist() == [0.5]
    empty = L.probabilities(np.array([]), 1.0)
    assert empty.dtype == np.float64 and empty.shape == (0,)
    ro = np.arange(6.0)
    ro.flags.writeable = False
    expected = L.probabilities(np.arange(6.0)[::2].copy(), 0.5)
    np.testing.assert_array_equal(L.probabilities(ro[::2], 0.5), expected)  # strided: converted
    np.testing.assert_array_equal(L.probabilities(np.arange(0, 6, 2, dtype=np.float32), 0.5), expected)
    out = L.probabilities(ro, 0.0)
    out[0] = 7.0  # the result owns its buffer
    assert ro[0] == 0.0


# ---- fit_alpha --------------------------------------------------------------------------


def test_fit_alpha_is_stationary_and_independent_of_threads(sim):
    s, y = sim
    fits = [L.fit_alpha(s, y, 0.0, n_threads=t) for t in (1, 2, 8, 0, -1)]
    assert len({bits(a).item() for a in fits}) == 1
    assert stationary(s, y, fits[0])
    assert abs(fits[0] - 0.7) < 0.1
    # 4097 elements: one full block and one of a single element.
    s2, y2 = s[:4097], y[:4097]
    assert len({bits(L.fit_alpha(s2, y2, -2.0, n_threads=t)).item() for t in (1, 2, 64)}) == 1


def test_fit_alpha_newton_phase_alone(sim):
    s, y = sim
    a = L.fit_alpha(s, y, 0.5)
    # A start near the root needs no bracket: with no bracket evaluation allowed
    # the fit still returns, with the same bits.
    assert bits(L.fit_alpha(s, y, 0.5, maxiter=0)) == bits(a)
    assert stationary(s, y, a)
    # g is exactly 0 at the start: the first Newton step is 0 and passes the test.
    assert L.fit_alpha(np.zeros(2), np.array([0.0, 1.0]), 0.0, maxiter=0) == 0.0


@pytest.fixture(scope="module")
def two_blocks():
    """5000 scores (a full block and a partial one) with labels drawn at intercept 0.7."""
    return simulated(5000, 0.7, seed=9)


# Each case names the last phase its fit reaches ("grow": the bracket had to be
# widened beyond alpha +- 1), or the error it ends with.
@pytest.mark.parametrize(
    "alpha0, kwargs, outcome",
    [
        (0.5, {}, "newton"),
        (0.5, dict(tol=1e-3), "newton"),
        (0.5, dict(max_newton=1), "rtsafe"),
        (0.5, dict(max_newton=0), "rtsafe"),
        (0.5, dict(max_newton=0, maxiter=2), CONVERGE),
        (0.5, dict(max_newton=0, maxiter=-1), CONVERGE),
        (0.5, dict(tol=0.0, maxiter=20), CONVERGE),
        (0.5, dict(tol=-0.0, maxiter=20), CONVERGE),
        (40.0, {}, "grow"),
        (-40.0, {}, "grow"),
        (-300.0, dict(max_newton=0), "grow"),
        (40.0, dict(maxiter=7), "grow"),
        (40.0, dict(maxiter=6), BRACKET),
    ],
)
def test_fit_alpha_matches_the_reference_fit(two_blocks, alpha0, kwargs, outcome):
    s, y = two_blocks
    try:
        expected, phases = ref_fit(s, y, alpha0, **kwargs)
    except FitFailed as failure:
        assert str(failure) == outcome
        with raises_exactly(RuntimeError, outcome):
            L.fit_alpha(s, y, alpha0, **kwargs)
        return
    assert ("grow" if "grow" in phases else phases[-1]) == outcome
    for n_threads in (1, 3):
        assert bits(L.fit_alpha(s, y, alpha0, n_threads=n_threads, **kwargs)) == bits(expected)


@pytest.mark.parametrize(
    "scores, labels, alpha0",
    [
        ([0.0, 0.0], [0.0, 1.0], 0.0),
        ([-1.0, 0.5, 2.0, math.inf, -math.inf], [0.0, 1.0, 0.0, 1.0, 0.0], 0.0),
        (np.linspace(-3.0, 3.0, 50), np.ones(50), 0.0),  # all 1: p rounds to 1 first
        (np.linspace(-3.0, 3.0, 50), np.linspace(0.05, 0.9, 50), -2.0),  # soft labels
        ([1e3, -1e3, 0.0], [1.0, 0.0, 0.3], 700.0),  # saturated terms from the start
    ],
)
def test_fit_alpha_matches_the_reference_on_small_inputs(scores, labels, alpha0):
    s, y = np.asarray(scores, dtype=np.float64), np.asarray(labels, dtype=np.float64)
    expected, _ = ref_fit(s, y, alpha0)
    assert bits(L.fit_alpha(s, y, alpha0)) == bits(expected)


def test_fit_alpha_far_start_goes_through_the_bracket(sim):
    s, y = sim
    # |g / h| > 1 at alpha0 = 40: Newton stops at once and the bracket grows by
    # doubling steps (40 - 1, 40 - 2, 40 - 4, ... reach the root near 0.7 only
    # after several lower ends).
    for maxiter in (0, 1, 5):
        with raises_exactly(RuntimeError, BRACKET):
            L.fit_alpha(s, y, 40.0, maxiter=maxiter)
    a = L.fit_alpha(s, y, 40.0)
    assert stationary(s, y, a)
    assert abs(a - L.fit_alpha(s, y, 0.0)) <= 1e-12 * max(abs(a), 1.0)
    # Without Newton steps the bracket starts at alpha0 itself.
    b = L.fit_alpha(s, y, -30.0, max_newton=0)
    assert stationary(s, y, b)


def test_fit_alpha_safeguarded_phase(sim):
    s, y = sim
    # max_newton = 0 from just left of the root: the bracket [alpha0 - 1, alpha0 + 1]
    # holds at once (one evaluation per end), so maxiter = 1 fails in the
    # safeguarded phase, and more evaluations converge there.
    with raises_exactly(RuntimeError, CONVERGE):
        L.fit_alpha(s, y, 0.5, max_newton=0, maxiter=1)
    # maxiter < 0 skips the bracket search and fails in the safeguarded phase.
    with raises_exactly(RuntimeError, CONVERGE):
        L.fit_alpha(s, y, 0.5, maxiter=-1, max_newton=0)
    a = L.fit_alpha(s, y, 0.5, max_newton=0, maxiter=8)
    assert stationary(s, y, a)
    assert abs(a - L.fit_alpha(s, y, 0.5)) <= 1e-12 * max(abs(a), 1.0)


def test_fit_alpha_edge_inputs():
    empty = np.array([])
    assert L.fit_alpha(empty, empty, 1.5) == 1.5
    with raises_exactly(RuntimeError, BRACKET):
        L.fit_alpha(empty, empty, 1.5, maxiter=0)
    # All labels 1: the fit runs until every p rounds to 1 and returns a large finite alpha.
    s = np.linspace(-3.0, 3.0, 50)
    a = L.fit_alpha(s, np.ones(50), 0.0)
    assert math.isfinite(a) and a > 30.0
    # Infinite scores give p exactly 0 or 1 and finite terms.
    s = np.array([-1.0, 0.5, 2.0, math.inf, -math.inf])
    y = np.array([0.0, 1.0, 0.0, 1.0, 0.0])
    a = L.fit_alpha(s, y, 0.0)
    assert stationary(s[:3], y[:3], a)
    # tol = -0.0 is accepted (g is exactly 0 at the start here).
    assert L.fit_alpha(np.zeros(2), np.array([0.0, 1.0]), 0.0, tol=-0.0) == 0.0


@pytest.mark.parametrize(
    "scores, labels, kwargs, exc, message",
    [
        ([0.0, 1.0], [0.0, 1.0], dict(alpha0=math.nan), ValueError, FINITE),
        ([0.0, 1.0], [0.0, 1.0], dict(alpha0=-math.inf), ValueError, FINITE),
        ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=math.inf), ValueError, FINITE),
        ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=math.nan), ValueError, FINITE),
        ([0.0, 1.0], [0.0, 1.0], dict(alpha0=0.0, tol=-1e-3), ValueError, FINITE),
        ([0.0, math.nan], [0.0, 1.0], dict(alpha0=0.0), ValueError, NONFINITE),
        ([0.0, 1.0], [0.0, math.nan], dict(alpha0=0.0), ValueError, NONFINITE),
        ([0.0, math.nan], [0.0, 1.0], dict(alpha0=0.0, max_newton=0), ValueError, NONFINITE),
        ([0.0, 1.0, 2.0], [0.0, 1.0], dict(alpha0=0.0), ValueError,
         "varkel.logistic: scores and labels must have the same length (3 vs 2)"),
        ([-1.0, 1.0], [1.0, 0.0], dict(alpha0=50.0, maxiter=0), RuntimeError, BRACKET),
        ([-1.0, 1.0], [1.0, 0.0], dict(alpha0=50.0, maxiter=-3), RuntimeError, CONVERGE),
        ([-1.0, 1.0], [1.0, 0.0], dict(alpha0=50.0, maxiter=7), RuntimeError, CONVERGE),
    ],
)
def test_fit_alpha_errors(scores, labels, kwargs, exc, message):
    with pytest.raises(exc) as info:
        L.fit_alpha(np.array(scores), np.array(labels), **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: L.fit_alpha([0.0, 1.0], np.zeros(2), 0.0),
        lambda: L.fit_alpha(None, np.zeros(2), 0.0),
        lambda: L.fit_alpha(np.zeros((2, 1)), np.zeros(2), 0.0),
        lambda: L.fit_alpha(np.zeros(2), np.zeros(2), None),
        lambda: L.fit_alpha(np.zeros(2), np.zeros(2), 0.0, maxiter=2.0),
        lambda: L.probabilities(np.zeros(2), 0.0, n_threads=None),
    ],
)
def test_argument_types(call):
    with pytest.raises(TypeError):
        call()


# ---- step over a batch ------------------------------------------------------------------


def fitted_batch(Batch, n_threads, n_pairs=4500, grad_mode="hard", seed=3):
    a, b = random_pairs(n_pairs, 8, seed=seed)
    batch = Batch(n_threads, gap_model="affine", mode="local", grad_mode=grad_mode)
    batch.add_many(a, b, dna_params())
    batch.score_and_grad()
    return batch


def batch_labels(batch, seed=7):
    s = batch.scores()
    rng = np.random.default_rng(seed)
    return (rng.random(len(s)) < 1.0 / (1.0 + np.exp(-(s - np.median(s))))).astype(np.float64)


@pytest.mark.parametrize("Batch", [vk.SeqPairBatch, vk.SeqPairBatchDouble], ids=["f32", "f64"])
def test_step_equals_fit_and_weighted_grad(Batch):
    # 4500 pairs: two blocks of elements and of gradient records.
    results = []
    for n_threads in (1, 2, 8):
        batch = fitted_batch(Batch, n_threads)
        y = batch_labels(batch)
        scores, recs = batch.scores(), records(batch)
        st = L.step(batch, y, -3.0)
        assert isinstance(st, L.Step)
        assert bits(st.alpha) == bits(L.fit_alpha(scores, y, -3.0))
        w = y - L.probabilities(scores, st.alpha)
        np.testing.assert_array_equal(bits(flat(st.grad)), bits(flat(batch.weighted_grad(w))))
        assert st.grad.to_dict()["alphabet"] == "ACGT"
        # The batch is unchanged.
        np.testing.assert_array_equal(bits(batch.scores()), bits(scores))
        np.testing.assert_array_equal(bits(records(batch)), bits(recs))
        results.append((bits(st.alpha).item(), bits(flat(st.grad)).tobytes()))
    assert len(set(results)) == 1


def test_step_gradient_is_the_profile_likelihood_derivative():
    """On a soft batch, grad is the derivative of max over alpha of the log-likelihood."""
    a, b = random_pairs(40, 10, seed=11)
    rng = np.random.default_rng(2)
    y = (rng.random(40) < 0.5).astype(np.float64)
    params = dna_params(1.0, -0.5, gaps=(1.5, 0.4, 1.2, 0.3))
    base = flat(params)
    N = 4

    def build(vec):
        return vk.AlignParams(vec[:16].reshape(N, N), "ACGT", *vec[16:])

    batch = vk.SeqPairBatchDouble(2, gap_model="affine", mode="global", grad_mode="soft")
    batch.add_many(a, b, params)
    batch.score_and_grad()
    st = L.step(batch, y, 0.0)

    def profile_loglik(vec):
        batch.set_params(build(vec))
        batch.score_and_grad()
        s = batch.scores()
        alpha = L.fit_alpha(s, y, st.alpha)
        z = alpha + s
        # log p = -log(1 + e^-z), log(1 - p) = -log(1 + e^z)
        return math.fsum(-y * np.logaddexp(0.0, -z) - (1.0 - y) * np.logaddexp(0.0, z))

    h = 1e-4
    fd = np.empty_like(base)
    for k in range(base.size):
        up, down = base.copy(), base.copy()
        up[k] += h
        down[k] -= h
        fd[k] = (profile_loglik(up) - profile_loglik(down)) / (2.0 * h)
    g = flat(st.grad)
    np.testing.assert_allclose(g, fd, rtol=1e-6, atol=1e-6 * np.abs(g).max())


@pytest.mark.parametrize("Batch", [vk.SeqPairBatch, vk.SeqPairBatchDouble], ids=["f32", "f64"])
def test_step_errors(Batch):
    with pytest.warns(DeprecationWarning):
        untyped = Batch()
    with raises_exactly(RuntimeError, EMPTY):
        L.step(untyped, np.array([]), 0.0)
    with pytest.raises(ValueError) as info:
        L.step(untyped, np.zeros(2), 0.0)
    assert str(info.value) == "varkel.logistic.step: needs one label per pair (got 2 labels for 0 pairs)"
    with raises_exactly(RuntimeError, EMPTY):
        L.step(Batch(1, grad_mode="hard"), np.array([]), 0.0)

    a, b = random_pairs(5, 6, seed=1)
    y = np.array([1.0, 0.0, 1.0, 0.0, 0.0])
    batch = Batch(2, grad_mode="hard")
    batch.add_many(a, b, dna_params())
    with raises_exactly(RuntimeError, NO_SCORE):
        L.step(batch, y, 0.0)
    batch.score_and_grad()
    with pytest.raises(ValueError) as info:
        L.step(batch, y[:3], 0.0)
    assert str(info.value) == "varkel.logistic.step: needs one label per pair (got 3 labels for 5 pairs)"
    with raises_exactly(ValueError, FINITE):
        L.step(batch, y, math.nan)
    with raises_exactly(ValueError, NONFINITE):
        L.step(batch, np.array([1.0, 0.0, math.nan, 0.0, 0.0]), 0.0)
    L.step(batch, y, 0.0)
    batch.set_params(dna_params(3.0))
    with raises_exactly(RuntimeError, NO_SCORE):
        L.step(batch, y, 0.0)
    # A gradient held by the deprecated align_full() counts as not computed.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        batch.align_full()
    with raises_exactly(RuntimeError, NO_GRAD):
        L.step(batch, y, 0.0)
    batch.compute_grad()
    L.step(batch, y, 0.0)

    none = Batch(2, grad_mode="none")
    none.add_many(a, b, dna_params())
    none.score_and_grad()
    with raises_exactly(RuntimeError, NO_GRAD):
        L.step(none, y, 0.0)
    with pytest.raises(TypeError):
        L.step(object(), y, 0.0)
    with pytest.raises(TypeError):
        L.step(batch, list(y), 0.0)


def test_step_object():
    a, b = random_pairs(6, 6, seed=4)
    batch = vk.SeqPairBatch(1, grad_mode="hard")
    batch.add_many(a, b, dna_params())
    batch.score_and_grad()
    st = L.step(batch, np.array([1.0, 0.0, 1.0, 1.0, 0.0, 0.0]), 0.0)
    assert repr(st) == "Step(alpha=%f)" % st.alpha
    with pytest.raises(TypeError):
        L.Step()
    with pytest.raises(AttributeError):
        st.alpha = 1.0
    # grad refers into the Step and keeps it alive.
    g = st.grad
    g.gap_open_a = 2.0
    assert st.grad.gap_open_a == 2.0
    expected = flat(st.grad)
    del st
    gc.collect()
    np.testing.assert_array_equal(flat(g), expected)
