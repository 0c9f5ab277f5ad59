#pragma once
// Pieces shared by the scaled soft forward-backward routines: the rescaling
// window, exact power-of-two row scaling, the blocked horizontal recurrences and
// the two-lane sums.
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace varkel::soft_detail {

constexpr double kWindowHi = 0x1p256;
constexpr double kWindowLo = 0x1p-256;
constexpr double kLossLimit = 0x1p-45;
constexpr double kLn2 = 0.6931471805599453;

// Row maximum that remembers a NaN: once a NaN has been seen the result stays NaN,
// so the range test that follows (!(r <= DBL_MAX)) catches it.
inline double max_sticky(double r, double v) { return (v > r || v != v) ? v : r; }

// Whether a row maximum is out of range: infinite, NaN, or a nonzero value below
// the smallest normal double (its row has already lost precision to underflow).
inline bool row_max_out_of_range(double r) { return !(r <= DBL_MAX) || (r != 0.0 && r < DBL_MIN); }

// The power of two that brings a row's maximum r back near 1, or 0 when r is 0 or
// inside the window [2^-256, 2^256].
inline int32_t rescale_exponent(double r) {
    if (r == 0.0 || (r >= kWindowLo && r <= kWindowHi)) return 0;
    return static_cast<int32_t>(std::ilogb(r));
}

// Multiplies p[lo..hi] by 2^-k exactly.
inline void scale_pow2(double* p, int32_t lo, int32_t hi, int32_t k) {
    const double f = std::ldexp(1.0, -k);
    for (int32_t j = lo; j <= hi; ++j) p[j] = p[j] * f;
}

// In-place left-to-right recurrence x[j] = fma(g, x[j-1], x[j]) over lo..hi,
// starting from carry c = x[lo-1], in blocks of four with precomputed powers of g.
// When g^4 is not a finite double the blocked form could produce inf * 0; the
// plain recurrence is used instead.
inline void horizontal_forward(double* x, int32_t lo, int32_t hi, double g) {
    double c = x[lo - 1];
    int32_t j = lo;
    if (hi - lo + 1 >= 4) {
        const double g2 = g * g;
        const double g3 = g * g2;
        const double g4 = g2 * g2;
        if (g4 <= DBL_MAX) {
            for (; j + 3 <= hi; j += 4) {
                const double u0 = x[j];
                const double u1 = std::fma(g, u0, x[j + 1]);
                const double u2 = std::fma(g, u1, x[j + 2]);
                const double u3 = std::fma(g, u2, x[j + 3]);
                x[j] = std::fma(g, c, u0);
                x[j + 1] = std::fma(g2, c, u1);
                x[j + 2] = std::fma(g3, c, u2);
                x[j + 3] = std::fma(g4, c, u3);
                c = x[j + 3];
            }
        }
    }
    for (; j <= hi; ++j) {
        x[j] = std::fma(g, c, x[j]);
        c = x[j];
    }
}

// y[j] = fma(g, y[j-1], t[j]) over lo..hi from carry y[lo-1], blocked as above.
inline void horizontal_forward_from(double* y, const double* t, int32_t lo, int32_t hi, double g) {
    double c = y[lo - 1];
    int32_t j = lo;
    if (hi - lo + 1 >= 4) {
        const double g2 = g * g;
        const double g3 = g * g2;
        const double g4 = g2 * g2;
        if (g4 <= DBL_MAX) {
            for (; j + 3 <= hi; j += 4) {
                const double u0 = t[j];
                const double u1 = std::fma(g, u0, t[j + 1]);
                const double u2 = std::fma(g, u1, t[j + 2]);
                const double u3 = std::fma(g, u2, t[j + 3]);
                y[j] = std::fma(g, c, u0);
                y[j + 1] = std::fma(g2, c, u1);
                y[j + 2] = std::fma(g3, c, u2);
                y[j + 3] = std::fma(g4, c, u3);
                c = y[j + 3];
            }
        }
    }
    for (; j <= hi; ++j) {
        y[j] = std::fma(g, c, t[j]);
        c = y[j];
    }
}

// Mirror of horizontal_forward: x[j] = fma(g, x[j+1], x[j]) from hi down to lo,
// starting from carry x[hi+1].
inline void horizontal_backward(double* x, int32_t lo, int32_t hi, double g) {
    double c = x[hi + 1];
    int32_t j = hi;
    if (hi - lo + 1 >= 4) {
        const double g2 = g * g;
        const double g3 = g * g2;
        const double g4 = g2 * g2;
        if (g4 <= DBL_MAX) {
            for (; j - 3 >= lo; j -= 4) {
                const double u0 = x[j];
                const double u1 = std::fma(g, u0, x[j - 1]);
                const double u2 = std::fma(g, u1, x[j - 2]);
                const double u3 = std::fma(g, u2, x[j - 3]);
                x[j] = std::fma(g, c, u0);
                x[j - 1] = std::fma(g2, c, u1);
                x[j - 2] = std::fma(g3, c, u2);
                x[j - 3] = std::fma(g4, c, u3);
                c = x[j - 3];
            }
        }
    }
    for (; j >= lo; --j) {
        x[j] = std::fma(g, c, x[j]);
        c = x[j];
    }
}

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

}  // namespace varkel::soft_detail
