// The per-pair scaled soft passes of level 0, two columns per vector. This source
// is one of the soft kernel sources: on x86-64 it is built twice, plain and for
// the FMA instruction, each copy in its own namespace (see soft_kernels.hpp).
#include "kernels/soft_pair_kernels.hpp"

#if !defined(VARKEL_SIMD_NONE)

namespace varkel {
inline namespace VARKEL_ISA_NS {

#if defined(VARKEL_SIMD_SSE2) && !defined(VARKEL_ISA_HAS_FMA)
// The plain x86-64 copy runs on processors without the FMA instruction, where a
// vector fused multiply-add is one library call per lane: two columns per vector
// gain nothing there, so this copy keeps the loops one column at a time (the same
// bits either way).
void soft_pair_linear(SoftPairArgs* args) {
    soft_detail::run_scaled_pass<soft_detail::LinearPass<soft_detail::ScalarRowOps>>(args);
}
void soft_pair_affine(SoftPairArgs* args) {
    soft_detail::run_scaled_pass<soft_detail::AffinePass<soft_detail::ScalarRowOps>>(args);
}
#else
void soft_pair_linear(SoftPairArgs* args) { kern::soft_pair_linear_pass<simd::F64x2>(args); }
void soft_pair_affine(SoftPairArgs* args) { kern::soft_pair_affine_pass<simd::F64x2>(args); }
#endif

}  // namespace VARKEL_ISA_NS
}  // namespace varkel

#endif
