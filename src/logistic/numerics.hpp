#pragma once
// The numerical core of the logistic link P(y = 1) = expit(alpha + s) over
// per-pair scores s with one shared intercept alpha: the probabilities, the
// first and second derivatives of the log-likelihood in alpha, and the fit of
// alpha. Elementwise work runs in fixed blocks of 4096 elements; every sum is
// formed per block and the block results are added in block order, so every
// result has the same bits for any thread count. The routines take plain
// pointers, never touch Python objects and may run on worker threads.
#include <cstdint>
#include <optional>

#include "batch/engine_types.hpp"
#include "batch/workers.hpp"

namespace varkel::logistic {

// Elements per block: the blocks of the batch's gradient sums, whatever the thread count.
constexpr uint64_t kBlockSize = kSumBlockSize;

inline uint64_t block_count(uint64_t n) { return n / kBlockSize + (n % kBlockSize != 0); }

// The derivative pair at an intercept: g = sum(y - p), the log-likelihood's
// slope in alpha (never increasing in alpha), and h = sum(p (1 - p)), minus its
// curvature (never negative).
struct Derivs {
    double g = 0.0;
    double h = 0.0;
};

namespace detail {

// Runs body(b, begin, end) once for every block b of n elements, the blocks
// claimed from one shared counter on min(threads, blocks) workers (threads:
// n_threads, or the default thread count when that is below 1). Returns when
// every block has run; rethrows the first exception a body threw.
template <typename Body>
void for_blocks(uint64_t n, int32_t n_threads, Body&& body) {
    const uint64_t blocks = block_count(n);
    if (blocks == 0) return;
    int32_t threads = n_threads >= 1 ? n_threads : default_thread_count();
    if (static_cast<uint64_t>(threads) > blocks) threads = static_cast<int32_t>(blocks);
    run_task_loop(
        threads, blocks, [] { return 0; },
        [&](uint64_t b, int) {
            const uint64_t begin = b * kBlockSize;
            const uint64_t end = n - begin > kBlockSize ? begin + kBlockSize : n;
            body(b, begin, end);
        });
}

// For i in [0, count): p = 1 / (exp(-(alpha + s_i)) + 1), residuals[i] = y_i - p
// and weights[i] = (1 - p) p.
void block_terms(const double* scores, const double* labels, uint64_t count, double* residuals, double* weights,
                 double alpha);

// The sums of the residuals and of the weights, each added in element order from 0.0.
Derivs block_sums(uint64_t count, const double* residuals, const double* weights);

}  // namespace detail

// out[i] = 1 / (exp(-(alpha + s_i)) + 1) for every i in [0, n).
void probabilities(const double* scores, uint64_t n, double alpha, double* out, int32_t n_threads);

// The derivative pair at alpha; (0.0, 0.0) when n is 0.
Derivs evaluate(const double* scores, const double* labels, uint64_t n, double alpha, int32_t n_threads);

// The intercept that maximises the likelihood, from alpha0: plain Newton steps
// (at most max_newton) while a step is at most 1 in size, then a bracket grown by
// doubling steps and a safeguarded Newton-bisection inside it (each at most
// maxiter evaluations). `start`, when given, is the derivative pair already
// evaluated at alpha0.
double fit_alpha(const double* scores, const double* labels, uint64_t n, double alpha0, int32_t n_threads,
                 double tol, int32_t max_newton, int32_t maxiter, std::optional<Derivs> start = std::nullopt);

}  // namespace varkel::logistic
