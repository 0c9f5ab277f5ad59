/*
 * Performs one logistic iteration over a batch: fits the intercept to the labels from alpha0 on
 * the batch's cached scores, turns each pair into its residual at the fitted intercept, and has
 * the batch sum the pair gradients weighted by those residuals.
 */
#include "logistic/step.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "logistic/numerics.hpp"

namespace varkel::logistic {

template <typename T>
Step step(SeqPairBatchT<T>& batch, const double* labels, uint64_t n, double alpha0) {
    // An untyped batch counts as zero pairs, so only n = 0 passes; weighted_grad then raises.
    const uint64_t pairs = batch.typed() ? batch.n_pairs() : 0;
    if (n != pairs)
        throw std::invalid_argument("varkel.logistic.step: needs one label per pair (got " + std::to_string(n) +
                                    " labels for " + std::to_string(pairs) + " pairs)");
    // Raises when a pair has no valid score; empty while untyped.
    const std::vector<double> scores = batch.scores();
    const int32_t threads = batch.live_settings().n_threads;

    // Evaluated once here and handed to fit_alpha as start, which skips a second evaluation at
    // alpha0.
    const Derivs start = evaluate(scores.data(), labels, n, alpha0, threads);
    // tol 1e-12, at most 8 Newton steps, and at most 200 evaluations in each later phase.
    const double alpha = fit_alpha(scores.data(), labels, n, alpha0, threads, 1e-12, 8, 200, start);

    std::vector<double> weights(static_cast<size_t>(n), 0.0);
    detail::for_blocks(n, threads, [&](uint64_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i)
            weights[i] = labels[i] - 1.0 / (std::exp(-(alpha + scores[i])) + 1.0);
    });
    // Raises on an untyped or empty batch and on a gradient not released.
    AlignParams grad = batch.weighted_grad(weights.data(), weights.size());
    return Step{alpha, std::move(grad)};
}

template Step step<float>(SeqPairBatchT<float>&, const double*, uint64_t, double);
template Step step<double>(SeqPairBatchT<double>&, const double*, uint64_t, double);

}  // namespace varkel::logistic
