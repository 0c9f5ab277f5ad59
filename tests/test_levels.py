"""The vector level against the scalar code: the same bits for every entry point.

Every result (scores, hard gradients, aligned strings, coordinates, guides) must be
identical whether a computation runs at the vector level or at "scalar_fallback".
Problems are random, with real-valued costs, lengths 0 to ~40 and B lengths around
the lane counts; a few use non-finite costs.
"""
import struct
import zlib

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
    """Equal bits, NaN included: every road returns the one quiet NaN for a NaN score."""
    if a is None or b is None:
        return a is b
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and same(a.ravel().tolist(), b.ravel().tolist())
    if isinstance(a, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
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
    elif case == "overflow_f32":
        # Finite costs whose sums overflow float32 (inf, then inf - inf = NaN) but not float64.
        m = np.where(np.eye(4, dtype=bool), 3e38, -2.9e38)
        gaps = [2e38, 1.5e38, 3e38, 1e38]
    elif case == "overflow_f64":
        m = np.where(np.eye(4, dtype=bool), 1.7e308, -1.6e308)
        gaps = [1e308, 0.9e308, 1.7e308, 0.5e308]
    elif case == "negative_zero":
        # Signed zeros everywhere: ties, and borders whose sign depends on the sum order.
        m = np.full((4, 4), -0.0)
        gaps = [-0.0, -0.0, 0.0, -0.0]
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


# A Hirschberg traceback refuses a negative or NaN gap cost once A is longer
# than its cutoff.
HIRSCHBERG_REFUSES = 'varkel: traceback="hirschberg" / "hirschberg_pmax" needs non-negative gap penalties'


def check_pair(cls, a, b, params, refused=None, **kw):
    """Both levels give the same outcome: a result, or, when `refused` names
    one, that error at both levels."""
    ref = pair_outcome(cls, a, b, params, "scalar_fallback", **kw)
    got = pair_outcome(cls, a, b, params, VEC, **kw)
    assert same(got, ref), (cls.__name__, a, b, kw, got, ref)
    if refused is None:
        assert ref[0] != "error", (cls.__name__, a, b, kw, ref)
    else:
        assert ref[0] == "error" and ref[2].startswith(refused), (cls.__name__, a, b, kw, ref)


def lengths_b(lanes=(2, 4)):
    base = {0, 1, 2, 3, 5, 7, 8, 9}
    for w in lanes:
        base |= {w * 5 - 1, w * 5, w * 5 + 1}
    return sorted(base)


@pytest.mark.parametrize("cls", PAIR_CLASSES, ids=["f32", "f64"])
@pytest.mark.parametrize("mode", ["global", "local"])
@pytest.mark.parametrize("traceback", TRACEBACKS)
def test_single_pairs_random(cls, mode, traceback):
    rng = np.random.default_rng(zlib.crc32(f"{cls.__name__} {mode} {traceback}".encode()))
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


SPECIALS = ["nan_gap", "inf_open", "neg_inf_extend", "nan_matrix", "inf_matrix", "negative_zero", "overflow_f32",
            "overflow_f64"]


@pytest.mark.parametrize("case", SPECIALS)
@pytest.mark.parametrize("cls", PAIR_CLASSES, ids=["f32", "f64"])
def test_special_costs(case, cls):
    rng = np.random.default_rng(5)
    params = special_params(case)
    for mode in ("global", "local"):
        for tb in TRACEBACKS:
            for la, lb in ((0, 3), (4, 0), (7, 9), (13, 5)):
                a, b = random_seq(rng, la), random_seq(rng, lb)
                refused = tb.startswith("hirschberg") and case in ("nan_gap", "neg_inf_extend") and la > 2
                for gap_model in ("affine", "linear"):
                    check_pair(cls, a, b, params, refused=HIRSCHBERG_REFUSES if refused else None, mode=mode,
                               traceback=tb, gap_model=gap_model, hb_cutoff=2)


@pytest.mark.parametrize("mode", ["global", "local"])
def test_linear_gaps(mode):
    rng = np.random.default_rng(3)
    for trial in range(20):
        params = random_params(rng, ["int", "mixed"][trial % 2])
        a = random_seq(rng, int(rng.integers(0, 30)))
        b = related(rng, a, int(rng.integers(0, 30)))
        for cls in PAIR_CLASSES:
            check_pair(cls, a, b, params, mode=mode, traceback="pointers", gap_model="linear")


SCORE_FUNCS = [
    ("nw_score", vk.SeqPair, "linear", "global"),
    ("nw_score_double", vk.SeqPairDouble, "linear", "global"),
    ("sw_score", vk.SeqPair, "linear", "local"),
    ("sw_score_double", vk.SeqPairDouble, "linear", "local"),
    ("nw_score_affine", vk.SeqPair, "affine", "global"),
    ("nw_score_affine_double", vk.SeqPairDouble, "affine", "global"),
    ("sw_score_affine", vk.SeqPair, "affine", "local"),
    ("sw_score_affine_double", vk.SeqPairDouble, "affine", "local"),
]


def score_only_mismatches(seed, trials):
    """Score-only free functions at both levels against the scalar full fill."""
    rng = np.random.default_rng(seed)
    bad = []
    specials = SPECIALS
    for t in range(trials):
        if t % 10 == 9:
            params = special_params(specials[(t // 10) % len(specials)])
        else:
            params = random_params(rng, ["int", "mixed", "zero", "negative"][t % 4])
        a = random_seq(rng, int(rng.integers(0, 41)))
        lb = lengths_b()[t % len(lengths_b())] if t % 2 else int(rng.integers(0, 41))
        b = related(rng, a, lb)
        for name, cls, gap_model, mode in SCORE_FUNCS:
            fn = getattr(vk, name)
            vec = fn(a, b, params, kernel=VEC)
            ref = fn(a, b, params, kernel="scalar_fallback")
            full = cls(a, b, params, gap_model=gap_model, mode=mode, kernel="scalar_fallback",
                       traceback="scores")
            full.align_full()
            if not (same(vec, ref) and same(vec, full.score)):
                bad.append((name, a, b, params.to_dict(), vec, ref, full.score))
    return bad


# VARKEL_SCORE_VARIANT -> the score-only forms that run over score_only_mismatches'
# problems. A non-finite problem runs "twopass" under every variant; the default
# takes "fused3" where an open cost is negative and its own H/E/F form elsewhere.
@pytest.mark.parametrize("variant, forms", [
    (None, {"default", "fused3", "twopass"}),
    ("twopass", {"twopass"}),
    ("fused3", {"fused3", "twopass"}),
    ("Twopass", {"default", "fused3", "twopass"}),  # only the exact name counts
], ids=["unset", "twopass", "fused3", "misspelt"])
def test_score_only_variants(variant, forms):
    # The variant is read once per process: each runs in its own interpreter.
    import json
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    env.pop("VARKEL_SCORE_VARIANT", None)
    if variant is not None:
        env["VARKEL_SCORE_VARIANT"] = variant
    code = (
        "import json, sys; sys.path[:0] = {path!r}; import test_levels as t; "
        "bad = t.score_only_mismatches(17, 120); "
        "print(json.dumps(dict(bad=len(bad), forms=t.vk._score_only_forms()))); print(bad[:3])"
    ).format(path=[os.path.dirname(__file__)] + sys.path)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[0])
    assert out["bad"] == 0, done.stdout
    # The free functions run on the calling thread, whose record this is.
    assert {form for form, runs in out["forms"].items() if runs > 0} == forms, out["forms"]


GRAD_FUNCS = ["nw_affine_grad", "nw_affine_grad_double", "sw_affine_grad", "sw_affine_grad_double", "sw_grad",
              "sw_grad_double", "nw_soft_grad", "nw_soft_grad_double", "sw_affine_soft_grad",
              "nw_affine_soft_grad_double"]


def grad_outcome(fn, *args, **kw):
    try:
        score, grad = fn(*args, **kw)
        d = grad.to_dict()
        return score, d["matrix"], [d[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")]
    except Exception as e:
        return ("error", type(e).__name__, str(e))


def test_free_functions_full_and_banded():
    rng = np.random.default_rng(23)
    for t in range(50):
        special = t % 10 == 9
        params = special_params(["nan_gap", "inf_open", "nan_matrix"][t % 3]) if special else \
            random_params(rng, ["int", "mixed", "zero", "negative"][t % 4])
        a = random_seq(rng, int(rng.integers(0, 41)))
        b = related(rng, a, int(rng.integers(0, 41)))
        band = [0, 1, 3, 8][t % 4]
        for name in GRAD_FUNCS:
            fn = getattr(vk, name)
            ref = grad_outcome(fn, a, b, params, band=band, kernel="scalar_fallback")
            got = grad_outcome(fn, a, b, params, band=band, kernel=VEC)
            assert same(got, ref), (name, a, b, band, got, ref)
            # Only a soft pass under a non-finite cost may refuse its pair, and
            # only for its dynamic range.
            if ref[0] == "error":
                assert special and "soft" in name and "dynamic range does not fit" in ref[2], (name, ref)
        for name, *_ in SCORE_FUNCS:
            fn = getattr(vk, name)
            assert same(fn(a, b, params, band=band, kernel=VEC), fn(a, b, params, band=band, kernel="scalar_fallback"))


@pytest.mark.parametrize("mode", ["global", "local"])
def test_realign_banded_pairs(mode):
    rng = np.random.default_rng(29)
    for t in range(30):
        params = random_params(rng, ["int", "mixed", "zero"][t % 3])
        a = random_seq(rng, int(rng.integers(0, 41)))
        b = related(rng, a, int(rng.integers(0, 41)))
        bandwidth = int(rng.integers(0, 4))
        outs = []
        for level in ("scalar_fallback", VEC):
            p = vk.SeqPairDouble(a, b, params, mode=mode, kernel=level)
            p.align_full()
            p.realign_banded(bandwidth)
            p.compute_grad()
            outs.append((p.score, p.grad.to_dict()["matrix"], p.aligned(), p.guide_j))
        assert same(outs[0], outs[1]), (a, b, bandwidth)


BATCHES = [
    (vk.SeqPairBatch, "global", "pointers", "striped"),
    (vk.SeqPairBatch, "local", "hirschberg_pmax", "interpair"),
    (vk.SeqPairBatchDouble, "global", "hirschberg", "rowwise"),
    (vk.SeqPairBatchDouble, "local", "scores", "striped"),
]


@pytest.mark.parametrize("cls,mode,traceback,fill", BATCHES)
def test_batches(cls, mode, traceback, fill):
    # Several threads at the vector level against one thread at the scalar code:
    # scores, gradients, paths and (after a banded pass) the banded results.
    rng = np.random.default_rng(31)
    params = random_params(rng, "mixed")
    a = [random_seq(rng, int(rng.integers(0, 41))) for _ in range(40)]
    b = [related(rng, x, int(rng.integers(0, 41))) for x in a]
    outs = []
    for level, threads in (("scalar_fallback", 1), (VEC, 3)):
        batch = cls(n_threads=threads, traceback=traceback, mode=mode)
        batch.fill = fill
        batch.hb_cutoff = 3
        batch.add_many(a, b, params, kernel=level)
        total = batch.score_and_grad(keep_paths=True)
        first = (total, batch.scores(), batch.grads(), [batch[i].aligned() for i in range(len(a))])
        total_banded = batch.banded_grad(2, keep_paths=True)
        outs.append(first + (total_banded, batch.scores(), batch.grads()))
    assert same(outs[0], outs[1])


def soft_outcome(a, b, params, level, **kw):
    """Everything one per-pair soft pass reports, or the error it raised."""
    try:
        r = vk._soft_pass(a, b, params, kernel=level, **kw)
        d = r["grad"].to_dict()
        return (r["score"], d["matrix"], [d[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")],
                r["posterior"], r["scaled_used"])
    except Exception as e:
        return ("error", type(e).__name__, str(e))


# (temperature, soft_impl): ordinary weights, rows that leave the rescaling window,
# and weights low enough that pairs fail the range tests (raised, or redone in log
# space).
SOFT_RUNS = [(1.0, "scaled"), (0.3, "scaled"), (0.05, "scaled"), (0.05, "scaled_or_log"), (0.01, "scaled_or_log")]


@pytest.mark.parametrize("gap_model", ["linear", "affine"])
@pytest.mark.parametrize("mode", ["global", "local"])
def test_soft_passes_same_bits(gap_model, mode):
    # The per-pair scaled passes at the vector level against the plain routines:
    # score, counts, posterior columns, which pass produced them, range failures.
    rng = np.random.default_rng(37)
    used = set()
    for t in range(60):
        if t % 12 == 11:
            params = special_params(SPECIALS[(t // 12) % len(SPECIALS)])
        else:
            params = random_params(rng, ["int", "mixed", "zero", "negative"][t % 4])
        la = int(rng.integers(0, 41)) if t % 5 else int(rng.integers(100, 221))
        a = random_seq(rng, la)
        lb = lengths_b()[t % len(lengths_b())] if t % 3 == 1 else int(rng.integers(0, la + 8))
        b = related(rng, a, lb)
        band = [0, 0, 1, 3, 8][t % 5]
        for temperature, impl in SOFT_RUNS:
            kw = dict(gap_model=gap_model, mode=mode, band=band, temperature=temperature, soft_impl=impl)
            ref = soft_outcome(a, b, params, "scalar_fallback", **kw)
            got = soft_outcome(a, b, params, VEC, **kw)
            assert same(got, ref), (a, b, params.to_dict(), kw, got, ref)
            used.add("error" if ref[0] == "error" else "scaled" if ref[-1] else "log")
    # The cases reach the scaled pass, its range failure, and the fall-back.
    assert used == {"scaled", "error", "log"}
