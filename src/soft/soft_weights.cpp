/*
 * Computes the probability-space weights of a lane group's shared soft pass: exp(s / T) for each
 * substitution score and exp(-cost / T) for each gap cost. Each weight gets the same usability
 * test as the per-pair set-up.
 */
#include "soft/soft_weights.hpp"

#include <cfloat>
#include <cmath>

namespace varkel {

namespace {

// An exact zero is accepted only when it comes from an infinite cost; any other weight below
// DBL_MIN has underflowed.
inline bool weight_usable(double w, bool exact_zero) { return w <= DBL_MAX && (w >= DBL_MIN || exact_zero); }

}  // namespace

bool prepare_soft_weights(const AlignParams& params, bool linear, std::vector<double>& exp_matrix,
                          SoftInterArgs& args, double temperature) {
    const double r = 1.0 / temperature;
    const int32_t N = params.size();
    const size_t nn = static_cast<size_t>(N) * static_cast<size_t>(N);
    exp_matrix.resize(nn);
    bool usable = true;
    for (size_t k = 0; k < nn; ++k) {
        const double s = params.matrix[k];
        const double w = std::exp(r * s);
        exp_matrix[k] = w;
        if (!weight_usable(w, s == -INFINITY)) usable = false;
    }
    const auto gap_weight = [r](double cost, bool& ok) {
        const double w = std::exp(-(cost * r));
        if (!weight_usable(w, cost == INFINITY)) ok = false;
        return w;
    };
    // Open weights are tracked in their own flag. An unusable open weight then refuses only an
    // affine pass, and a linear pass, which ignores them, still goes ahead.
    bool opens_usable = true;
    args.w_open_a = gap_weight(params.gap_extend_a + params.gap_open_a, opens_usable);
    args.w_extend_a = gap_weight(params.gap_extend_a, usable);
    args.w_open_b = gap_weight(params.gap_extend_b + params.gap_open_b, opens_usable);
    args.w_extend_b = gap_weight(params.gap_extend_b, usable);
    if (!linear && !opens_usable) usable = false;
    args.linear = linear ? 1 : 0;
    args.exp_matrix = exp_matrix.data();
    args.alphabet_size = N;
    return usable;
}

}  // namespace varkel
