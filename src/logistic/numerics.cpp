/*
 * Computes the logistic probabilities, the derivative pair of the log-likelihood in the shared
 * intercept, and the fitted intercept. evaluate splits the elements into fixed blocks with
 * for_blocks, fills per-thread residual and weight scratch with block_terms, sums each block into
 * its own slot with block_sums, then adds the slots in block order. fit_alpha drives evaluate:
 * plain Newton steps first, then, if those stop, a bracket grown outwards and a Newton-bisection
 * inside it.
 */
#include "logistic/numerics.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace varkel::logistic {

namespace {

// The probability of one element, in exactly this form: exp overflowing to
// infinity gives 0.0, and an exp below 2^-53 gives 1.0.
inline double expit_sum(double alpha, double s) { return 1.0 / (std::exp(-(alpha + s)) + 1.0); }

inline bool finite(const Derivs& d) { return std::isfinite(d.g) && std::isfinite(d.h); }

// Makes the tolerance relative above 1 and absolute below: with tol 1e-12, x = 1e6 accepts a step
// of 1e-6, while x = 0.3 accepts only steps up to 1e-12.
inline double at_least_one(double x) {
    const double a = std::fabs(x);
    return a > 1.0 ? a : 1.0;
}

[[noreturn]] void throw_not_bracketed() {
    throw std::runtime_error("varkel.logistic.fit_alpha: could not bracket the root");
}

[[noreturn]] void throw_not_converged() { throw std::runtime_error("varkel.logistic.fit_alpha: did not converge"); }

}  // namespace

namespace detail {

void block_terms(const double* scores, const double* labels, uint64_t count, double* residuals, double* weights,
                 double alpha) {
    for (uint64_t i = 0; i < count; ++i) {
        const double p = expit_sum(alpha, scores[i]);
        residuals[i] = labels[i] - p;
        weights[i] = (1.0 - p) * p;
    }
}

Derivs block_sums(uint64_t count, const double* residuals, const double* weights) {
    Derivs d;
    for (uint64_t i = 0; i < count; ++i) {
        d.g = d.g + residuals[i];
        d.h = d.h + weights[i];
    }
    return d;
}

}  // namespace detail

void probabilities(const double* scores, uint64_t n, double alpha, double* out, int32_t n_threads) {
    // No sums are formed here, so each block just writes its own slice of out.
    detail::for_blocks(n, n_threads, [&](uint64_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) out[i] = expit_sum(alpha, scores[i]);
    });
}

Derivs evaluate(const double* scores, const double* labels, uint64_t n, double alpha, int32_t n_threads) {
    // Returns before any worker starts; for_blocks would also return early for zero blocks.
    if (n == 0) return {};
    // One slot per block, indexed by b, so workers write without locking and the total below is
    // added in block order whatever the thread count.
    std::vector<Derivs> partial(static_cast<size_t>(block_count(n)));
    detail::for_blocks(n, n_threads, [&](uint64_t b, uint64_t begin, uint64_t end) {
        // Per-thread scratch, kept for later calls on the same thread.
        thread_local std::vector<double> residuals;
        thread_local std::vector<double> weights;
        // Sized to a full block, which fits the shorter last block; the size stays kBlockSize, so
        // later calls on the thread do not allocate again.
        residuals.resize(kBlockSize);
        weights.resize(kBlockSize);
        const uint64_t count = end - begin;
        detail::block_terms(scores + begin, labels + begin, count, residuals.data(), weights.data(), alpha);
        partial[static_cast<size_t>(b)] = detail::block_sums(count, residuals.data(), weights.data());
    });
    Derivs total;
    for (const Derivs& d : partial) {
        total.g = total.g + d.g;
        total.h = total.h + d.h;
    }
    return total;
}

double fit_alpha(const double* scores, const double* labels, uint64_t n, double alpha0, int32_t n_threads,
                 double tol, int32_t max_newton, int32_t maxiter, std::optional<Derivs> start) {
    if (!std::isfinite(alpha0) || !std::isfinite(tol) || tol < 0.0)
        throw std::invalid_argument("varkel.logistic.fit_alpha: alpha0 and tol must be finite, tol >= 0");
    auto checked = [](const Derivs& d) {
        if (!finite(d))
            throw std::invalid_argument("varkel.logistic.fit_alpha: non-finite derivative (a score is NaN or infinite)");
        return d;
    };
    auto eval = [&](double x) { return checked(evaluate(scores, labels, n, x, n_threads)); };

    double alpha = alpha0;

    // Plain Newton while the steps stay small.
    if (max_newton > 0) {
        // A given start saves one evaluate at alpha0 but still passes the finiteness check.
        Derivs d = start ? checked(*start) : eval(alpha);
        int32_t k = 0;
        for (;;) {
            // h not above 0 (n is 0, or every p is exactly 0 or 1) gives no usable curvature, so
            // bracketing takes over.
            if (!(d.h > 0.0)) break;
            const double step = d.g / d.h;
            // Steps longer than 1 are not taken: g = 30, h = 10 gives step 3, which ends the
            // Newton phase at the current alpha.
            if (!std::isfinite(step) || std::fabs(step) > 1.0) break;
            alpha = alpha + step;
            if (std::fabs(step) <= tol * at_least_one(alpha)) return alpha;
            if (++k == max_newton) break;
            d = eval(alpha);
        }
    }

    // Bracket the root of g around alpha by doubling steps outwards.
    double lo = alpha - 1.0;
    double hi = alpha + 1.0;
    // maxiter 0 allows no evaluation, so bracketing fails at once; a negative maxiter skips the
    // search and keeps [alpha - 1, alpha + 1].
    if (maxiter == 0) throw_not_bracketed();
    if (maxiter > 0) {
        double d = 1.0;
        int32_t evals = 1;
        // g never increases in alpha, so g < 0 at lo puts the root further left; lo goes to alpha
        // - 2, alpha - 4, alpha - 8, and so on.
        while (eval(lo).g < 0.0) {
            if (evals >= maxiter) throw_not_bracketed();
            lo = lo - d;
            d = 2.0 * d;
            ++evals;
        }
        d = 1.0;
        evals = 1;
        while (eval(hi).g > 0.0) {
            if (evals >= maxiter) throw_not_bracketed();
            hi = hi + d;
            d = 2.0 * d;
            ++evals;
        }
    }

    // Safeguarded Newton-bisection (rtsafe) from alpha clamped into [lo, hi].
    double x = lo > alpha ? lo : alpha;
    x = hi < x ? hi : x;
    // After bracketing, g(lo) >= 0 >= g(hi) holds, and the bisection keeps it.
    Derivs at = eval(x);
    if (maxiter <= 0) throw_not_converged();
    if (at.g == 0.0) return x;
    double dx = hi - lo;
    double dx_old = hi - lo;
    for (int32_t i = 0;;) {
        // The midpoint is the default move; Newton's point t replaces it only inside [lo, hi] and
        // only when |g/h| is at most half the step before last, so the bracket shrinks no slower
        // than bisection.
        double d = (hi - lo) * 0.5;
        double x_new = d + lo;
        if (at.h > 0.0) {
            const double t = x + at.g / at.h;
            if (lo <= t && t <= hi && std::fabs(2.0 * at.g) <= std::fabs(at.h * dx_old)) {
                d = at.g / at.h;
                x_new = t;
            }
        }
        if (std::fabs(d) <= tol * at_least_one(x_new)) return x_new;
        at = eval(x_new);
        // Counts only evaluations inside this loop, not the one at the starting point.
        if (++i == maxiter) throw_not_converged();
        // g > 0 means the root lies right of x_new, so it becomes the new lo.
        if (at.g > 0.0)
            lo = x_new;
        else if (at.g == 0.0)
            return x_new;
        else
            hi = x_new;
        dx_old = dx;
        dx = d;
        x = x_new;
    }
}

}  // namespace varkel::logistic
