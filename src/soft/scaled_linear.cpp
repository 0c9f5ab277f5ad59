// The plain scaled forward-backward routine for linear gaps: the pass with
// its column loops one column at a time.
#include "kernels/scaled_linear_pass.hpp"
#include "kernels/soft_pair_args.hpp"

namespace varkel {

void soft_fb_scaled_linear(SoftPairArgs* A) { soft_detail::run_scaled_pass<soft_detail::LinearPass<soft_detail::ScalarRowOps>>(A); }

}  // namespace varkel
