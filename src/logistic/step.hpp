#pragma once
// One iteration's logistic work over a batch whose scores and gradients are
// cached: fit the intercept to the labels, then weight every pair's gradient by
// its residual y_i - expit(alpha + s_i) and sum.
#include <cstdint>

#include "batch/seq_pair_batch.hpp"
#include "model/params.hpp"

namespace varkel::logistic {

struct Step {
    double alpha;      // the fitted intercept
    AlignParams grad;  // sum over the pairs of (y_i - p_i) times the pair's gradient
};

// Reads the batch and changes nothing in it; labels holds n values, one per pair.
template <typename T>
Step step(SeqPairBatchT<T>& batch, const double* labels, uint64_t n, double alpha0);

extern template Step step<float>(SeqPairBatchT<float>&, const double*, uint64_t, double);
extern template Step step<double>(SeqPairBatchT<double>&, const double*, uint64_t, double);

}  // namespace varkel::logistic
