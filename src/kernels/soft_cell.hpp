#pragma once
// The soft cell steps that the per-pair scaled passes (one column at a time, or
// two columns per vector) and the two-lane bodies (one pair per lane) compute
// alike, written once over a number type N: double or a vector of the kernel
// layer, whose add, mul and fma are found by argument-dependent lookup. Each
// step fixes its operations and their order, so every caller rounds the same.
#include <cmath>

#include "kernels/simd/isa_ns.hpp"

namespace varkel::soft_detail {
inline namespace VARKEL_ISA_NS {

inline double add(double a, double b) { return a + b; }
inline double mul(double a, double b) { return a * b; }
inline double fma(double a, double b, double c) { return std::fma(a, b, c); }

// Linear forward cell before its horizontal term: the diagonal step (weight w
// from diag) fused into the vertical one (gb from up), then the start mass s.
template <class N>
inline N linear_diag_up(N w, N diag, N up, N gb, N s) {
    return add(fma(w, diag, mul(gb, up)), s);
}

// Affine state X from the cell above: a gap in B opened from M or Y (gob) or
// continued from X (gb).
template <class N>
inline N affine_x_step(N m_up, N y_up, N x_up, N gob, N gb) {
    return fma(add(m_up, y_up), gob, mul(gb, x_up));
}

// Affine state M: the diagonal step (weight w) from the state sum of the cell
// up-left, then the start mass s.
template <class N>
inline N affine_m_step(N sum_diag, N w, N s) {
    return fma(sum_diag, w, s);
}

// The forward state sum of an affine cell, (M + X) + Y.
template <class N>
inline N state_sum(N m, N x, N y) {
    return add(add(m, x), y);
}

// The weight of the diagonal steps into a cell, without the scale: the state sum
// of the cell up-left, formed as (X + M) + Y, times the weight w, times the
// backward value bm of state M.
template <class N>
inline N affine_diag_count(N x, N m, N y, N w, N bm) {
    return mul(mul(add(add(x, m), y), w), bm);
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::soft_detail
