// The per-pair scaled soft passes of level 0, two columns per vector. This source
// is one of the soft kernel sources: on x86-64 it is built twice, plain and for
// the FMA instruction, each copy in its own namespace (see soft_kernels.hpp).
#include "kernels/soft_pair_kernels.hpp"

#if !defined(VARKEL_SIMD_NONE)

namespace varkel::VARKEL_ISA_NS {

void soft_pair_linear(SoftPairArgs* args) { kern::soft_pair_linear_pass<simd::F64x2>(args); }
void soft_pair_affine(SoftPairArgs* args) { kern::soft_pair_affine_pass<simd::F64x2>(args); }

}  // namespace varkel::VARKEL_ISA_NS

#endif
