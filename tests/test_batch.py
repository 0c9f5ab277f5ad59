"""Batch objects: construction, problem types, adding pairs, settings and the
result readers' checks (everything that needs no alignment)."""
import glob
import os
import warnings

import numpy as np
import pytest

import varkel_ext as vk

MISMATCH = (
    "varkel: this batch holds {g} {m} {gm} pairs; add_many({opt}=\"{req}\") cannot add {req} ones to it "
    "(have \"{cur}\").  One batch holds one problem type: use a separate batch."
)
UNTYPED_ADD = (
    "varkel: this batch has no problem type yet; construct it with gap_model, mode and grad_mode "
    "(or pass all three to its first add_many())"
)
EMPTY = "varkel: empty batch has no alphabet"


@pytest.fixture(params=[vk.SeqPairBatch, vk.SeqPairBatchDouble], ids=["f32", "f64"])
def Batch(request):
    return request.param


def untyped(Batch):
    with pytest.warns(DeprecationWarning, match=r"^SeqPairBatch\(\) without gap_model"):
        return Batch()


def physical_cores():
    cores = set()
    for cpu in glob.glob("/sys/devices/system/cpu/cpu[0-9]*"):
        try:
            with open(os.path.join(cpu, "topology/physical_package_id")) as f:
                package = int(f.read())
            with open(os.path.join(cpu, "topology/core_id")) as f:
                core = int(f.read())
        except (OSError, ValueError):
            continue
        cores.add((package, core))
    return len(cores) or os.cpu_count() or 1


# ---- construction and problem type ------------------------------------------------------


def test_typed_construction_defaults(Batch):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        b = Batch(mode="local")
    assert (b.gap_model, b.mode, b.grad_mode) == ("affine", "local", "hard")
    assert len(b) == 0 and b.traceback == "auto" and b.fill == "interpair"
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        b.alphabet
    b = Batch(4, "pointers", gap_model="linear")
    assert (b.gap_model, b.mode, b.grad_mode, b.n_threads, b.traceback) == ("linear", "global", "hard", 4, "pointers")
    with pytest.raises(TypeError):
        Batch(1, "auto", "linear")  # the type options are keyword-only


@pytest.mark.parametrize("n, expected", [(0, None), (-3, None), (3, 3), (1, 1)])
def test_n_threads(Batch, n, expected):
    b = Batch(n, grad_mode="none")
    assert b.n_threads == (expected or physical_cores())
    assert untyped(Batch).n_threads == physical_cores()
    with pytest.raises(AttributeError):
        b.n_threads = 2


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(traceback="Auto"), 'varkel: unknown traceback "Auto" (expected "auto", "pointers", "scores", "hirschberg" or "hirschberg_pmax")'),
        (dict(gap_model="lin"), 'varkel: unknown gap_model "lin" (expected "linear" or "affine")'),
        (dict(mode="Global"), 'varkel: unknown mode "Global" (expected "global" or "local")'),
        (dict(grad_mode="Hard"), 'varkel: unknown grad_mode "Hard" (expected "hard", "soft" or "none")'),
        (dict(traceback="x", gap_model="y"), 'varkel: unknown traceback "x"'),
    ],
)
def test_construction_errors(Batch, kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a bad value raises before any warning
        with pytest.raises(ValueError) as e:
            Batch(**kwargs)
    assert str(e.value).startswith(message)


def test_untyped_batch_answers_as_empty(Batch, dna_params):
    b = untyped(Batch)
    assert len(b) == 0 and (b.gap_model, b.mode, b.grad_mode) == (None, None, None)
    assert b.score_and_grad() == 0.0 and b.score_and_grad(keep_paths=True) == 0.0
    s = b.scores()
    assert s.dtype == np.float64 and s.shape == (0,)
    for call in (lambda: b.alphabet, b.grads, b.compute_grad, lambda: b.weighted_grad(np.zeros(0))):
        with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
            call()
    assert b.set_params(dna_params) is None and b.drop_paths() is None
    with pytest.warns(DeprecationWarning, match=r"^SeqPairBatch\.align_full\(\) is deprecated"):
        assert b.align_full() == 0.0
    with pytest.warns(DeprecationWarning, match=r"^SeqPairBatch\.drop_dp\(\) is deprecated: use drop_paths\(\)$"):
        assert b.drop_dp() is None
    with pytest.warns(DeprecationWarning, match=r"^SeqPairBatch\.alloc_dp\(\) does nothing and is deprecated$"):
        assert b.alloc_dp() is None
    assert len(b) == 0


def test_untyped_batch_gets_its_type_from_the_first_add_many(Batch, dna_params):
    b = untyped(Batch)
    b.fill = "striped"
    b.hb_cutoff = 7
    with pytest.warns(DeprecationWarning, match=r"^add_many\(gap_model=\.\.\., mode=\.\.\., grad_mode=\.\.\.\) is deprecated"):
        b.add_many([], [], dna_params, gap_model="linear", mode="local", grad_mode="none")
    assert b.gap_model is None and len(b) == 0  # empty lists leave it untyped
    with pytest.raises(ValueError, match="position 0"):
        b.add_many(["A"], ["N"], dna_params)  # a failing first add_many leaves it untyped too
    assert b.gap_model is None and len(b) == 0
    with pytest.warns(DeprecationWarning):
        b.add_many(["AC"], ["A"], dna_params, mode="local", grad_mode="soft")
    assert (b.gap_model, b.mode, b.grad_mode) == ("affine", "local", "soft")
    assert len(b) == 1 and b.alphabet == "ACGT"
    assert (b.fill, b.hb_cutoff) == ("striped", 7)  # settings carried into the engine


def test_untyped_batch_add_many_without_options(Batch, dna_params):
    b = untyped(Batch)
    b.add_many(["A"], ["C"], dna_params)
    assert (b.gap_model, b.mode, b.grad_mode, len(b)) == ("affine", "global", "hard", 1)


@pytest.mark.parametrize(
    "ctor, opts, option, req, cur",
    [
        (dict(gap_model="affine", mode="local", grad_mode="soft"), dict(gap_model="linear"), "gap_model", "linear", "affine"),
        (dict(gap_model="affine", mode="global", grad_mode="hard"), dict(grad_mode="soft"), "grad_mode", "soft", "hard"),
        (dict(gap_model="linear", mode="global", grad_mode="none"), dict(mode="local", grad_mode="hard"), "mode", "local", "global"),
        (dict(gap_model="linear", mode="local", grad_mode="none"), dict(gap_model="linear", grad_mode="hard"), "grad_mode", "hard", "none"),
    ],
)
def test_problem_type_mismatch(Batch, dna_params, ctor, opts, option, req, cur):
    b = Batch(**ctor)
    b.add_many(["ACGT"], ["AC"], dna_params)
    with pytest.warns(DeprecationWarning):
        with pytest.raises(ValueError) as e:
            b.add_many(["A"], ["C"], dna_params, **opts)
    assert str(e.value) == MISMATCH.format(
        g=ctor["gap_model"], m=ctor["mode"], gm=ctor["grad_mode"], opt=option, req=req, cur=cur
    )
    assert len(b) == 1
    with pytest.warns(DeprecationWarning):
        b.add_many(["A"], ["C"], dna_params, **ctor)  # matching options are accepted
    assert len(b) == 2


def test_type_keyword_parse_error_comes_before_the_warning(Batch, dna_params):
    b = Batch(grad_mode="hard")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match='^varkel: unknown gap_model "lin"'):
            b.add_many(["A"], ["C"], dna_params, gap_model="lin")
        with pytest.raises(DeprecationWarning):  # the warning as an error adds nothing
            b.add_many(["A"], ["C"], dna_params, gap_model="affine")
    assert len(b) == 0


# ---- adding pairs --------------------------------------------------------------------------


def test_add_many_errors_leave_the_batch_unchanged(Batch, dna_params):
    b = Batch(gap_model="linear", n_threads=3)
    b.add_many(["ACGT", ""], ["", "GG"], dna_params)  # empty sequences are fine
    rna = vk.AlignParams(np.eye(4), "ACGU")
    cases = [
        (lambda: b.add_many(["A", "C", "G"], ["A", "C"], dna_params), ValueError,
         "varkel: add_many() needs seqs_a and seqs_b of equal length (got 3 and 2)"),
        (lambda: b.add_many([], [], rna), ValueError,
         'varkel: SeqPair over alphabet "ACGU" cannot join a batch over alphabet "ACGT"'),
        (lambda: b.add_many(["AC", "GT"], ["AC", "NA"], dna_params), ValueError,
         "varkel: character 'N' (0x4e) at position 0 is not in alphabet \"ACGT\""),
        (lambda: b.add_many(["A\u00e9"], ["A"], dna_params), ValueError,
         "varkel: character '\\xc3' (0xc3) at position 1 is not in alphabet \"ACGT\""),
        (lambda: b.add_many(["A"], ["A"], dna_params, kernel="avx9"), ValueError,
         'varkel: unknown backend "avx9"'),
        (lambda: b.add_many(["A"], ["A"], "params"), TypeError, "params must be varkel_ext.AlignParams, not str"),
        (lambda: b.add_many("AC", ["A", "C"], dna_params), TypeError, None),
        (lambda: b.add_many(["A", 3], ["A", "C"], dna_params), TypeError, None),
        (lambda: b.add_many(["A"], [b"A"], dna_params), TypeError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        if message:
            assert str(e.value).startswith(message)
        assert len(b) == 2 and b.alphabet == "ACGT"


def test_add_many_parallel_encoding_reports_a_bad_pair(Batch, dna_params):
    rng = np.random.default_rng(5)
    seqs = ["".join(rng.choice(list("ACGT"), size=rng.integers(0, 40))) for _ in range(3000)]
    for n_threads in (1, 2, 7):
        b = Batch(n_threads, gap_model="affine")
        b.add_many(seqs[:10], seqs[10:20], dna_params)
        bad_a = list(seqs)
        bad_a[1234] = "ACGx"
        bad_b = list(seqs)
        bad_b[2500] = "yT"
        with pytest.raises(ValueError) as e:
            b.add_many(bad_a, bad_b, dna_params)
        msg = str(e.value)
        if n_threads == 1:  # the first bad letter of the lowest pair, A before B
            assert msg == "varkel: character 'x' (0x78) at position 3 is not in alphabet \"ACGT\""
        else:
            assert msg in (
                "varkel: character 'x' (0x78) at position 3 is not in alphabet \"ACGT\"",
                "varkel: character 'y' (0x79) at position 0 is not in alphabet \"ACGT\"",
            )
        assert len(b) == 10
        b.add_many(seqs, seqs[::-1], dna_params)
        assert len(b) == 3010


def test_add_many_accepts_any_sequence_of_str(Batch, dna_params):
    class Seq:  # a sequence whose items are made on access
        def __len__(self):
            return 3

        def __getitem__(self, k):
            if k >= 3:
                raise IndexError
            return "AC" * (k + 1)

    b = Batch(grad_mode="none")
    b.add_many(Seq(), ("A", "C", "G"), dna_params, kernel="scalar_fallback")
    b.add_many(["A"], ["T"], dna_params)
    assert len(b) == 4


# ---- settings --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prop, default, good, bad, message",
    [
        ("schedule", "dynamic", ["sorted", "dynamic"], "Sorted", 'varkel: unknown schedule "Sorted" (expected "dynamic" or "sorted")'),
        ("fill", "interpair", ["striped", "rowwise", "interpair"], "row", 'varkel: unknown fill "row" (expected "striped", "rowwise" or "interpair")'),
        ("soft_impl", "scaled", ["log", "scaled_or_log", "scaled"], "Log", 'varkel: unknown soft_impl "Log" (expected "scaled", "scaled_or_log" or "log")'),
        ("soft_guide", "eager", ["lazy", "posterior", "eager"], "late", 'varkel: unknown soft_guide "late" (expected "eager", "lazy" or "posterior")'),
        ("hb_cutoff", 512, [1, 64], 0, "varkel: hb_cutoff must be >= 1"),
        ("soft_temperature", 1.0, [0.25, 3], 0.0, "varkel: soft temperature must be finite and > 0, got 0.000000"),
        ("soft_temperature", 1.0, [], float("nan"), "varkel: soft temperature must be finite and > 0, got nan"),
        ("soft_temperature", 1.0, [], float("inf"), "varkel: soft temperature must be finite and > 0, got inf"),
        ("soft_temperature", 1.0, [], -2.0, "varkel: soft temperature must be finite and > 0, got -2.000000"),
        ("reserve_frac", 0.0, [-5.0, 0.25], None, None),
        ("long_cost_ratio", 1.0, [2.0, float("nan")], None, None),
        ("weight_lo", 500.0, [10.0], None, None),
        ("weight_hi", 1700.0, [20.0], None, None),
        ("profile", False, [True, False], None, None),
    ],
)
@pytest.mark.parametrize("typed", [False, True])
def test_settings(Batch, dna_params, typed, prop, default, good, bad, message):
    b = Batch(gap_model="linear") if typed else untyped(Batch)
    if typed:
        b.add_many(["A"], ["C"], dna_params)
    assert getattr(b, prop) == default
    for value in good:
        setattr(b, prop, value)
        got = getattr(b, prop)
        assert got == value or (got != got and value != value)
    last = getattr(b, prop)
    if bad is not None:
        with pytest.raises(ValueError) as e:
            setattr(b, prop, bad)
        assert str(e.value) == message
        got = getattr(b, prop)
        assert got == last or (got != got and last != last)


def test_setting_types(Batch):
    b = Batch(grad_mode="soft")
    with pytest.raises(TypeError):
        b.profile = 1
    with pytest.raises(TypeError):
        b.hb_cutoff = "7"
    with pytest.raises(TypeError):
        b.hb_cutoff = 2**31
    with pytest.raises(AttributeError):
        b.traceback = "scores"
    b.soft_temperature = 2  # an int converts
    assert b.soft_temperature == 2.0


# ---- parameters and result readers ---------------------------------------------------------


def test_set_params(Batch, dna_params):
    b = Batch(gap_model="affine")
    assert b.set_params(dna_params) is None  # no pairs: nothing happens
    b.add_many(["ACGT"], ["AGT"], dna_params)
    rna = vk.AlignParams(np.eye(4), "ACGU")
    with pytest.raises(ValueError) as e:
        b.set_params(rna)
    assert str(e.value) == 'varkel: set_params() cannot change the alphabet ("ACGT" -> "ACGU"); construct new pairs instead'
    with pytest.raises(TypeError, match=r"^params must be varkel_ext\.AlignParams, not (numpy\.)?ndarray$"):
        b.set_params(np.eye(4))
    b.set_params(dna_params * 2.0)
    b.set_params(dna_params)
    assert len(b) == 1


def test_objects_of_another_type_raise_type_error(Batch, dna_params):
    b = Batch(gap_model="affine")
    b.add_many(["AC"], ["A"], dna_params)
    other = vk.SeqPairBatchDouble if Batch is vk.SeqPairBatch else vk.SeqPairBatch
    cases = [
        (lambda: b.set_params(1), "params", "varkel_ext.AlignParams", "int"),
        (lambda: b.set_params([dna_params]), "params", "varkel_ext.AlignParams", "list"),
        (lambda: b[0].set_params(b), "params", "varkel_ext.AlignParams", f"varkel_ext.{Batch.__name__}"),
        (lambda: Batch.__getitem__(1, 0), "self", f"varkel_ext.{Batch.__name__}", "int"),
        (lambda: Batch.__getitem__(other(gap_model="affine"), 0), "self", f"varkel_ext.{Batch.__name__}",
         f"varkel_ext.{other.__name__}"),
    ]
    for call, name, expected, got in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == f"{name} must be {expected}, not {got}"
    assert b.score_and_grad() == b[0].score


def test_readers_refuse_pairs_without_results(Batch, dna_params):
    b = Batch(gap_model="linear", grad_mode="hard")
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        b.weighted_grad(np.zeros(0))
    with pytest.raises(RuntimeError, match=f"^{EMPTY}$"):
        b.compute_grad()
    assert b.scores().shape == (0,)
    b.add_many(["ACGT", "A", "", "GG"], ["AC", "", "", "G"], dna_params)
    with pytest.raises(ValueError) as e:
        b.weighted_grad(np.ones(3))
    assert str(e.value) == "varkel: weighted_grad() needs one weight per pair (got 3 weights for 4 pairs)"
    with pytest.raises(RuntimeError, match=r"^varkel: gradient not computed; call compute_grad\(\) first$"):
        b.weighted_grad(np.ones(4))
    with pytest.raises(RuntimeError, match=r"^varkel: gradient not computed; call compute_grad\(\) first$"):
        b.grads()
    with pytest.raises(RuntimeError, match=r"^varkel: score not valid; call score_and_grad\(\) first$"):
        b.scores()
    with pytest.raises(RuntimeError, match=r"^varkel: call align_full\(\) or realign_banded\(\) first$"):
        b.compute_grad()
    with pytest.raises(TypeError):
        b.weighted_grad(np.ones((2, 2)))


def test_score_and_grad_of_an_empty_typed_batch(Batch):
    b = Batch(gap_model="linear", grad_mode="none")
    assert b.score_and_grad() == 0.0 and b.score_and_grad(True) == 0.0
    with pytest.raises(TypeError):
        b.score_and_grad(keep_paths=1)


def test_deprecated_calls_raise_when_warnings_are_errors(Batch, dna_params):
    b = Batch(gap_model="linear")
    b.add_many(["AC"], ["A"], dna_params)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in (b.align_full, b.drop_dp, b.alloc_dp):
            with pytest.raises(DeprecationWarning):
                call()
    assert len(b) == 1
