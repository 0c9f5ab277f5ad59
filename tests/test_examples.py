"""The examples under examples/ do what the README says they do."""
import importlib.util
import pathlib
import re

import numpy as np
import pytest

import varkel_ext as vk

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def load(name):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def demo():
    return load("demo")


@pytest.fixture(scope="module")
def fitted(demo):
    """Fit 1 on a smaller sample than the demonstration's."""
    rng = np.random.default_rng(5)
    truth = demo.true_params()
    seqs_a, seqs_b, counts = demo.simulate_related(rng, 600)
    start = demo.to_vector(np.where(np.eye(4, dtype=bool), 1.0, -1.0), 2.0, 1.0, 2.0, 1.0)
    v = demo.fit_true_alignments(seqs_a, seqs_b, counts, start, truth, iterations=12)
    return rng, truth, (seqs_a, seqs_b), start, v


def test_true_path_counts_score_below_the_best_path(demo):
    # The simulation's counts are those of a real path through each pair: they
    # consume every letter and score no higher than the best path.
    rng = np.random.default_rng(3)
    truth = demo.true_params()
    seqs_a, seqs_b, counts = demo.simulate_related(rng, 50)
    batch = vk.SeqPairBatchDouble(gap_model="affine", mode="global", grad_mode="hard")
    batch.add_many(seqs_a, seqs_b, demo.to_params(truth))
    batch.score_and_grad()
    path_scores = counts @ truth
    assert np.all(path_scores <= batch.scores() + 1e-9)
    letters_a = counts[:, :16].sum(axis=1) - counts[:, -1]
    letters_b = counts[:, :16].sum(axis=1) - counts[:, -3]
    assert np.array_equal(letters_a, [len(s) for s in seqs_a])
    assert np.array_equal(letters_b, [len(s) for s in seqs_b])


def test_fit_to_true_alignments_converges(demo, fitted):
    _, truth, _, start, v = fitted
    before = demo.distance(start, truth, up_to_shifts=True)
    after = demo.distance(v, truth, up_to_shifts=True)
    assert before > 2.0
    assert after < 0.5


def test_related_unrelated_fit_pins_the_shifts(demo, fitted):
    rng, truth, related, _, v1 = fitted
    unrelated = demo.simulate_unrelated(rng, len(related[0]))
    v2 = demo.fit_related_unrelated(related, unrelated, v1, truth)
    floor = demo.distance(v1, truth, up_to_shifts=True)
    assert demo.distance(v2, truth) < demo.distance(v1, truth)
    assert demo.distance(v2, truth) < floor + 0.1


def test_protein_example_uses_blosum62(capsys):
    pytest.importorskip("Bio.Align.substitution_matrices")
    example = load("protein_blosum62")
    params = example.blosum62_params().to_dict()
    index = {s: i for i, s in enumerate(params["alphabet"])}
    for a, b, value in [("A", "A", 4), ("W", "W", 11), ("C", "C", 9), ("A", "R", -1),
                        ("R", "A", -1), ("I", "V", 3), ("W", "F", 1), ("D", "E", 2)]:
        assert params["matrix"][index[a], index[b]] == value
    assert (params["gap_open_a"], params["gap_extend_a"]) == (11.0, 1.0)
    example.main()
    out = capsys.readouterr().out
    scores = re.findall(r"(global|local) alignment, score (\S+)", out)
    assert [mode for mode, _ in scores] == ["global", "local"]
    assert [score for _, score in scores] == re.findall(r"from the counts: (\S+)", out)
