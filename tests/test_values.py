"""Alphabets, substitution matrices, parameter sets and their arithmetic."""
import numpy as np
import pytest

import varkel_ext as vk
from pair_helpers import flat

PROTEIN = "ACDEFGHIKLMNPQRSTVWY"


def test_builtin_alphabets_are_interned():
    assert vk.Alphabet.get("ACGT") is vk.DNA
    assert vk.Alphabet.get("acgt") is not vk.DNA
    assert vk.PROTEIN.symbols == PROTEIN
    assert vk.PROTEIN_UOX.symbols == PROTEIN + "UOX"
    assert vk.NCBI_PROTEIN.symbols == "ARNDCQEGHILKMFPSTWYVBZX"
    assert vk.IUPAC_DNA.symbols == "ATGCSWRYKMBVHDN"
    assert vk.DNA == vk.Alphabet.get("ACGT") and vk.DNA != vk.RNA
    assert (vk.DNA == "ACGT") is False
    assert repr(vk.DNA) == 'Alphabet("ACGT")' and len(vk.DNA) == 4 and vk.DNA.size == 4


@pytest.mark.parametrize(
    "symbols, message",
    [
        ("", "varkel: alphabet must be non-empty"),
        ("".join(chr(33 + i % 90) for i in range(128)), "varkel: alphabet may have at most 127 symbols"),
        ("A-A", "varkel: '-' cannot be an alphabet symbol; it is reserved as the gap marker in aligned sequences"),
        ("AA-", "varkel: duplicate symbol 'A' in alphabet \"AA-\""),
        ("ACGA", "varkel: duplicate symbol 'A' in alphabet \"ACGA\""),
        ("A\u00e9", "varkel: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character encoded as UTF-8?)"),
        ("A\x01\x01", "varkel: duplicate symbol '\\x01' in alphabet \"A\x01\x01\""),
    ],
)
def test_alphabet_construction_errors(symbols, message):
    for _ in range(2):  # a failed construction leaves nothing behind
        with pytest.raises(ValueError) as e:
            vk.Alphabet.get(symbols)
        assert str(e.value) == message


def test_alphabet_of_127_symbols():
    symbols = "".join(chr(c) for c in range(128) if c != ord("-"))
    assert len(symbols) == 127
    assert vk.Alphabet.get(symbols).size == 127


def test_encode_decode():
    assert vk.DNA.encode("") == [] and vk.DNA.decode([]) == ""
    assert vk.DNA.decode(vk.DNA.encode("GATTACA")) == "GATTACA"
    assert vk.PROTEIN.encode("ACGT") == [0, 1, 5, 16]
    assert vk.DNA.index_of("G") == 2 and vk.DNA.index_of("X") == -1
    assert not any(a.contains("-") for a in (vk.DNA, vk.PROTEIN, vk.IUPAC_DNA))
    with pytest.raises(ValueError, match=r"^varkel: character 'X' \(0x58\) at position 3 is not in alphabet \"ACGT\"$"):
        vk.DNA.encode("ACGX")
    with pytest.raises(ValueError, match="at position 0"):
        vk.DNA.encode("acgt")
    with pytest.raises(ValueError) as e:
        vk.DNA.encode("AC\tG")
    assert str(e.value) == "varkel: character '\\x09' (0x09) at position 2 is not in alphabet \"ACGT\""
    with pytest.raises(ValueError) as e:
        vk.DNA.encode("A\u00e9")
    assert str(e.value).startswith("varkel: character '\\xc3' (0xc3) at position 1")
    with pytest.raises(ValueError):
        vk.DNA.decode([0, 4])  # past the last symbol
    for bad in ([256], [-1], "AC", [1.5]):
        with pytest.raises(TypeError):
            vk.DNA.decode(bad)
    with pytest.raises(TypeError):
        vk.DNA.index_of("AB")


def test_subst_matrix():
    m = np.arange(16, dtype=np.float64).reshape(4, 4)
    s = vk.SubstMatrix(m, "ACGT")
    assert s.size == 4 and s.alphabet == "ACGT"
    assert s.score("A", "C") == 1.0 and s.score("C", "A") == 4.0
    out = s.to_matrix()
    out[0, 0] = 99.0
    assert s.to_matrix()[0, 0] == 0.0 and s.to_matrix() is not s.to_matrix()
    assert vk.SubstMatrix(np.asfortranarray(m), "ACGT").score("A", "C") == 1.0
    with pytest.raises(ValueError, match="^score\\(\\) expects single-character strings$"):
        s.score("A", "AC")
    with pytest.raises(ValueError, match="^varkel: character 'X' is not in alphabet \"ACGT\"$"):
        s.score("X", "A")


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((np.zeros((2, 3)), "AB"), ValueError, "matrix must be square"),
        ((np.zeros((4, 4)),), ValueError, "alphabet length must match matrix size"),
        ((np.zeros((0, 0)), ""), ValueError, "varkel: alphabet must be non-empty"),
        ((np.zeros(4), "ACGT"), TypeError, None),
        (([[1.0]], "A"), TypeError, None),
    ],
)
@pytest.mark.parametrize("cls", [vk.SubstMatrix, vk.AlignParams])
def test_matrix_construction_errors(cls, args, exc, message):
    with pytest.raises(exc) as e:
        cls(*args)
    if message:
        assert str(e.value) == message


def test_params_fields_and_dict(dna_params):
    p = dna_params
    assert (p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b) == (3.0, 1.0, 2.5, 0.5)
    d = p.to_dict()
    assert list(d) == ["matrix", "alphabet", "gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"]
    assert d["matrix"].dtype == np.float64 and d["matrix"].shape == (4, 4) and d["alphabet"] == "ACGT"
    from_subst = vk.AlignParams(p.matrix, 3.0, 1.0, 2.5, 0.5)
    assert np.array_equal(from_subst.matrix.to_matrix(), d["matrix"])
    assert p.matrix is not p.matrix
    p.gap_open_a = -7.0
    assert p.gap_open_a == -7.0
    default = vk.AlignParams(np.zeros((20, 20)))
    assert default.matrix.alphabet == PROTEIN and default.gap_extend_b == 0.0


def test_params_matrix_setter(dna_params):
    p = dna_params
    p.matrix = vk.SubstMatrix(np.ones((4, 4)), "ACGT")
    assert np.all(p.to_dict()["matrix"] == 1.0)
    with pytest.raises(ValueError) as e:
        p.matrix = vk.SubstMatrix(np.zeros((4, 4)), "ACGU")
    assert str(e.value) == 'varkel: cannot assign a matrix over alphabet "ACGU" to params over "ACGT"'
    assert np.all(p.to_dict()["matrix"] == 1.0)


def test_params_arithmetic(dna_params):
    p = dna_params
    q = vk.AlignParams(np.full((4, 4), 0.25), "ACGT", 1.0, 2.0, 3.0, 4.0)
    assert np.array_equal(flat(p + q), flat(p) + flat(q))
    assert np.array_equal(flat(p - q), flat(p) - flat(q))
    assert np.array_equal(flat(p * 0.5), flat(p) * 0.5)
    assert np.array_equal(flat(2 * p), flat(p * 2.0)) and np.array_equal(flat(p * 2), flat(p * 2.0))
    assert np.array_equal(flat(-p), flat(p * -1.0))
    zero = p - p
    assert np.all(flat(zero) == 0.0) and not np.any(np.signbit(flat(zero)))
    r = p + q
    same = r
    r += q
    assert r is same and np.array_equal(flat(r), flat(p) + flat(q) + flat(q))
    r -= q
    r *= 3
    assert r is same and np.array_equal(flat(r), (flat(p) + flat(q)) * 3)
    with pytest.raises(TypeError):
        p * q
    with pytest.raises(TypeError):
        p + 1


def test_params_alphabet_mismatch(dna_params):
    rna = vk.AlignParams(np.zeros((4, 4)), "ACGU")
    msg = 'varkel: cannot combine matrices over different alphabets ("ACGT" vs "ACGU")'
    before = flat(dna_params)
    for op in (lambda: dna_params + rna, lambda: dna_params - rna):
        with pytest.raises(ValueError) as e:
            op()
        assert str(e.value) == msg
    with pytest.raises(ValueError):
        dna_params += rna
    assert np.array_equal(flat(dna_params), before)
    other = vk.AlignParams(np.zeros((4, 4)), "AC" + "GT")  # built separately, same interned alphabet
    assert np.array_equal(flat(dna_params + other), before)
