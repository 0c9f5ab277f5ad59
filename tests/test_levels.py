"""The vector level against the scalar code: the same bits for every entry point.

Every result (scores, hard gradients, aligned strings, coordinates, guides) must be
identical whether a computation runs at the vector level or at "scalar_fallback".
Problems are random, with real-valued costs, lengths 0 to ~40 and B lengths around
the lane counts; a few use non-finite costs.
"""
import math

import numpy as np
import pytest

import varkel_ext as vk

LEVELS = vk.available_isa_levels()
VEC = LEVELS[-1]
pytestmark = pytest.mark.skipif(len(LEVELS) < 2, reason="no vector level on this build")

SYMBOLS = "ACGT"
PAIR_CLASSES = [vk.SeqPair, vk.SeqPairDouble]
TRACEBACKS = ["pointers", "scores", "hirschberg", "hirschberg_pmax"]


def same(a, b):
    """Equal bits, NaN equal to NaN (payloads aside)."""
    if a is None or b is None:
        return a is b
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and same(a.ravel().tolist(), b.ravel().tolist())
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    return a == b


def random_params(rng, kind="mixed"):
    n = len(SYMBOLS)
    if kind == "int":
        m = np.where(np.eye(n, dtype=bool), 2.0, -1.0)
        gaps = [3.0, 1.0, 2.5, 0.5]
    else:
        m = np.round(rng.normal(0.0, 2.0, (n, n)), 3) + np.eye(n) * 2.0
        gaps = list(np.round(rng.uniform(0.0, 3.0, 4), 3))
        if kind == "negative":
            gaps[rng.integers(0, 4)] = -float(np.round(rng.uniform(0.05, 0.5), 3))
        elif kind == "zero":
            gaps[rng.integers(0, 4)] = 0.0
    return vk.AlignParams(m, SYMBOLS, *gaps)


def special_params(case):
    m = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
    gaps = [3.0, 1.0, 2.5, 0.5]
    if case == "nan_gap":
        gaps[1] = float("nan")
    elif case == "inf_open":
        gaps[0] = float("inf")
    elif case == "neg_inf_extend":
        gaps[3] = -float("inf")
    elif case == "nan_matrix":
        m[1, 2] = float("nan")
    elif case == "inf_matrix":
        m[0, 0] = float("inf")
    return vk.AlignParams(m, SYMBOLS, *gaps)


def random_seq(rng, length):
    return "".join(rng.choice(list(SYMBOLS), size=length))


def related(rng, a, length):
    """A mutated copy of a (insertions, deletions, substitutions), cut to about length."""
    out = []
    for ch in a:
        r = rng.random()
        if r < 0.1:
            continue
        if r < 0.2:
            out.append(random_seq(rng, int(rng.integers(1, 6))))
        out.append(ch if rng.random() < 0.8 else random_seq(rng, 1))
    s = "".join(out)
    if len(s) < length:
        s += random_seq(rng, length - len(s))
    return s[:length]


def pair_outcome(cls, a, b, params, level, mode, traceback, gap_model="affine", fill=None, hb_cutoff=None):
    """Everything a single pair reports, or the error it raised."""
    try:
        p = cls(a, b, params, gap_model=gap_model, mode=mode, grad_mode="hard", kernel=level, traceback=traceback)
        if fill is not None:
            p.fill = fill
        if hb_cutoff is not None:
            p.hb_cutoff = hb_cutoff
        score, grad = p.score_and_grad()
        d = grad.to_dict()
        return (
            score,
            d["matrix"],
            [d[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")],
            p.aligned(),
            p.coordinates(),
            p.guide_j,
        )
    except Exception as e:  # the same error at both levels counts as the same outcome
        return ("error", type(e).__name__, str(e))


def check_pair(cls, a, b, params, **kw):
    ref = pair_outcome(cls, a, b, params, "scalar_fallback", **kw)
    got = pair_outcome(cls, a, b, params, VEC, **kw)
    assert same(got, ref), (cls.__name__, a, b, kw, got, ref)


def lengths_b(lanes=(2, 4)):
    base = {0, 1, 2, 3, 5, 7, 8, 9}
    for w in lanes:
        base |= {w * 5 - 1, w * 5, w * 5 + 1}
    return sorted(base)


@pytest.mark.parametrize("cls", PAIR_CLASSES, ids=["f32", "f64"])
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("traceback", TRACEBACKS)
def test_single_pairs_random(cls, mode, traceback):
    rng = np.random.default_rng(hash((cls.__name__, mode, traceback)) % 2**32)
    kinds = ["int", "mixed", "zero"] + (["negative"] if traceback in ("pointers", "scores") else [])
    for trial in range(60):
        params = random_params(rng, kinds[trial % len(kinds)])
        la = int(rng.integers(0, 41))
        lb = lengths_b()[trial % len(lengths_b())] if trial % 2 else int(rng.integers(0, 41))
        a = random_seq(rng, la)
        b = related(rng, a, lb) if trial % 3 else random_seq(rng, lb)
        cutoff = int(rng.integers(1, 5)) if traceback.startswith("hirschberg") else None
        check_pair(cls, a, b, params, mode=mode, traceback=traceback, hb_cutoff=cutoff)


@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("traceback", ["pointers", "scores", "hirschberg"])
def test_rowwise_fill(mode, traceback):
    rng = np.random.default_rng(7 + len(mode) + len(traceback))
    for trial in range(30):
        params = random_params(rng, ["int", "mixed", "zero"][trial % 3])
        a = random_seq(rng, int(rng.integers(0, 41)))
        b = related(rng, a, int(rng.integers(0, 41)))
        check_pair(vk.SeqPairDouble, a, b, params, mode=mode, traceback=traceback, fill="rowwise",
                   hb_cutoff=int(rng.integers(1, 6)))


@pytest.mark.parametrize("cls", PAIR_CLASSES, ids=["f32", "f64"])
@pytest.mark.parametrize("mode", ["global", "local"])
def test_gaps_across_lanes_and_strips(cls, mode):
    # Long horizontal and vertical gaps that cross lane, segment and strip
    # boundaries, B lengths around multiples of 256.
    rng = np.random.default_rng(11)
    params = vk.AlignParams(np.where(np.eye(4, dtype=bool), 3.0, -2.0), SYMBOLS, 2.0, 0.25, 1.5, 0.375)
    for lb in (255, 256, 257, 261):
        b = random_seq(rng, lb)
        a = b[:40] + b[200:230]
        for tb in ("pointers", "scores"):
            check_pair(cls, a, b, params, mode=mode, traceback=tb)
            check_pair(cls, b, a, params, mode=mode, traceback=tb)
    check_pair(vk.SeqPairDouble, a, b, params, mode=mode, traceback="scores", fill="rowwise")


@pytest.mark.parametrize("case", ["nan_gap", "inf_open", "neg_inf_extend", "nan_matrix", "inf_matrix"])
@pytest.mark.parametrize("cls", PAIR_CLASSES, ids=["f32", "f64"])
def test_non_finite_costs(case, cls):
    rng = np.random.default_rng(5)
    params = special_params(case)
    for mode in ("global", "local"):
        for tb in ("pointers", "scores"):
            for la, lb in ((0, 3), (4, 0), (7, 9), (13, 5)):
                a, b = random_seq(rng, la), random_seq(rng, lb)
                check_pair(cls, a, b, params, mode=mode, traceback=tb)


@pytest.mark.parametrize("mode", ["global", "local"])
def test_linear_gaps(mode):
    rng = np.random.default_rng(3)
    for trial in range(20):
        params = random_params(rng, ["int", "mixed"][trial % 2])
        a = random_seq(rng, int(rng.integers(0, 30)))
        b = related(rng, a, int(rng.integers(0, 30)))
        for cls in PAIR_CLASSES:
            check_pair(cls, a, b, params, mode=mode, traceback="pointers", gap_model="linear")
