"""Align two protein sequences under BLOSUM62 taken from Biopython.

Needs Biopython for the matrix only:  pip install ".[examples]"  (or: pip install biopython)

Gap costs. Here a gap of L letters costs  open + L x extend  (affine gaps).
Biopython's PairwiseAligner and parasail charge  open + (L - 1) x extend,  so
our open is their open minus one extend:

    here:       gap_open = 11,  gap_extend = 1
    Biopython:  open_gap_score = -12,  extend_gap_score = -1   (scores, negative)
    parasail:   open = 12,  extend = 1

The costs of BLAST (existence 11, extension 1: a gap of L costs 11 + L) are
ours as they stand. The _a costs are for gaps in the first sequence, the _b
costs for gaps in the second; give both the same values for the usual
symmetric costs.
"""
import sys

import numpy as np

import varkel_ext as vk

try:
    from Bio.Align import substitution_matrices
except ImportError:
    sys.exit('This example needs Biopython: pip install ".[examples]"  (or: pip install biopython)')

# Human haemoglobin alpha and beta chains.
HBA = ("MVLSPADKTNVKAAWGKVGAHAGEYGAEALERMFLSFPTTKTYFPHFDLSHGSAQVKGHGKKVADALTNAVAHV"
       "DDMPNALSALSDLHAHKLRVDPVNFKLLSHCLLVTLAAHLPAEFTPAVHASLDKFLASVSTVLTSKYR")
HBB = ("MVHLTPEEKSAVTALWGKVNVDEVGGEALGRLLVVYPWTQRFFESFGDLSTPDAVMGNPKVKAHGKKVLGAFSD"
       "GLAHLDNLKGTFATLSELHCDKLHVDPENFRLLGNVLVCVLAHHFGKEFTPPVQAAYQKVVAGVANALAHKYH")

GAP_OPEN, GAP_EXTEND = 11.0, 1.0        # a gap of L letters costs 11 + L


def blosum62_params():
    """BLOSUM62 as AlignParams over the NCBI protein alphabet (ARNDCQEGHILKMFPSTWYVBZX)."""
    blosum = substitution_matrices.load("BLOSUM62")
    symbols = vk.NCBI_PROTEIN.symbols
    matrix = np.array([[blosum[a][b] for b in symbols] for a in symbols], dtype=float)
    return vk.AlignParams(matrix, symbols,
                          gap_open_a=GAP_OPEN, gap_extend_a=GAP_EXTEND,
                          gap_open_b=GAP_OPEN, gap_extend_b=GAP_EXTEND)


def show(mode, params):
    pair = vk.SeqPairDouble(HBA, HBB, params, gap_model="affine", mode=mode)
    pair.score_and_grad()
    aligned_a, aligned_b = pair.aligned()
    print(f"{mode} alignment, score {pair.score:g}")
    print(pair.formatted(60))

    # The hard gradient counts the path: substitutions in the matrix, minus
    # the gap opens and extends, so the score is their product with the
    # parameters.
    grad, values = pair.grad.to_dict(), params.to_dict()
    counted = sum(np.sum(grad[k] * values[k]) for k in grad if k != "alphabet")
    identical = sum(x == y for x, y in zip(aligned_a, aligned_b))
    opens = -(grad["gap_open_a"] + grad["gap_open_b"])
    print(f"{len(aligned_a)} columns, {identical} identical, {opens:g} gaps; "
          f"score recomputed from the counts: {counted:g}\n")


def main():
    params = blosum62_params()
    show("global", params)
    show("local", params)


if __name__ == "__main__":
    main()
