#pragma once
// Pieces shared by the scaled soft forward-backward routines: the rescaling
// window, exact power-of-two row scaling, the blocked horizontal recurrences,
// the two-lane sums, the partition function and the per-row substitution counts.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "soft/soft_pair_args.hpp"

namespace varkel::soft_detail {

constexpr double kWindowHi = 0x1p256;
constexpr double kWindowLo = 0x1p-256;
constexpr double kLossLimit = 0x1p-45;
constexpr double kLn2 = 0.6931471805599453;

// Row maximum that remembers a NaN: once a NaN has been seen the result stays NaN,
// so the range test that follows (!(r <= DBL_MAX)) catches it.
inline double max_sticky(double r, double v) { return (v > r || v != v) ? v : r; }

// The maximum of 0 and p[lo..hi] by max_sticky (a NaN stays).
inline double row_max_sticky(const double* p, int32_t lo, int32_t hi) {
    double r = 0.0;
    for (int32_t j = lo; j <= hi; ++j) r = max_sticky(r, p[j]);
    return r;
}

// Whether a row maximum is out of range: infinite, NaN, or a nonzero value below
// the smallest normal double (its row has already lost precision to underflow).
inline bool row_max_out_of_range(double r) { return !(r <= DBL_MAX) || (r != 0.0 && r < DBL_MIN); }

// The power of two that brings a row's maximum r back near 1, or 0 when r is 0 or
// inside the window [2^-256, 2^256].
inline int32_t rescale_exponent(double r) {
    if (r == 0.0 || (r >= kWindowLo && r <= kWindowHi)) return 0;
    return static_cast<int32_t>(std::ilogb(r));
}

// Row exponents stay within +-2^29: every exponent expression of the passes adds
// or subtracts at most three of them (and a rescaling step of about a thousand),
// which then cannot overflow 32 bits. A pair whose scale leaves that range (a log
// Z beyond about 3.7e8) fails like any other pair out of range.
constexpr int32_t kExponentLimit = 1 << 29;
inline bool exponent_out_of_range(int32_t e) { return e > kExponentLimit || e < -kExponentLimit; }

// Multiplies p[lo..hi] by 2^-k exactly.
inline void scale_pow2(double* p, int32_t lo, int32_t hi, int32_t k) {
    const double f = std::ldexp(1.0, -k);
    for (int32_t j = lo; j <= hi; ++j) p[j] = p[j] * f;
}

// The blocked horizontal recurrence y[j] = fma(g, y[j - D], t[j]) for j from
// `first` to `last` in steps of D (+1 rightwards, -1 leftwards), starting from
// the carry y[first - D]; y and t may be the same row. Blocks of four use
// precomputed powers of g and read their four t before writing any y. When g^4
// is not a finite double the blocked form could produce inf * 0; the plain
// recurrence is used instead.
template <int D>
inline void horizontal_scan(double* y, const double* t, int32_t first, int32_t last, double g) {
    double c = y[first - D];
    int32_t j = first;
    int32_t count = D > 0 ? last - first + 1 : first - last + 1;
    if (count >= 4) {
        const double g2 = g * g;
        const double g3 = g * g2;
        const double g4 = g2 * g2;
        if (g4 <= DBL_MAX) {
            for (; count >= 4; j += 4 * D, count -= 4) {
                const double u0 = t[j];
                const double u1 = std::fma(g, u0, t[j + D]);
                const double u2 = std::fma(g, u1, t[j + 2 * D]);
                const double u3 = std::fma(g, u2, t[j + 3 * D]);
                y[j] = std::fma(g, c, u0);
                y[j + D] = std::fma(g2, c, u1);
                y[j + 2 * D] = std::fma(g3, c, u2);
                y[j + 3 * D] = std::fma(g4, c, u3);
                c = y[j + 3 * D];
            }
        }
    }
    for (; count > 0; j += D, --count) {
        y[j] = std::fma(g, c, t[j]);
        c = y[j];
    }
}

// In place, left to right over lo..hi: x[j] = fma(g, x[j-1], x[j]) from x[lo-1].
inline void horizontal_forward(double* x, int32_t lo, int32_t hi, double g) { horizontal_scan<1>(x, x, lo, hi, g); }

// y[j] = fma(g, y[j-1], t[j]) over lo..hi from y[lo-1].
inline void horizontal_forward_from(double* y, const double* t, int32_t lo, int32_t hi, double g) {
    horizontal_scan<1>(y, t, lo, hi, g);
}

// The mirror of horizontal_forward: x[j] = fma(g, x[j+1], x[j]) from hi down to
// lo, starting from x[hi+1].
inline void horizontal_backward(double* x, int32_t lo, int32_t hi, double g) { horizontal_scan<-1>(x, x, hi, lo, g); }

// Sum of p[lo..hi] as two interleaved partial sums combined as (first + 0) + second.
inline double pair_sum(const double* p, int32_t lo, int32_t hi) {
    double s0 = 0.0, s1 = 0.0;
    int32_t j = lo;
    for (; j + 1 <= hi; j += 2) {
        s0 = s0 + p[j];
        s1 = s1 + p[j + 1];
    }
    if (j <= hi) s0 = s0 + p[j];
    return (s0 + 0.0) + s1;
}

// Two-lane dot product accumulated by fused multiply-adds: the partial sums
// (first, second) of sum_j a[j] * b[j] over lo..hi.
struct PairAcc {
    double s0 = 0.0;
    double s1 = 0.0;
    void add(int32_t lane, double x, double y) {
        if (lane == 0)
            s0 = std::fma(x, y, s0);
        else
            s1 = std::fma(x, y, s1);
    }
    // (front + first) + second; front is the column-0 term (0 when absent).
    double total(double front = 0.0) const { return (front + s0) + s1; }
};

// Global mode with the end cell (m, n) outside the last row's band: no path at
// all, so log Z is -infinity and every count 0; the pass is then complete.
inline bool global_end_outside_band(SoftPairArgs* A) {
    const int32_t m = A->len_a;
    const int32_t n = A->len_b;
    if (A->local || (A->lo0[m] <= n && n <= A->hi0[m])) return false;
    A->log_z = -std::numeric_limits<double>::infinity();
    A->grad_open_a = A->grad_extend_a = A->grad_open_b = A->grad_extend_b = 0.0;
    A->ok = 1;
    return true;
}

// The partition function Z = mant * 2^E after the forward pass: in global mode
// from the end cell's value (in the units of row m), in local mode from the row
// sums, each brought to the largest row exponent; writes log Z. False when Z is
// 0, infinite or NaN.
inline bool scaled_partition(SoftPairArgs* A, double end_value, double& mant, int32_t& E) {
    const int32_t m = A->len_a;
    const int32_t* row_exp = A->row_exp;
    double v;
    int32_t E0;
    if (!A->local) {
        v = end_value;
        E0 = row_exp[m];
    } else {
        E0 = row_exp[0];
        for (int32_t i = 1; i <= m; ++i)
            if (row_exp[i] > E0) E0 = row_exp[i];
        v = 0.0;
        for (int32_t i = 0; i <= m; ++i) v = v + std::ldexp(A->row_sum[i], row_exp[i] - E0);
    }
    if (!(v > 0.0 && v <= DBL_MAX)) return false;
    const int32_t kz = std::ilogb(v);
    mant = std::ldexp(v, -kz);
    E = E0 + kz;
    A->log_z = std::fma(static_cast<double>(E), kLn2, std::log(mant));
    return true;
}

// The expected substitutions into row i: the diagonal products D[jl..c1] summed
// per letter of B, then each sum times the row factor d added by a fused
// multiply-add into the gradient row of letter a_i. False when d is not finite.
inline bool add_row_substitutions(SoftPairArgs* A, int32_t i, int32_t jl, int32_t c1, const double* D, double d) {
    const int32_t N = A->alphabet_size;
    double* letters = A->letter_scratch;
    for (int32_t x = 0; x < N; ++x) letters[x] = 0.0;
    for (int32_t j = jl; j <= c1; ++j) letters[A->codes_b[j - 1]] += D[j];
    double* grow = A->grad_matrix + static_cast<int64_t>(A->codes_a[i - 1]) * N;
    for (int32_t x = 0; x < N; ++x) grow[x] = std::fma(d, letters[x], grow[x]);
    return d <= DBL_MAX;
}

// Whether every expected substitution count is finite.
inline bool grad_matrix_finite(const SoftPairArgs* A) {
    const int64_t nn = static_cast<int64_t>(A->alphabet_size) * A->alphabet_size;
    for (int64_t k = 0; k < nn; ++k)
        if (!std::isfinite(A->grad_matrix[k])) return false;
    return true;
}

}  // namespace varkel::soft_detail
