"""A short tour: align a few DNA pairs in a batch, read scores and the summed
gradient, then take one gradient step on the parameters."""
import numpy as np

import varkel_ext as vk

matrix = np.where(np.eye(4, dtype=bool), 2.0, -1.0)
params = vk.AlignParams(matrix, vk.DNA.symbols, gap_open_a=3.0, gap_extend_a=1.0, gap_open_b=3.0, gap_extend_b=1.0)

seqs_a = ["GATTACA", "ACGTACGTAC", "TTTTGGGG", "CATCATCAT"]
seqs_b = ["GCATGCT", "ACGTTCGTAC", "TTTGGG", "CATGCAT"]

batch = vk.SeqPairBatch(gap_model="affine", mode="global", grad_mode="hard")
batch.add_many(seqs_a, seqs_b, params)
total = batch.score_and_grad()
print("scores:", batch.scores(), "total:", total)

grad = batch.compute_grad()
g = grad.to_dict()
print("substitution counts:\n", g["matrix"])
print("gap gradient (open_a, extend_a, open_b, extend_b):",
      g["gap_open_a"], g["gap_extend_a"], g["gap_open_b"], g["gap_extend_b"])

score, one = vk.nw_affine_grad_double("GATTACA", "GCATGCT", params)
print("one pair, float64:", score)

params += grad * 0.01
batch.set_params(params)
print("after one step:", batch.score_and_grad())
