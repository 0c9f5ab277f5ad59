#pragma once
// The probability-space weights of a lane group's shared soft pass.
#include <vector>

#include "kernels/soft_inter_args.hpp"
#include "model/params.hpp"

namespace varkel {

// Fills exp_matrix (resized to N x N) with exp(S / T) and the weight fields of
// args (exp_matrix, alphabet_size, the four gap weights, linear), with the same
// operations as the per-pair set-up. True when every weight the pass uses is a
// finite double that has not underflowed: at most DBL_MAX and at least DBL_MIN,
// unless it is an exact zero from an infinite cost (linear gaps do not use the
// open weights). Every field is written whatever the answer.
bool prepare_soft_weights(const AlignParams& params, bool linear, std::vector<double>& exp_matrix,
                          SoftInterArgs& args, double temperature);

}  // namespace varkel
