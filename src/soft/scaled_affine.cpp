// The plain scaled forward-backward routine for affine gaps: the pass with
// its column loops one column at a time.
#include "kernels/scaled_affine_pass.hpp"
#include "kernels/soft_pair_args.hpp"

namespace varkel {

void soft_fb_scaled_affine(SoftPairArgs* A) { soft_detail::run_scaled_pass<soft_detail::AffinePass<soft_detail::ScalarRowOps>>(A); }

}  // namespace varkel
