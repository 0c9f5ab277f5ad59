"""Python references for reading a stored alignment back: the score, the hard
counts and the Biopython-style coordinates of a pair of gapped strings."""
import numpy as np

import varkel_ext as vk


# (gap model, mode) -> the float32 free function of that problem type for the
# score, the hard gradient and the soft gradient ("_double" names the float64 one).
SCORE_FUNCS = {
    ("linear", "global"): "nw_score",
    ("linear", "local"): "sw_score",
    ("affine", "global"): "nw_score_affine",
    ("affine", "local"): "sw_score_affine",
}
HARD_FUNCS = {
    ("linear", "global"): "brindel",
    ("linear", "local"): "sw_grad",
    ("affine", "global"): "nw_affine_grad",
    ("affine", "local"): "sw_affine_grad",
}
SOFT_FUNCS = {
    ("linear", "global"): "nw_soft_grad",
    ("linear", "local"): "sw_soft_grad",
    ("affine", "global"): "nw_affine_soft_grad",
    ("affine", "local"): "sw_affine_soft_grad",
}
PROBLEM_TYPES = list(SCORE_FUNCS)


def dna_params(match=2.0, mismatch=-1.0, gaps=(3.0, 1.0, 2.5, 0.5)):
    m = np.where(np.eye(4, dtype=bool), match, mismatch)
    return vk.AlignParams(m, "ACGT", *gaps)


def flat(params):
    """An AlignParams as one vector: the matrix row-major, then the four gap values."""
    d = params.to_dict()
    return np.concatenate(
        [d["matrix"].ravel(), [d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]]]
    )


def serial_sum(values):
    """values added one at a time in their order from +0.0, as a batch totals its
    scores. Not the built-in sum(): from Python 3.12 it compensates float sums, so
    its result can differ in the last bit from this fold."""
    total = 0.0
    for v in np.asarray(values, dtype=np.float64).tolist():
        total = total + v
    return total


def random_pairs(n, max_len, seed):
    """n random DNA pairs, each sequence 0 to max_len letters."""
    rng = np.random.default_rng(seed)
    letters = np.array(list("ACGT"))
    a = ["".join(rng.choice(letters, size=rng.integers(0, max_len + 1))) for _ in range(n)]
    b = ["".join(rng.choice(letters, size=rng.integers(0, max_len + 1))) for _ in range(n)]
    return a, b


def records(batch):
    """A batch's per-pair gradient records as rows: matrix row-major, then the four gaps."""
    mats, gaps = batch.grads()
    return np.concatenate([mats.reshape(len(batch), -1), gaps], axis=1)


def column_kinds(aa, bb):
    """0 a letter against a letter, 1 a letter of A against a gap, 2 a gap against a letter of B."""
    return [2 if x == "-" else (1 if y == "-" else 0) for x, y in zip(aa, bb)]


def path_counts(aa, bb, symbols, affine):
    """The hard-gradient vector of the path the gapped strings spell."""
    N = len(symbols)
    g = np.zeros(N * N + 4)
    prev = None
    for x, y, k in zip(aa, bb, column_kinds(aa, bb)):
        if k == 0:
            g[symbols.index(x) * N + symbols.index(y)] += 1
        elif k == 1:  # gap in B: gap_open_b, gap_extend_b
            g[N * N + 3] -= 1
            if affine and prev != 1:
                g[N * N + 2] -= 1
        else:  # gap in A: gap_open_a, gap_extend_a
            g[N * N + 1] -= 1
            if affine and prev != 2:
                g[N * N] -= 1
        prev = k
    return g


def coordinates_of(aa, bb, start):
    """Columns at the start, at every change of column kind and at the end."""
    i, j = start
    cols = [(i, j)]
    kinds = column_kinds(aa, bb)
    for k, kind in enumerate(kinds):
        if k > 0 and kind != kinds[k - 1]:
            cols.append((i, j))
        i += kind != 2
        j += kind != 1
    cols.append((i, j))
    return np.array(cols, dtype=np.int64).T
