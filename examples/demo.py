"""A short tour: alignment parameters over DNA."""
import numpy as np

import varkel_ext as vk

dna = vk.DNA
matrix = np.where(np.eye(dna.size, dtype=bool), 2.0, -1.0)
params = vk.AlignParams(matrix, dna.symbols, gap_open_a=3.0, gap_extend_a=1.0, gap_open_b=3.0, gap_extend_b=1.0)

print("alphabet:", dna, "codes of GATTACA:", dna.encode("GATTACA"))
print("parameters:")
for key, value in params.to_dict().items():
    print(f"  {key}: {value}")
print("half of them:", (params * 0.5).to_dict()["gap_open_a"], "...")
print("processor levels:", vk.available_isa_levels(), "current:", vk.get_isa_level())
