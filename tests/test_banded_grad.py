"""banded_grad: realigning a whole batch in bands around its guides, against
the full pass, single pairs, brute-force enumeration in the band, and across
fills, schedules and thread counts."""
import itertools
import random
import warnings

import numpy as np
import pytest

import varkel_ext as vk
from align_oracle import Band, enumerate_best
from pair_helpers import dna_params, flat, path_counts, records, serial_sum
from soft_oracle import band_cells, params_vector, path_features, soft_oracle

BATCHES = [vk.SeqPairBatch, vk.SeqPairBatchDouble]
IDS = ["f32", "f64"]
PAIR_OF = {vk.SeqPairBatch: vk.SeqPair, vk.SeqPairBatchDouble: vk.SeqPairDouble}
TYPES = list(itertools.product(["linear", "affine"], ["global", "local"]))

NEEDS_GUIDE = (
    r"^varkel: banded_grad\(\) needs a guide path; run the full score_and_grad\(\) "
    r"\(or align_full\(\)\) at least once first$"
)
NOT_COMPUTED = r"^varkel: gradient not computed; call compute_grad\(\) first$"
REALIGN_WARNING = "SeqPairBatch.realign_banded() is deprecated: use banded_grad(bandwidth, keep_paths=True)"


def bad_bandwidth(bw):
    return rf"^varkel: banded_grad\(\) needs bandwidth > 0 \(got {bw}\); use score_and_grad\(\) for full DP$"


def random_pairs(seed, n, max_len):
    rng = random.Random(seed)
    a = ["".join(rng.choice("ACGT") for _ in range(rng.randint(0, max_len))) for _ in range(n)]
    b = ["".join(rng.choice("ACGT") for _ in range(rng.randint(0, max_len))) for _ in range(n)]
    return a, b


def guides(batch):
    return [batch[i].guide_j for i in range(len(batch))]


def results(batch, grad_mode):
    out = [batch.scores(), guides(batch)]
    if grad_mode != "none":
        out.append(records(batch))
    return out


def assert_same(x, y):
    for u, v in zip(x, y):
        if isinstance(u, np.ndarray):
            np.testing.assert_array_equal(u, v)
        else:
            assert u == v


def exit_guide(aa, bb, m):
    """The guide of a global path by the exit rule: row r holds the column at
    which the path leaves it; the last row holds n."""
    g = [0] * (m + 1)
    i = j = 0
    for x, y in zip(aa, bb):
        if x != "-":
            g[i] = j
            i += 1
        if y != "-":
            j += 1
    g[m] = j
    return g


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
@pytest.mark.parametrize("grad_mode", ["hard", "none"])
def test_a_band_as_wide_as_b_equals_the_full_pass(Batch, gap_model, mode, grad_mode):
    a, b = random_pairs(f"wide{gap_model}{mode}", 40, 16)
    params = dna_params()
    full = Batch(3, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    full.add_many(a, b, params)
    total = full.score_and_grad()
    expected = results(full, grad_mode)
    banded = Batch(3, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
    banded.add_many(a, b, params)
    banded.score_and_grad()
    for bw in (max(map(len, b)), 2**31 - 1):
        assert banded.banded_grad(bw) == total
        assert_same(results(banded, grad_mode), expected)


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
@pytest.mark.parametrize("bw", [1, 3])
def test_two_banded_calls_equal_a_pairs_two_realignments(Batch, gap_model, mode, bw):
    a, b = random_pairs(f"two{gap_model}{mode}{bw}", 24, 20)
    first, second = dna_params(), dna_params(match=1.5, mismatch=-2.0, gaps=(2.0, 0.5, 1.0, 1.0))
    batch = Batch(3, gap_model=gap_model, mode=mode)
    batch.add_many(a, b, first)
    batch.score_and_grad()
    batch.set_params(second)
    batch.banded_grad(bw)
    total = batch.banded_grad(bw, keep_paths=True)
    assert total == serial_sum(batch.scores())
    grads = records(batch)
    for i in range(len(a)):
        p = PAIR_OF[Batch](a[i], b[i], first, gap_model=gap_model, mode=mode)
        p.align_full()
        p.set_params(second)
        p.realign_banded(bw)
        p.realign_banded(bw)
        p.compute_grad()
        v = batch[i]
        assert (v.score, v.guide_j, v.aligned()) == (p.score, p.guide_j, p.aligned())
        np.testing.assert_array_equal(grads[i], flat(p.grad))
        # The stored path is the one scored and counted.
        aa, bb = v.aligned()
        np.testing.assert_array_equal(grads[i], path_counts(aa, bb, "ACGT", gap_model == "affine"))
        assert v.score == float(np.dot(grads[i], flat(second)))
        if mode == "global":
            assert v.guide_j == exit_guide(aa, bb, len(a[i]))


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
def test_banded_scores_against_enumeration_in_the_band(Batch, gap_model, mode):
    rng = random.Random(f"enum{gap_model}{mode}")
    affine, local = gap_model == "affine", mode == "local"
    values = [-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0]
    for trial in range(12):
        S = [[rng.choice(values) for _ in range(4)] for _ in range(4)]
        gaps = tuple(rng.choice([0.0, 0.5, 1.0, 1.5]) for _ in range(4))
        guide_params = dna_params(match=rng.choice([1.0, 2.0]), mismatch=rng.choice([-1.0, -3.0]))
        params = vk.AlignParams(np.array(S), "ACGT", *gaps)
        a, b = random_pairs(rng.random(), 6, 5)
        bw = rng.randint(1, 2)
        batch = Batch(2, gap_model=gap_model, mode=mode)
        batch.add_many(a, b, guide_params)
        batch.score_and_grad()
        old = guides(batch)
        batch.set_params(params)
        batch.banded_grad(bw)
        got, grads = batch.scores(), records(batch)
        for i in range(len(a)):
            ca, cb = ["ACGT".index(c) for c in a[i]], ["ACGT".index(c) for c in b[i]]
            band = Band(len(a[i]), len(b[i]), bw, old[i], local)
            best, optimal = enumerate_best(ca, cb, S, gaps, affine, local, band)
            assert got[i] == best, (a[i], b[i], S, gaps, old[i], bw)
            if local and best == 0:
                assert not grads[i].any()
            else:
                assert tuple(grads[i].tolist()) in optimal


SOFT_S = np.array([[2.0, -1.0, -0.5, 0.25], [-1.5, 1.5, -2.0, -1.0], [0.25, -0.75, 1.0, -0.5], [-1.0, 0.5, -0.25, 1.25]])
SOFT_GAPS = (1.5, 0.75, 2.25, 0.5)


def soft_banded_check(Batch, gap_model, mode, soft_impl, a, b, bw):
    """banded_grad under grad_mode soft against T * log-sum-exp and the expected
    counts over every path of the band around each pair's stored guide."""
    affine, local = gap_model == "affine", mode == "local"
    batch = Batch(1, gap_model=gap_model, mode=mode, grad_mode="soft")
    batch.soft_impl = soft_impl
    batch.add_many(a, b, vk.AlignParams(SOFT_S, "ACGT", *SOFT_GAPS))
    batch.score_and_grad()
    old = guides(batch)
    batch.banded_grad(bw)
    got, grads = batch.scores(), records(batch)
    theta = params_vector(SOFT_S, *(SOFT_GAPS if affine else (0.0, SOFT_GAPS[1], 0.0, SOFT_GAPS[3])))
    for i in range(len(a)):
        m, n = len(a[i]), len(b[i])
        if local:
            cells = band_cells(m, n, bw, old[i], True)
        else:  # the computed cells and the border runs the fill writes
            band = Band(m, n, bw, old[i], False)
            cells = frozenset((r, c) for r in range(m + 1) for c in range(n + 1) if band.global_ok(r, c))
        ca, cb = tuple("ACGT".index(c) for c in a[i]), tuple("ACGT".index(c) for c in b[i])
        want_score, want_grad = soft_oracle(path_features(ca, cb, 4, affine, local, cells), theta, 1.0)
        assert got[i] == pytest.approx(want_score, rel=1e-12, abs=1e-12), i
        np.testing.assert_allclose(grads[i], want_grad, rtol=1e-12, atol=1e-12, err_msg=str(i))


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
@pytest.mark.parametrize("soft_impl", ["scaled", "log"])
def test_soft_banded_results_against_enumeration_in_the_band(Batch, gap_model, mode, soft_impl):
    # One worker aligns pairs of different shapes one after the other, so a pass
    # that read cells outside its band would see the previous pair's values.
    a = ["GATTAC", "ACG", "", "TTGCA", "CAGGTA", "T", "GG"]
    b = ["GTAC", "TACGTT", "GA", "TGA", "CA", "AT", ""]
    soft_banded_check(Batch, gap_model, mode, soft_impl, a, b, 1)


@pytest.mark.parametrize("gap_model", ["linear", "affine"])
@pytest.mark.parametrize("soft_impl", ["scaled", "log"])
def test_soft_banded_gradient_counts_the_row0_run_left_of_the_band(gap_model, soft_impl):
    soft_banded_check(vk.SeqPairBatchDouble, gap_model, "global", soft_impl, ["T"], ["ACGT"], 1)


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
def test_results_do_not_depend_on_fill_schedule_threads_or_paths(Batch, gap_model, mode):
    a, b = random_pairs(f"runs{gap_model}{mode}", 90, 30)
    params = dna_params()
    reference = None
    for n_threads, fill, schedule, keep in [
        (1, "striped", "dynamic", False),
        (3, "interpair", "sorted", False),
        (8, "striped", "sorted", True),
        (8, "rowwise", "dynamic", True),
        (3, "interpair", "dynamic", True),
        (1, "rowwise", "sorted", False),
    ]:
        batch = Batch(n_threads, gap_model=gap_model, mode=mode)
        batch.fill, batch.schedule = fill, schedule
        batch.add_many(a[:50], b[:50], params)
        batch.add_many(a[50:], b[50:], params * 0.5)
        batch.score_and_grad()
        batch.banded_grad(2)
        total = batch.banded_grad(3, keep_paths=keep)
        got = [total] + results(batch, "hard") + [flat(batch.compute_grad())]
        assert all(batch[i].dp_valid == keep for i in range(len(a)))
        if reference is None:
            reference = got
        else:
            assert_same(got, reference)


# A batch's later calls reuse the tables its earlier calls wrote. Between the
# full pass and the banded ones, align() runs longer pairs under large scores:
# they leave large values in every cell that a banded fill or its walk could
# read without writing it first. The results must equal those of a batch that
# ran no align().
@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
@pytest.mark.parametrize("fill", ["interpair", "striped"])
@pytest.mark.parametrize("grad_mode, bad", [("hard", None), ("hard", np.nan), ("hard", 1e39), ("soft", None)])
def test_banded_results_do_not_depend_on_earlier_calls(Batch, gap_model, mode, fill, grad_mode, bad):
    a, b = random_pairs(f"history{gap_model}{mode}", 30, 24)
    long_a, long_b = random_pairs(f"poison{gap_model}{mode}", 6, 60)
    later = dna_params(match=1.5, mismatch=-2.0, gaps=(2.0, 0.5, 1.0, 1.0))
    if bad is not None:
        m = later.to_dict()["matrix"]
        m[0, 1] = bad
        later = vk.AlignParams(m, "ACGT", 2.0, 0.5, 1.0, 1.0)

    def run(earlier_calls):
        batch = Batch(1, "scores", gap_model=gap_model, mode=mode, grad_mode=grad_mode)
        batch.fill = fill
        batch.add_many(a, b, dna_params())
        batch.score_and_grad()
        for _ in range(earlier_calls):
            batch.align(long_a, long_b, dna_params(match=9.0, mismatch=8.0, gaps=(0.25, 0.125, 0.25, 0.125)))
        batch.set_params(later)
        batch.banded_grad(2)
        return results(batch, grad_mode)

    for x, y in zip(run(0), run(2)):
        if isinstance(x, list):
            assert x == y  # guides
        else:
            assert x.tobytes() == y.tobytes()  # NaN results too, bit for bit


def related(rng, a, rate=0.1):
    """a with about `rate` of its letters substituted, deleted or followed by an insertion."""
    out = []
    for c in a:
        x = rng.random()
        if x < rate / 3:
            continue
        out.append(rng.choice("ACGT") if x < 2 * rate / 3 else c)
        if x > 1 - rate / 3:
            out.append(rng.choice("ACGT"))
    return "".join(out)


# Tables on both sides of the size from which buffers come as the system's zero
# pages (2 MiB), left dirty between the calls of one batch by align() over
# longer pairs with large scores, in bands and in full: every call, the views'
# own realignments too, gives the bits of a batch that made only its own calls.
@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize(
    "gap_model, mode, grad_mode, fill, traceback, n_threads",
    [
        ("affine", "global", "hard", "interpair", "scores", 3),
        ("affine", "local", "none", "striped", "pointers", 1),
        ("affine", "local", "hard", "rowwise", "auto", 3),
        ("affine", "global", "soft", "striped", "auto", 1),
        ("linear", "global", "hard", "rowwise", "auto", 1),
        ("linear", "local", "hard", "interpair", "scores", 3),
    ],
)
def test_large_tables_carry_no_history_between_calls(Batch, gap_model, mode, grad_mode, fill, traceback, n_threads):
    rng = random.Random(f"large{gap_model}{mode}{grad_mode}")
    long_a = "".join(rng.choice("ACGT") for _ in range(520))
    a, b = random_pairs(f"large{gap_model}{mode}", 8, 30)
    a, b = [long_a, long_a[:350]] + a, [related(rng, long_a), long_a[::-1][:25]] + b
    poison_a = ["".join(rng.choice("ACGT") for _ in range(900 if grad_mode != "soft" else 600)), long_a[:600]]
    poison_b = [related(rng, poison_a[0], 0.3), "A" * 610]
    poison = dna_params(match=9.0, mismatch=8.0, gaps=(0.25, 0.125, 0.25, 0.125))
    later = dna_params(match=1.5, mismatch=-2.0, gaps=(2.0, 0.5, 1.0, 1.0))
    m = later.to_dict()["matrix"]
    m[2, 1] = np.nan
    with_nan = vk.AlignParams(m, "ACGT", 2.0, 0.5, 1.0, 1.0)
    calls = [
        lambda t: t.score_and_grad(keep_paths=True),
        lambda t: t.set_params(later),
        lambda t: t.banded_grad(2),
        lambda t: t.banded_grad(700, keep_paths=True),
        lambda t: t[0].realign_banded(1),
        lambda t: t[2].align_full(),
        lambda t: t[1].realign_banded(3),
        lambda t: t.set_params(with_nan),
        lambda t: t.banded_grad(3, keep_paths=True),
        lambda t: t.drop_paths(),
        lambda t: t.set_params(later),
        lambda t: t.banded_grad(1),
        lambda t: t.score_and_grad(),
    ]

    def batch():
        t = Batch(n_threads, traceback, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
        t.fill = fill
        if grad_mode == "soft":
            t.soft_impl = "scaled_or_log"  # the poison's range does not fit the scaled pass
        return t

    def state(t, returned):
        views = [t[i] for i in range(len(a))]
        flags = [(v.guide_j, v.path_valid, v.score_valid, v.dp_valid) for v in views]
        out = [np.float64(0.0 if returned is None else returned).tobytes(), flags]
        if all(v.score_valid for v in views):
            out.append(t.scores().tobytes())
        out += [v.aligned() for v in views if v.dp_valid]
        if grad_mode != "none" and all(v.grad_valid for v in views):
            out.append(records(t).tobytes())
        return out

    dirty, clean = batch(), batch()
    for t in (dirty, clean):
        t.add_many(a, b, dna_params())
    for k, call in enumerate(calls):
        band = (0, 4, 2000)[k % 3]
        got = dirty.align(poison_a, poison_b, poison, band)
        want = batch().align(poison_a, poison_b, poison, band)
        assert got.scores.tobytes() == want.scores.tobytes(), k
        if grad_mode != "soft":
            np.testing.assert_array_equal(flat(got.grad), flat(want.grad))
        assert state(dirty, call(dirty)) == state(clean, call(clean)), k


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
def test_bandwidth_and_guide_checks(Batch):
    params = dna_params()
    empty = Batch(gap_model="linear")
    for bw in (-5, 0, 3):
        assert empty.banded_grad(bw) == 0.0
    with pytest.warns(DeprecationWarning):
        untyped = Batch()
    with pytest.raises(ValueError, match=bad_bandwidth(0)):
        untyped.banded_grad(0)
    with pytest.raises(ValueError, match=bad_bandwidth(-2147483648)):
        untyped.banded_grad(-(2**31))
    assert untyped.banded_grad(3) == 0.0
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError, match=bad_bandwidth(0)):
            untyped.realign_banded(0)

    batch = Batch(2, gap_model="affine")
    batch.add_many(["GATTACA", "ACGT"], ["GATCA", "ACT"], params)
    with pytest.raises(RuntimeError, match=NEEDS_GUIDE):
        batch.banded_grad(4)
    batch.score_and_grad()
    for bw in (0, -1):
        with pytest.raises(ValueError, match=bad_bandwidth(bw)):
            batch.banded_grad(bw)
    for bad in ((2**31,), ("3",), (3, 1)):
        with pytest.raises(TypeError):
            batch.banded_grad(*bad)
    full = batch.scores()
    batch.set_params(params * 2.0)  # guides are kept; the band holds every column
    assert batch.banded_grad(4) == 2.0 * full.sum()
    batch.drop_paths()
    batch.banded_grad(4)
    batch.add_many(["CC"], ["C"], params)  # the new pair has no guide yet
    with pytest.raises(RuntimeError, match=NEEDS_GUIDE):
        batch.banded_grad(4)
    assert batch[0].score_valid
    batch.score_and_grad()
    batch.banded_grad(4)


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model", ["linear", "affine"])
def test_flags_after_banded_runs(Batch, gap_model):
    a, b = ["GATTACA", "ACGTAC", "", "TT"], ["GATCA", "ACTAC", "GG", ""]
    params = dna_params()

    def state(batch):
        return {(v.path_valid, v.score_valid, v.grad_valid, v.dp_valid) for v in (batch[i] for i in range(len(a)))}

    none = Batch(2, gap_model=gap_model, grad_mode="none")
    none.add_many(a, b, params)
    none.score_and_grad()  # score only: every guide pending
    pending = none.scores()
    none.banded_grad(2)  # completes each guide with a full fill, then bands around it
    assert state(none) == {(True, True, False, False)}
    np.testing.assert_array_equal(none.scores(), pending)  # the band holds the full path
    none.banded_grad(2, keep_paths=True)
    assert state(none) == {(True, True, False, True)}

    hard = Batch(2, gap_model=gap_model)
    hard.add_many(a, b, params)
    with pytest.warns(DeprecationWarning):
        hard.align_full()  # gradients held
    hard.banded_grad(2)  # a held gradient is replaced by a released one
    assert state(hard) == {(True, True, True, False)}
    released = flat(hard.compute_grad())
    with pytest.warns(DeprecationWarning) as w:
        total = hard.realign_banded(2)
    assert str(w[0].message) == REALIGN_WARNING
    assert total == serial_sum(hard.scores())
    assert state(hard) == {(True, True, False, True)}  # held again
    with pytest.raises(RuntimeError, match=NOT_COMPUTED):
        hard.grads()
    np.testing.assert_array_equal(flat(hard.compute_grad()), released)
    hard.grads()


def test_deprecated_realign_banded_checks_before_warning():
    batch = vk.SeqPairBatch(gap_model="linear")
    batch.add_many(["GATTACA"], ["GATCA"], dna_params())
    batch.score_and_grad()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError):
            batch.realign_banded("2")
        with pytest.raises(DeprecationWarning):
            batch.realign_banded(2)
    assert not batch[0].dp_valid and batch[0].grad_valid  # nothing ran


@pytest.mark.parametrize("Batch", BATCHES, ids=IDS)
@pytest.mark.parametrize("gap_model", ["linear", "affine"])
def test_degenerate_pairs(Batch, gap_model):
    params = dna_params(match=2.0, mismatch=-1.0)
    local = Batch(1, gap_model=gap_model, mode="local")
    local.add_many(["AAAAAAA", "", "A"], ["CCC", "GT", ""], params)
    local.score_and_grad()
    local.banded_grad(1)
    np.testing.assert_array_equal(local.scores(), [0.0, 0.0, 0.0])
    assert not records(local).any()
    # No positive cell: the guide is the diagonal k * n // m.
    assert [local[i].guide_j for i in range(3)] == [[3 * k // 7 for k in range(8)], [0], [0, 0]]
    glob = Batch(1, gap_model=gap_model)
    glob.add_many(["", "ACG"], ["GTA", ""], params)
    glob.score_and_grad()
    glob.banded_grad(1)
    assert [glob[i].guide_j for i in range(2)] == [[3], [0, 0, 0, 0]]
