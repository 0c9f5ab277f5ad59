/*
 * Supplies SoftRowOps<V>, the row operations that soft_detail::LinearPass and AffinePass call from
 * run_scaled_pass, and two entry templates that instantiate those passes with it. The column
 * methods step through their range two columns at a time with unaligned loads and stores. They
 * then hand the column left over, if any, to the matching ScalarRowOps method starting at that
 * column, so an odd count costs one scalar step. Running accumulators are PairAcc records whose s0
 * and s1 become lanes 0 and 1 and are written back before the scalar tail adds to them. Nothing
 * here is built when VARKEL_SIMD_NONE is defined.
 */
#pragma once
// Vector forms of the column loops of the per-pair scaled soft passes: two columns
// per vector for the steps without a dependence between columns, and the row sums
// and maxima in the two lanes. Every column gets the operations of the plain loops
// (ScalarRowOps) in the same order; the two-lane sums are the plain loops' two
// interleaved partial sums, lane 0 the first; a maximum is exact whatever the
// order. So the passes give the plain routines' bits.
#include <cmath>
#include <cstdint>

#include "kernels/simd/isa_ns.hpp"
#include "kernels/simd/vec.hpp"
#include "kernels/scaled_affine_pass.hpp"
#include "kernels/scaled_common.hpp"
#include "kernels/soft_cell.hpp"
#include "kernels/scaled_linear_pass.hpp"

#if !defined(VARKEL_SIMD_NONE)

namespace varkel::kern {
inline namespace VARKEL_ISA_NS {

template <class V>
struct SoftRowOps {
    // Lane 0 must take columns lo, lo + 2, ... and lane 1 the others to reproduce the plain loops'
    // two interleaved partial sums, so wider vectors are rejected.
    static_assert(V::lanes == 2, "the two-lane sums take two columns per vector");
    using PairAcc = soft_detail::PairAcc;
    // The odd column left at the end of a loop: the plain loop over it, which, as
    // a loop from that column, adds its term to the first lane.
    using Scalar = soft_detail::ScalarRowOps;

    static V splat(double x) { return simd::set1<V>(x); }
    // max_sticky lane by lane: the later value wins when greater or NaN.
    static V max_sticky(V r, V v) {
        using namespace simd;
        // A lane where v is NaN fails cmpeq(v, v), so the NaN replaces r there; once r is NaN it
        // stays, since no comparison with it is true and only a NaN v would overwrite it.
        return select(mask_or(cmpgt(v, r), mask_not(cmpeq(v, v))), v, r);
    }
    // r folded with lane 0, then lane 1.
    static double fold_max(double r, V v) {
        using soft_detail::max_sticky;
        return max_sticky(max_sticky(r, simd::extract(v, 0)), simd::extract(v, 1));
    }
    // Builds the vector {s0, s1} from a PairAcc; acc_store writes the lanes back in the same
    // order, so the scalar tail continues from lane 0.
    static V acc_of(const PairAcc& a) { return simd::lanes_of(splat(a.s0), splat(a.s1)); }
    static void acc_store(PairAcc& a, V v) {
        a.s0 = simd::extract(v, 0);
        a.s1 = simd::extract(v, 1);
    }

    static double row_max(const double* p, int32_t lo, int32_t hi) {
        V r = splat(0.0);
        int32_t j = lo;
        for (; j + 1 <= hi; j += 2) r = max_sticky(r, simd::loadu(p + j));
        // The maxima start from 0.0, so a row of negative values yields 0. For lo = 1, hi = 4 the
        // vector takes columns 1-2 and 3-4 and no tail runs, while hi = 5 leaves column 5 to the
        // scalar step after the fold.
        double x = fold_max(0.0, r);
        if (j <= hi) x = soft_detail::max_sticky(x, p[j]);
        return x;
    }
    static void scale(double* p, int32_t lo, int32_t hi, int32_t k) {
        // ldexp gives exactly 2^-k, so each product only shifts the exponent unless it leaves the
        // normal range.
        const double f = std::ldexp(1.0, -k);
        const V fv = splat(f);
        int32_t j = lo;
        for (; j + 1 <= hi; j += 2) simd::storeu(p + j, simd::mul(simd::loadu(p + j), fv));
        if (j <= hi) p[j] = p[j] * f;
    }
    static void scale_floor(double* p, int32_t lo, int32_t hi, int32_t k) {
        // For k <= 0 the values grow or stay and no floor is added. Only shrinking adds
        // kShrinkFloor, fused so that each column gets one rounding, as std::fma does in the tail.
        if (k <= 0) return scale(p, lo, hi, k);
        const double f = std::ldexp(1.0, -k);
        const V fv = splat(f), fl = splat(soft_detail::kShrinkFloor);
        int32_t j = lo;
        for (; j + 1 <= hi; j += 2) simd::storeu(p + j, simd::fma(simd::loadu(p + j), fv, fl));
        if (j <= hi) p[j] = std::fma(p[j], f, soft_detail::kShrinkFloor);
    }
    static double sum(const double* p, int32_t lo, int32_t hi) {
        V s = splat(0.0);
        int32_t j = lo;
        for (; j + 1 <= hi; j += 2) s = simd::add(s, simd::loadu(p + j));
        double s0 = simd::extract(s, 0);
        const double s1 = simd::extract(s, 1);
        if (j <= hi) s0 = s0 + p[j];
        // The odd column joins lane 0's sum before the two lanes are added, lane 0 first.
        return (s0 + 0.0) + s1;
    }

    static void linear_forward(double* F, const double* Fp, const double* P, double gb, double s, int32_t a,
                               int32_t b) {
        using namespace simd;
        const V gv = splat(gb), sv = splat(s);
        int32_t j = a;
        for (; j + 1 <= b; j += 2)
            storeu(F + j, soft_detail::linear_diag_up(loadu(P + j), loadu(Fp + j - 1), loadu(Fp + j), gv, sv));
        Scalar::linear_forward(F, Fp, P, gb, s, j, b);
    }
    static void linear_backward(double* B, const double* Bn, const double* Pn, double gb, double t, int32_t c0,
                                int32_t c1) {
        using namespace simd;
        const V gv = splat(gb), tv = splat(t);
        int32_t j = c0;
        for (; j + 1 <= c1; j += 2)
            storeu(B + j, add(fma(loadu(Bn + j + 1), loadu(Pn + j + 1), mul(gv, loadu(Bn + j))), tv));
        Scalar::linear_backward(B, Bn, Pn, gb, t, j, c1);
    }
    static void linear_h(PairAcc& h, double& q, const double* F, const double* B, int32_t jl, int32_t c1) {
        using namespace simd;
        V hv = acc_of(h), qv = splat(0.0);
        int32_t j = jl;
        for (; j + 1 <= c1; j += 2) {
            const V b = loadu(B + j);
            // Lane 0 adds F[j-1] * B[j] for j = jl, jl + 2, ... and lane 1 for jl + 1, jl + 3,
            // ...; q keeps the largest B seen and is merged into the caller's q before the tail.
            hv = fma(loadu(F + j - 1), b, hv);
            qv = max_sticky(qv, b);
        }
        acc_store(h, hv);
        q = fold_max(q, qv);
        Scalar::linear_h(h, q, F, B, j, c1);
    }
    static void linear_v(PairAcc& v, double* D, const double* Fp, const double* P, const double* B, int32_t jl,
                         int32_t c1) {
        using namespace simd;
        V vv = acc_of(v);
        int32_t j = jl;
        for (; j + 1 <= c1; j += 2) {
            const V b = loadu(B + j);
            vv = fma(loadu(Fp + j), b, vv);
            // The vertical term is summed into v, while each column's diagonal product P[j] *
            // Fp[j-1] * B[j] is stored in D rather than summed.
            storeu(D + j, mul(mul(loadu(P + j), loadu(Fp + j - 1)), b));
        }
        acc_store(v, vv);
        Scalar::linear_v(v, D, Fp, P, B, j, c1);
    }

    static void affine_forward(double* M, double* X, double* T, const double* Sp, const double* Mp,
                               const double* Xp, const double* Yp, const double* P, double goa, double gob,
                               double gb, double s, int32_t a, int32_t b) {
        using namespace simd;
        const V oav = splat(goa), obv = splat(gob), gv = splat(gb), sv = splat(s);
        int32_t j = a;
        for (; j + 1 <= b; j += 2) {
            const V mv = soft_detail::affine_m_step(loadu(Sp + j - 1), loadu(P + j), sv);
            const V xv = soft_detail::affine_x_step(loadu(Mp + j), loadu(Yp + j), loadu(Xp + j), obv, gv);
            storeu(M + j, mv);
            storeu(X + j, xv);
            // The open weight of columns j and j + 1 lands at T[j+1] and T[j+2], one column ahead,
            // so T must hold index b + 1; rows of n + 2 doubles give room for b = n.
            storeu(T + j + 1, mul(add(mv, xv), oav));
        }
        Scalar::affine_forward(M, X, T, Sp, Mp, Xp, Yp, P, goa, gob, gb, s, j, b);
    }
    static double state_sums_max(double* S, const double* M, const double* X, const double* Y, int32_t lo,
                                 int32_t hi) {
        using namespace simd;
        V r = splat(0.0);
        int32_t j = lo;
        for (; j + 1 <= hi; j += 2) {
            const V sv = soft_detail::state_sum(loadu(M + j), loadu(X + j), loadu(Y + j));
            storeu(S + j, sv);
            r = max_sticky(r, sv);
        }
        // The vector maximum is folded first and the tail's own maximum applied last, keeping
        // column order for max_sticky.
        return soft_detail::max_sticky(fold_max(0.0, r), Scalar::state_sums_max(S, M, X, Y, j, hi));
    }
    static void affine_backward(double* BM, double* BX, double* BY, const double* BMn, const double* BXn,
                                const double* Pn, double gob, double gb, double t, int32_t c0, int32_t c1) {
        using namespace simd;
        const V obv = splat(gob), gv = splat(gb), tv = splat(t);
        int32_t j = c0;
        for (; j + 1 <= c1; j += 2) {
            const V e = fma(loadu(BMn + j + 1), loadu(Pn + j + 1), tv);
            const V xn = loadu(BXn + j);
            // M and Y both take the next row's X weight times gob plus the diagonal term e, so
            // they are stored equal here; X uses gb instead.
            const V m_or_y = fma(xn, obv, e);
            storeu(BM + j, m_or_y);
            storeu(BY + j, m_or_y);
            storeu(BX + j, fma(xn, gv, e));
        }
        Scalar::affine_backward(BM, BX, BY, BMn, BXn, Pn, gob, gb, t, j, c1);
    }
    static void affine_open_right(double* BM, double* BX, const double* BY, double goa, int32_t c0, int32_t c1) {
        using namespace simd;
        const V oav = splat(goa);
        int32_t j = c0;
        for (; j + 1 <= c1; j += 2) {
            const V y = loadu(BY + j + 1);
            // Reads BY one column to the right, so BY for columns c0 + 1 .. c1 + 1 must already be
            // final; BY itself is not changed.
            storeu(BM + j, fma(oav, y, loadu(BM + j)));
            storeu(BX + j, fma(oav, y, loadu(BX + j)));
        }
        Scalar::affine_open_right(BM, BX, BY, goa, j, c1);
    }
    static void affine_h(PairAcc& hy, PairAcc& hoy, double& q, const double* M, const double* X, const double* Y,
                         const double* BM, const double* BX, const double* BY, int32_t jl, int32_t c1) {
        using namespace simd;
        V hyv = acc_of(hy), hoyv = acc_of(hoy), qv = splat(0.0);
        int32_t j = jl;
        for (; j + 1 <= c1; j += 2) {
            const V by = loadu(BY + j);
            hyv = fma(loadu(Y + j), by, hyv);
            // hoy sums the openings into Y: (X + M) at column j - 1 times BY[j]; q tracks the
            // largest BM + BX + BY.
            hoyv = fma(add(loadu(X + j - 1), loadu(M + j - 1)), by, hoyv);
            qv = max_sticky(qv, add(add(loadu(BM + j), loadu(BX + j)), by));
        }
        acc_store(hy, hyv);
        acc_store(hoy, hoyv);
        q = fold_max(q, qv);
        Scalar::affine_h(hy, hoy, q, M, X, Y, BM, BX, BY, j, c1);
    }
    static void affine_v(PairAcc& vx, PairAcc& vox, double* D, const double* X, const double* Mp, const double* Xp,
                         const double* Yp, const double* P, const double* BM, const double* BX, int32_t jl,
                         int32_t c1) {
        using namespace simd;
        V vxv = acc_of(vx), voxv = acc_of(vox);
        int32_t j = jl;
        for (; j + 1 <= c1; j += 2) {
            const V bx = loadu(BX + j);
            vxv = fma(loadu(X + j), bx, vxv);
            // vox weights the previous row's Y + M at the same column by BX, the openings into X;
            // D gets each column's diagonal count instead of a running sum.
            voxv = fma(add(loadu(Yp + j), loadu(Mp + j)), bx, voxv);
            storeu(D + j, soft_detail::affine_diag_count(loadu(Xp + j - 1), loadu(Mp + j - 1), loadu(Yp + j - 1),
                                                         loadu(P + j), loadu(BM + j)));
        }
        acc_store(vx, vxv);
        acc_store(vox, voxv);
        Scalar::affine_v(vx, vox, D, X, Mp, Xp, Yp, P, BM, BX, j, c1);
    }
};

// The per-pair scaled passes over vector V.
template <class V>
void soft_pair_linear_pass(SoftPairArgs* args) {
    // Both pass drivers take the row operations as a template parameter, so this instantiates them
    // with the two-lane forms in place of ScalarRowOps.
    soft_detail::run_scaled_pass<soft_detail::LinearPass<SoftRowOps<V>>>(args);
}
template <class V>
void soft_pair_affine_pass(SoftPairArgs* args) {
    soft_detail::run_scaled_pass<soft_detail::AffinePass<SoftRowOps<V>>>(args);
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::kern

#endif
