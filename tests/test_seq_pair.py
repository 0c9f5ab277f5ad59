"""Single pairs: standalone pairs, views batch[i], their state machine, settings,
lifetime, and the readers of the stored path."""
import gc
import itertools
import random
import warnings

import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import coordinates_of, dna_params, flat, path_counts

PAIRS = [vk.SeqPair, vk.SeqPairDouble]
PAIR_IDS = ["f32", "f64"]
BATCH_OF = {vk.SeqPair: vk.SeqPairBatch, vk.SeqPairDouble: vk.SeqPairBatchDouble}
TYPES = list(itertools.product(["linear", "affine"], ["global", "local"]))

NOT_COMPUTED = r"^varkel: alignment not computed; call align_full\(\) first$"
DROPPED = r"^varkel: DP tables have been dropped; call align_full\(\) or realign_banded\(\) first$"
VIEW_DROPPED = (r"^varkel: DP tables have been dropped; call score_and_grad\(keep_paths=True\) or "
                r"banded_grad\(bandwidth, keep_paths=True\) on the batch first$")
ALIGN_FIRST = r"^varkel: call align_full\(\) or realign_banded\(\) first$"
GRAD_NONE = r"^varkel: grad_mode is None; construct with Hard or Soft to enable gradients$"
REALIGN_FIRST = r"^varkel: call align_full\(\) before realign_banded\(\)$"
GRAD_NOT_RELEASED = r"^varkel: gradient not computed; call compute_grad\(\) first$"


def view_message(name):
    return (
        f"^varkel: {name} of a pair in a batch is the batch's: set it on the batch \\(batch.{name}\\), "
        "which applies to every pair$"
    )


def random_pairs(rng, n, max_len):
    a = ["".join(rng.choice("ACGT") for _ in range(rng.randint(0, max_len))) for _ in range(n)]
    b = ["".join(rng.choice("ACGT") for _ in range(rng.randint(0, max_len))) for _ in range(n)]
    return a, b


def state(p):
    return (p.path_valid, p.score_valid, p.grad_valid, p.dp_valid)


def score_of_path(aa, bb, params, affine):
    return float(np.dot(path_counts(aa, bb, "ACGT", affine), flat(params)))


# ---------------------------------------------------------------------------
# Construction and defaults


@pytest.mark.parametrize(
    "kwargs, f32, f64",
    [
        ({}, "hirschberg_pmax", "hirschberg"),
        ({"mode": "local"}, "hirschberg_pmax", "pointers"),
        ({"gap_model": "linear"}, "pointers", "pointers"),
        ({"gap_model": "linear", "mode": "local"}, "pointers", "pointers"),
        ({"traceback": "scores"}, "scores", "scores"),
        ({"traceback": "hirschberg"}, "hirschberg", "hirschberg"),
    ],
)
def test_traceback_resolution(kwargs, f32, f64):
    p = dna_params()
    assert vk.SeqPair("AC", "A", p, **kwargs).traceback == f32
    assert vk.SeqPairDouble("AC", "A", p, **kwargs).traceback == f64


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_new_pair_defaults(Pair):
    p = Pair("ACGTA", "GGT", dna_params())
    assert (p.score, p.grad, p.guide_j) == (None, None, None)
    assert state(p) == (False, False, False, False)
    assert (p.fill, p.hb_cutoff, p.soft_impl, p.soft_temperature) == ("striped", 512, "scaled", 1.0)
    assert (p.gap_model, p.mode, p.grad_mode) == ("affine", "global", "hard")
    assert (p.seq_a, p.seq_b) == ("ACGTA", "GGT")
    q = Pair("", "T", dna_params(), gap_model="linear", mode="local", grad_mode="none", kernel="scalar_fallback")
    assert (q.gap_model, q.mode, q.grad_mode, q.seq_a, q.seq_b) == ("linear", "local", "none", "", "T")
    with pytest.raises(RuntimeError, match=ALIGN_FIRST):
        p.compute_grad()
    with pytest.raises(RuntimeError, match=REALIGN_FIRST):
        p.realign_banded(8)
    with pytest.raises(AttributeError):
        p.score = 1.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"gap_model": "lin"}, 'varkel: unknown gap_model "lin" (expected "linear" or "affine")'),
        ({"mode": "semi"}, 'varkel: unknown mode "semi" (expected "global" or "local")'),
        ({"grad_mode": "Hard"}, 'varkel: unknown grad_mode "Hard" (expected "hard", "soft" or "none")'),
        ({"traceback": "ptr"}, None),
        ({"kernel": "fast"}, None),
    ],
)
def test_constructor_rejects_bad_options(kwargs, message):
    with pytest.raises(ValueError) as e:
        vk.SeqPair("AC", "A", dna_params(), **kwargs)
    if message:
        assert str(e.value) == message


def test_constructor_rejects_bad_characters_and_types():
    with pytest.raises(ValueError, match=r"^varkel: character 'X' \(0x58\) at position 2 is not in alphabet \"ACGT\"$"):
        vk.SeqPairDouble("ACXT", "A", dna_params())
    with pytest.raises(TypeError):
        vk.SeqPair("AC", "A", None)
    with pytest.raises(TypeError):
        vk.SeqPair("AC", "A")


# ---------------------------------------------------------------------------
# The state machine of one pair


def run_steps(p, steps):
    for step in steps:
        if step == "set_params":
            p.set_params(dna_params(match=3.0))
        elif step == "temperature":
            p.soft_temperature = 2.0
        elif step.startswith("realign"):
            p.realign_banded(int(step[7:] or 2))
        else:
            getattr(p, step)()


STATE_CASES = [
    # grad_mode, steps, (path, score, grad, dp), compute_grad outcome
    ("hard", [], (False, False, False, False), ALIGN_FIRST),
    ("hard", ["align_full"], (True, True, False, True), "ok"),
    ("hard", ["align_full", "compute_grad"], (True, True, True, True), "ok"),
    ("hard", ["align_full", "drop_dp"], (True, True, False, False), DROPPED),
    ("hard", ["align_full", "compute_grad", "drop_dp"], (True, True, True, False), "ok"),
    ("hard", ["score_and_grad"], (True, True, True, True), "ok"),
    ("hard", ["align_full", "set_params"], (True, False, False, False), ALIGN_FIRST),
    ("hard", ["align_full", "set_params", "realign"], (True, True, False, True), "ok"),
    ("hard", ["align_full", "compute_grad", "realign0"], (True, True, False, True), "ok"),
    ("hard", ["align_full", "drop_dp", "realign"], (True, True, False, True), "ok"),
    ("hard", ["align_full", "temperature"], (True, True, False, True), "ok"),
    ("none", ["align_full"], (True, True, False, True), GRAD_NONE),
    ("none", ["align_full", "drop_dp"], (True, True, False, False), DROPPED),
    ("none", ["align_full", "realign"], (True, True, False, True), GRAD_NONE),
]


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize("grad_mode, steps, expected, outcome", STATE_CASES)
def test_state_transitions(Pair, grad_mode, steps, expected, outcome):
    p = Pair("GATTACA", "GATCA", dna_params(), grad_mode=grad_mode)
    run_steps(p, steps)
    assert state(p) == expected
    assert (p.score is not None) == expected[1]
    assert (p.grad is not None) == expected[2]
    if outcome == "ok":
        p.compute_grad()
        first = flat(p.grad)
        p.compute_grad()  # a second release changes nothing
        np.testing.assert_array_equal(flat(p.grad), first)
        assert p.grad_valid and p.score_valid
    else:
        with pytest.raises(RuntimeError, match=outcome):
            p.compute_grad()
        assert state(p) == expected


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_score_and_grad_equals_align_then_release(Pair):
    params = dna_params()
    p = Pair("GATTACAGG", "GATCAG", params, mode="local")
    score, grad = p.score_and_grad()
    q = Pair("GATTACAGG", "GATCAG", params, mode="local")
    q.align_full()
    assert q.grad is None and q.score == score
    q.compute_grad()
    np.testing.assert_array_equal(flat(q.grad), flat(grad))
    assert state(p) == (True, True, True, True)
    assert grad.to_dict()["alphabet"] == "ACGT"
    grad.gap_open_a = 99.0  # the result is the caller's copy
    assert p.grad.gap_open_a != 99.0

    n = Pair("GATTACA", "GATCA", params, grad_mode="none")
    with pytest.raises(RuntimeError, match=GRAD_NONE):
        n.score_and_grad()
    assert state(n) == (True, True, False, True)  # the alignment itself was stored


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize("view", [False, True], ids=["standalone", "view"])
def test_band_edges_of_realign_banded(Pair, view):
    if view:
        batch = (vk.SeqPairBatch if Pair is vk.SeqPair else vk.SeqPairBatchDouble)(gap_model="linear")
        batch.add_many(["GATTACA", "ACGT"], ["GATCA", "AGT"], dna_params())
        batch.score_and_grad(keep_paths=True)
        p = batch[0]
    else:
        p = Pair("GATTACA", "GATCA", dna_params(), gap_model="linear")
        p.align_full()
    guide = p.guide_j
    p.realign_banded(0)  # half-width 0 around the guide is a valid band
    assert p.dp_valid and p.guide_j is not None

    def everything():
        return (state(p), p.score, p.guide_j, p.aligned(), p.coordinates().tolist())

    before = everything()
    # A failed call changes nothing: the stored path stays readable.
    for bad, error in [(-1, ValueError), (2**31, TypeError)]:
        with pytest.raises(error, match=r"^varkel: band must be >= 0, got -1$" if bad == -1 else None):
            p.realign_banded(bad)
        assert everything() == before
    if view:
        assert batch[1].aligned() == ("ACGT", "A-GT")
    p.align_full()
    assert p.guide_j == guide


# ---------------------------------------------------------------------------
# Settings and parameters of a standalone pair


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_standalone_settings(Pair):
    p = Pair("GATTACA", "GATCA", dna_params(), traceback="hirschberg")
    p.hb_cutoff = 1
    assert p.hb_cutoff == 1
    p.align_full()  # the new cutoff splits the pair all the way down
    q = Pair("GATTACA", "GATCA", dna_params(), traceback="pointers")
    q.align_full()
    assert p.score == q.score
    with pytest.raises(ValueError, match=r"^varkel: hb_cutoff must be >= 1$"):
        p.hb_cutoff = 0
    assert p.hb_cutoff == 1
    p.fill = "rowwise"
    assert p.fill == "rowwise"
    with pytest.raises(ValueError, match=r'^varkel: unknown fill "interpair" \(expected "striped" or "rowwise"\)$'):
        p.fill = "interpair"
    assert p.fill == "rowwise"
    p.soft_impl = "log"
    assert p.soft_impl == "log"
    with pytest.raises(ValueError, match="^varkel: unknown soft_impl"):
        p.soft_impl = "fast"
    before = (p.score, p.guide_j, state(p))
    p.soft_temperature = 2.0  # a hard pair keeps its results
    assert (p.score, p.guide_j, state(p)) == before and p.soft_temperature == 2.0
    with pytest.raises(ValueError, match=r"^varkel: soft temperature must be finite and > 0, got -1\.000000$"):
        p.soft_temperature = -1.0
    assert p.soft_temperature == 2.0


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_set_params_of_a_standalone_pair(Pair):
    p = Pair("GATTACA", "GATCA", dna_params())
    p.align_full()
    guide = p.guide_j
    rna = vk.AlignParams(np.eye(4), "ACGU")
    with pytest.raises(
        ValueError,
        match=r'^varkel: set_params\(\) cannot change the alphabet \("ACGT" -> "ACGU"\); construct a new SeqPair instead$',
    ):
        p.set_params(rna)
    assert state(p) == (True, True, False, True)
    with pytest.raises(TypeError, match=r"^params must be varkel_ext\.AlignParams, not str$"):
        p.set_params("not params")
    new = dna_params(match=3.0, gaps=(1.0, 1.0, 1.0, 1.0))
    p.set_params(new)
    assert (p.score, p.grad, p.dp_valid, p.guide_j) == (None, None, False, guide)
    p.realign_banded(3)
    p.compute_grad()
    # The banded path under the new parameters scores by those parameters.
    aa, bb = p.aligned()
    assert p.score == score_of_path(aa, bb, new, True)
    np.testing.assert_array_equal(flat(p.grad), path_counts(aa, bb, "ACGT", True))


def test_alloc_dp_warns():
    for Pair in PAIRS:
        p = Pair("A", "A", dna_params())
        with pytest.warns(DeprecationWarning) as w:
            assert p.alloc_dp() is None
        assert str(w[0].message) == (
            "SeqPair.alloc_dp() does nothing and is deprecated: the DP runs on a worker buffer, there are no "
            "pair tables to allocate"
        )
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(DeprecationWarning):
                p.alloc_dp()


# ---------------------------------------------------------------------------
# Views batch[i]


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize("gap_model, mode", TYPES)
def test_view_equals_standalone_pair(Pair, gap_model, mode):
    rng = random.Random(f"{gap_model}{mode}")
    a, b = random_pairs(rng, 12, 14)
    params = dna_params()
    batch = BATCH_OF[Pair](3, gap_model=gap_model, mode=mode)
    batch.add_many(a, b, params)
    batch.score_and_grad(keep_paths=True)
    for i in range(len(a)):
        v = batch[i]
        assert type(v) is Pair
        s = Pair(a[i], b[i], params, gap_model=gap_model, mode=mode)
        s.align_full()
        s.compute_grad()
        assert (v.score, v.guide_j, v.aligned(), v.formatted(7)) == (s.score, s.guide_j, s.aligned(), s.formatted(7))
        np.testing.assert_array_equal(v.coordinates(), s.coordinates())
        np.testing.assert_array_equal(flat(v.grad), flat(s.grad))
        assert (v.seq_a, v.seq_b, v.traceback) == (s.seq_a, s.seq_b, s.traceback)
        # The view's own operations write the batch's pair i.
        v.realign_banded(2)
        s.realign_banded(2)
        assert v.grad is None and batch[i].score == s.score
        v.compute_grad()
        s.compute_grad()
        np.testing.assert_array_equal(flat(v.grad), flat(s.grad))
        assert batch[i].aligned() == s.aligned()
    np.testing.assert_array_equal(batch.scores(), [batch[i].score for i in range(len(a))])


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_view_indexing(Pair):
    Batch = BATCH_OF[Pair]
    params = dna_params()
    batch = Batch(gap_model="linear")
    with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
        batch[0]
    batch.add_many(["A", "CC", "GGG"], ["T", "T", "T"], params)
    assert [batch[i].seq_a for i in (-1, -3, 0, 2)] == ["GGG", "A", "A", "GGG"]
    for bad in (3, -4, 2**62, -(2**62)):
        with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
            batch[bad]
    with pytest.raises(TypeError):
        batch["0"]
    v0, w0 = batch[0], batch[0]
    assert v0 is not w0 and v0._owner is batch
    w0.align_full()  # two views of one pair are interchangeable
    assert v0.score == w0.score and v0.dp_valid
    with pytest.warns(DeprecationWarning):
        untyped = Batch()
    with pytest.raises(IndexError, match="^SeqPairBatch index out of range$"):
        untyped[0]


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize("detach", ["keep", "delete", "overwrite"])
def test_view_keeps_its_batch_alive(Pair, detach):
    batch = BATCH_OF[Pair](2, gap_model="affine", mode="local")
    batch.add_many(["GATTACA", "ACGT"], ["GATCA", "TTT"], dna_params())
    batch.score_and_grad(keep_paths=True)
    expected = (batch.scores()[1], batch[1].aligned())
    v = batch[1]
    if detach == "delete":
        del v._owner
    elif detach == "overwrite":
        v._owner = None
    del batch
    gc.collect()
    [bytearray(1 << 16) for _ in range(64)]  # reuse freed memory, if any
    assert (v.score, v.aligned()) == expected
    v.align_full()
    v.compute_grad()
    assert v.score == expected[0] and v.grad is not None


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_view_refuses_settings_and_reads_the_batchs(Pair):
    batch = BATCH_OF[Pair](2, gap_model="affine")
    batch.add_many(["GATTACA"], ["GATCA"], dna_params())
    batch.hb_cutoff = 77
    v = batch[0]
    assert (v.hb_cutoff, v.fill, batch.fill) == (77, "striped", "interpair")
    for name, value in [("hb_cutoff", 0), ("fill", "rowwise"), ("soft_impl", "log"), ("soft_temperature", -1.0)]:
        with pytest.raises(RuntimeError, match=view_message(name)):
            setattr(v, name, value)
    with pytest.raises(ValueError, match="^varkel: unknown fill"):  # parsing comes first
        v.fill = "diagonal"
    with pytest.raises(RuntimeError, match=view_message("set_params")):
        v.set_params(dna_params(match=5.0))
    assert (batch.hb_cutoff, batch.fill, batch.soft_impl, batch.soft_temperature) == (77, "interpair", "scaled", 1.0)
    batch.fill = "rowwise"
    batch.soft_impl = "log"
    batch.soft_temperature = 0.5
    assert (v.fill, v.soft_impl, v.soft_temperature) == ("rowwise", "log", 0.5)


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_view_of_a_score_only_batch(Pair):
    a, b = ["GATTACA", "ACGTAC", ""], ["GATCA", "ACTAC", "GG"]
    batch = BATCH_OF[Pair](2, gap_model="affine", grad_mode="none")
    batch.add_many(a, b, dna_params())
    batch.score_and_grad()
    v = batch[0]
    assert state(v) == (True, True, False, False)
    with pytest.raises(RuntimeError, match=DROPPED):
        v.compute_grad()
    v.realign_banded(2)  # completes the pending guide first
    assert state(v) == (True, True, False, True)
    with pytest.raises(RuntimeError, match=GRAD_NONE):
        v.compute_grad()
    # A pending guide read through a view is computed on first use.
    w = batch[1]
    full = Pair(a[1], b[1], dna_params(), grad_mode="none")
    full.align_full()
    assert w.guide_j == full.guide_j
    assert batch[2].guide_j == [2]  # global: the one row ends at column n


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_drop_dp_of_one_view_rebuilds_the_shared_workspace(Pair):
    batch = BATCH_OF[Pair](1, gap_model="affine", mode="local")
    batch.add_many(["GATTACA", "CCGTAGG"], ["GATCA", "CGTAG"], dna_params())
    v0, v1 = batch[0], batch[1]
    v0.align_full()
    v1.align_full()
    first = (v0.score, v0.aligned(), v1.score, v1.aligned())
    v0.drop_dp()
    assert v1.dp_valid  # only v0's path was freed
    with pytest.raises(RuntimeError, match=VIEW_DROPPED):
        v0.aligned()
    v1.align_full()
    v0.align_full()
    assert (v0.score, v0.aligned(), v1.score, v1.aligned()) == first


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_batch_runs_replace_what_views_read(Pair):
    batch = BATCH_OF[Pair](2, gap_model="linear")
    batch.add_many(["GATTACA", "ACGT"], ["GATCA", "ACT"], dna_params())
    v = batch[0]
    batch.score_and_grad()
    for reader in (v.aligned, v.coordinates, v.formatted):
        with pytest.raises(RuntimeError, match=VIEW_DROPPED):
            reader()
    batch.score_and_grad(keep_paths=True)
    aa, bb = v.aligned()
    assert (aa.replace("-", ""), bb.replace("-", "")) == ("GATTACA", "GATCA")
    v.align_full()  # holds pair 0's gradient in the batch
    assert v.grad is None
    with pytest.raises(RuntimeError, match=GRAD_NOT_RELEASED):
        batch.grads()
    v.compute_grad()
    assert batch.grads()[0].shape == (2, 4, 4)


# ---------------------------------------------------------------------------
# Readers of the stored path


def test_readers_on_a_small_global_pair():
    for Pair in PAIRS:
        p = Pair("ACGT", "AGT", dna_params())
        p.align_full()
        assert p.aligned() == ("ACGT", "A-GT")
        c = p.coordinates()
        assert c.dtype == np.int64 and c.shape == (2, 4) and c.flags.c_contiguous
        np.testing.assert_array_equal(c, [[0, 1, 2, 4], [0, 1, 1, 3]])
        assert p.formatted() == p.formatted(60) == p.formatted(0) == p.formatted(-5) == "ACGT\n| ||\nA-GT"
        assert p.formatted(2) == "AC\n| \nA-\n\nGT\n||\nGT"
        assert p.formatted(3) == "ACG\n| |\nA-G\n\nT\n|\nT"
        assert p.formatted(4) == p.formatted()
        c[0, 0] = 99  # the array is the caller's
        assert p.coordinates()[0, 0] == 0


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
@pytest.mark.parametrize(
    "a, b, kwargs, aligned, coords",
    [
        # A local pair without a positive cell: the empty path at (0, 0).
        ("AAA", "CCC", {"mode": "local"}, ("", ""), [[0, 0], [0, 0]]),
        ("AAA", "CCC", {"mode": "local", "gap_model": "linear"}, ("", ""), [[0, 0], [0, 0]]),
        ("", "", {"mode": "local"}, ("", ""), [[0, 0], [0, 0]]),
        # A local path starting at (3, 5).
        ("TTTACG", "GGGGGACG", {"mode": "local"}, ("ACG", "ACG"), [[3, 6], [5, 8]]),
        ("TTTACG", "GGGGGACG", {"mode": "local", "gap_model": "linear"}, ("ACG", "ACG"), [[3, 6], [5, 8]]),
        # Two gap runs in a row: one column at their boundary.
        ("A", "CC", {"traceback": "pointers"}, ("--A", "CC-"), [[0, 0, 1], [0, 2, 2]]),
        ("", "GT", {}, ("--", "GT"), [[0, 0], [0, 2]]),
        ("GT", "", {"gap_model": "linear"}, ("GT", "--"), [[0, 2], [0, 0]]),
        ("", "", {}, ("", ""), [[0, 0], [0, 0]]),
    ],
)
def test_reader_fixtures(Pair, a, b, kwargs, aligned, coords):
    params = dna_params(mismatch=-10.0, gaps=(0.5, 0.5, 0.5, 0.5))
    p = Pair(a, b, params, **kwargs)
    p.align_full()
    assert p.aligned() == aligned
    np.testing.assert_array_equal(p.coordinates(), np.array(coords, dtype=np.int64))
    if not aligned[0]:
        assert p.formatted() == ""
        assert p.score == 0.0 or kwargs.get("mode") != "local"


@pytest.mark.parametrize("Pair", PAIRS, ids=PAIR_IDS)
def test_readers_refuse_missing_paths(Pair):
    p = Pair("GATTACA", "GATCA", dna_params())
    for reader in (p.aligned, p.coordinates, p.formatted):
        with pytest.raises(RuntimeError, match=NOT_COMPUTED):
            reader()
    p.align_full()
    first = (p.aligned(), p.formatted(3))
    p.drop_dp()
    for reader in (p.aligned, p.coordinates, p.formatted):
        with pytest.raises(RuntimeError, match=DROPPED):
            reader()
    assert p.score is not None and p.guide_j is not None
    p.align_full()
    assert (p.aligned(), p.formatted(3)) == first


@pytest.mark.parametrize("gap_model, mode", TYPES)
def test_readers_spell_the_scored_path(gap_model, mode):
    """Every stored path spells the sequences (or, locally, a stretch of them),
    scores the pair's score, counts the pair's hard gradient, and its coordinates
    are the kind changes of its gapped strings; both precisions store the same."""
    rng = random.Random(f"read{gap_model}{mode}")
    affine, local = gap_model == "affine", mode == "local"
    for trial in range(25):
        a, b = (s[0] for s in random_pairs(rng, 1, 12))
        S = [[rng.choice([-2.0, -1.0, -0.5, 1.0, 2.0]) for _ in range(4)] for _ in range(4)]
        gaps = tuple(rng.choice([0.0, 0.5, 1.0, 2.0]) for _ in range(4))
        params = vk.AlignParams(np.array(S), "ACGT", *gaps)
        seen = []
        for Pair in PAIRS:
            p = Pair(a, b, params, gap_model=gap_model, mode=mode)
            score, grad = p.score_and_grad()
            aa, bb = p.aligned()
            c = p.coordinates()
            assert len(aa) == len(bb)
            (i0, j0), (i1, j1) = c[:, 0], c[:, -1]
            assert aa.replace("-", "") == a[i0:i1] and bb.replace("-", "") == b[j0:j1]
            if not local:
                assert (i0, j0, i1, j1) == (0, 0, len(a), len(b))
            np.testing.assert_array_equal(c, coordinates_of(aa, bb, (i0, j0)))
            np.testing.assert_array_equal(flat(grad), path_counts(aa, bb, "ACGT", affine))
            assert score == float(np.dot(flat(grad), flat(params)))
            assert "\n" not in p.formatted(0) or aa
            seen.append((score, aa, bb, c.tolist()))
        assert seen[0] == seen[1], (a, b, S, gaps)
