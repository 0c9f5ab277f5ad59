#pragma once
// Pieces shared by the scaled soft forward-backward routines: the rescaling
// window, exact power-of-two row scaling, the blocked horizontal recurrences,
// the two-lane sums, the row closes with their late start/end rescues, the
// partition function, the per-row substitution counts, and the fields and
// phase order common to both gap models' passes.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/simd/isa_ns.hpp"
#include "kernels/soft_account.hpp"
#include "kernels/soft_cell.hpp"
#include "kernels/soft_pair_args.hpp"

// Inline code here is compiled into the plain routines and into the kernel
// copies built for another instruction set: each copy in its own namespace.
namespace varkel::soft_detail {
inline namespace VARKEL_ISA_NS {

// Multiplies p[lo..hi] by 2^-k exactly.
inline void scale_pow2(double* p, int32_t lo, int32_t hi, int32_t k) {
    const double f = std::ldexp(1.0, -k);
    for (int32_t j = lo; j <= hi; ++j) p[j] = p[j] * f;
}

// The same for a backward row, which must never lose mass: a shrinking row
// (k > 0) takes kShrinkFloor along (fma(p, 2^-k, floor)), since the values it
// pushes below the smallest normal double lose their last bits.
inline void scale_pow2_floor(double* p, int32_t lo, int32_t hi, int32_t k) {
    const double f = std::ldexp(1.0, -k);
    if (k > 0) {
        for (int32_t j = lo; j <= hi; ++j) p[j] = std::fma(p[j], f, kShrinkFloor);
    } else {
        for (int32_t j = lo; j <= hi; ++j) p[j] = p[j] * f;
    }
}

// The blocked horizontal recurrence y[j] = fma(g, y[j - D], t[j]) for j from
// `first` to `last` in steps of D (+1 rightwards, -1 leftwards), starting from
// the carry y[first - D]; y and t may be the same row. Blocks of four use
// precomputed powers of g and read their four t before writing any y. When g^4
// is not a finite double the blocked form could produce inf * 0, and when it
// lies below the smallest normal double the powers themselves have lost mass (a
// run of four steps from a large carry would vanish or round coarsely, though
// the product is a normal number that the loss bound takes as exact): the plain
// recurrence is used instead, whose every rounding is one the bound sees.
template <int D>
inline void horizontal_scan(double* y, const double* t, int32_t first, int32_t last, double g) {
    double c = y[first - D];
    int32_t j = first;
    int32_t count = D > 0 ? last - first + 1 : first - last + 1;
    if (count >= 4) {
        const double g2 = g * g;
        const double g3 = g * g2;
        const double g4 = g2 * g2;
        if (g4 >= DBL_MIN && g4 <= DBL_MAX) {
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

// ---- row loops ------------------------------------------------------------------
// The column loops of both gap models' passes, one column at a time. The passes
// take them as a type parameter (Ops): the plain routines run these, the kernels
// vector forms with the same operations per column and the same two-lane sums, so
// the same bits.
struct ScalarRowOps {
    static double row_max(const double* p, int32_t lo, int32_t hi) { return row_max_sticky(p, lo, hi); }
    static void scale(double* p, int32_t lo, int32_t hi, int32_t k) { scale_pow2(p, lo, hi, k); }
    static void scale_floor(double* p, int32_t lo, int32_t hi, int32_t k) { scale_pow2_floor(p, lo, hi, k); }
    static double sum(const double* p, int32_t lo, int32_t hi) { return pair_sum(p, lo, hi); }

    // Linear forward row before its horizontal pass, over a..b:
    // F[j] = fma(P[j], Fp[j-1], gb * Fp[j]) + s.
    static void linear_forward(double* F, const double* Fp, const double* P, double gb, double s, int32_t a,
                               int32_t b) {
        for (int32_t j = a; j <= b; ++j) F[j] = linear_diag_up(P[j], Fp[j - 1], Fp[j], gb, s);
    }
    // Linear backward row before its horizontal pass, over c0..c1:
    // B[j] = fma(Bn[j+1], Pn[j+1], gb * Bn[j]) + t.
    static void linear_backward(double* B, const double* Bn, const double* Pn, double gb, double t, int32_t c0,
                                int32_t c1) {
        for (int32_t j = c0; j <= c1; ++j) B[j] = std::fma(Bn[j + 1], Pn[j + 1], gb * Bn[j]) + t;
    }
    // Over j = jl..c1: the horizontal sum of F[j-1] * B[j] into h, and the
    // maximum of q and B[j].
    static void linear_h(PairAcc& h, double& q, const double* F, const double* B, int32_t jl, int32_t c1) {
        for (int32_t j = jl; j <= c1; ++j) {
            h.add((j - jl) & 1, F[j - 1], B[j]);
            q = max_sticky(q, B[j]);
        }
    }
    // Over j = jl..c1: the vertical sum of Fp[j] * B[j] into v, and the diagonal
    // products D[j] = (P[j] * Fp[j-1]) * B[j].
    static void linear_v(PairAcc& v, double* D, const double* Fp, const double* P, const double* B, int32_t jl,
                         int32_t c1) {
        for (int32_t j = jl; j <= c1; ++j) {
            v.add((j - jl) & 1, Fp[j], B[j]);
            D[j] = (P[j] * Fp[j - 1]) * B[j];
        }
    }

    // Affine forward states M and X of a row over a..b, and the opening terms
    // T[j+1] = (M[j] + X[j]) * goa (T[a] is the caller's).
    static void affine_forward(double* M, double* X, double* T, const double* Sp, const double* Mp,
                               const double* Xp, const double* Yp, const double* P, double goa, double gob,
                               double gb, double s, int32_t a, int32_t b) {
        for (int32_t j = a; j <= b; ++j) {
            M[j] = affine_m_step(Sp[j - 1], P[j], s);
            X[j] = affine_x_step(Mp[j], Yp[j], Xp[j], gob, gb);
            T[j + 1] = (M[j] + X[j]) * goa;
        }
    }
    // The state sums S[j] = (M[j] + X[j]) + Y[j] over lo..hi, and their maximum.
    static double state_sums_max(double* S, const double* M, const double* X, const double* Y, int32_t lo,
                                 int32_t hi) {
        double mx = 0.0;
        for (int32_t j = lo; j <= hi; ++j) {
            S[j] = state_sum(M[j], X[j], Y[j]);
            mx = max_sticky(mx, S[j]);
        }
        return mx;
    }
    // Affine backward states of a row before the horizontal pass, over c0..c1:
    // e = fma(BMn[j+1], Pn[j+1], t); BM = BY = fma(BXn[j], gob, e);
    // BX = fma(BXn[j], gb, e).
    static void affine_backward(double* BM, double* BX, double* BY, const double* BMn, const double* BXn,
                                const double* Pn, double gob, double gb, double t, int32_t c0, int32_t c1) {
        for (int32_t j = c0; j <= c1; ++j) {
            const double e = std::fma(BMn[j + 1], Pn[j + 1], t);
            const double m_or_y = std::fma(BXn[j], gob, e);
            BM[j] = m_or_y;
            BY[j] = m_or_y;
            BX[j] = std::fma(BXn[j], gb, e);
        }
    }
    // The gap opened to the right, over c0..c1: BM[j] and BX[j] += goa * BY[j+1], fused.
    static void affine_open_right(double* BM, double* BX, const double* BY, double goa, int32_t c0, int32_t c1) {
        for (int32_t j = c0; j <= c1; ++j) {
            BM[j] = std::fma(goa, BY[j + 1], BM[j]);
            BX[j] = std::fma(goa, BY[j + 1], BX[j]);
        }
    }
    // Over j = jl..c1: the horizontal steps Y[j] * BY[j] into hy, the openings
    // (X[j-1] + M[j-1]) * BY[j] into hoy, and the maximum of q and the state sums.
    static void affine_h(PairAcc& hy, PairAcc& hoy, double& q, const double* M, const double* X, const double* Y,
                         const double* BM, const double* BX, const double* BY, int32_t jl, int32_t c1) {
        for (int32_t j = jl; j <= c1; ++j) {
            const int32_t lane = (j - jl) & 1;
            hy.add(lane, Y[j], BY[j]);
            hoy.add(lane, X[j - 1] + M[j - 1], BY[j]);
            q = max_sticky(q, (BM[j] + BX[j]) + BY[j]);
        }
    }
    // Over j = jl..c1: the vertical steps X[j] * BX[j] into vx, the openings
    // (Yp[j] + Mp[j]) * BX[j] into vox, and the diagonal products
    // D[j] = (((Xp + Mp) + Yp)[j-1] * P[j]) * BM[j].
    static void affine_v(PairAcc& vx, PairAcc& vox, double* D, const double* X, const double* Mp, const double* Xp,
                         const double* Yp, const double* P, const double* BM, const double* BX, int32_t jl,
                         int32_t c1) {
        for (int32_t j = jl; j <= c1; ++j) {
            const int32_t lane = (j - jl) & 1;
            vx.add(lane, X[j], BX[j]);
            vox.add(lane, Yp[j] + Mp[j], BX[j]);
            D[j] = affine_diag_count(Xp[j - 1], Mp[j - 1], Yp[j - 1], P[j], BM[j]);
        }
    }
};

// ---- row closes ----------------------------------------------------------------
// The linear and affine passes close their rows here. A pass describes one row
// by a Row type with
//   void scale(int32_t k)         multiply the row's values by 2^-k (forward:
//                                 the state sums too),
//   void scale_states(int32_t k)  the same without the sums (forward only),
//   double lone_mass()            the late start (forward) or end (backward)
//                                 mass alone in absolute units; returns the
//                                 largest value it reaches, at least 1,
//   void add_lone_mass(double f)  add that mass to the row in units f,
//   double max()                  (forward) the row maximum after refreshing the
//                                 sums, by max_sticky,
//   double sum()                  (forward, local) the row's local sum,
// so that a lane type can stand in for a row later.

// The local start (forward) or end (backward) mass of one cell in the units of
// the row it comes from, 2^-e; 0 in global mode. `late`: it underflows there
// (that row's scale is above 2^1022) although the rescaled row may hold it, so it
// is added once the row has its own scale, and the mass returned is 0.
inline double boundary_mass(bool local, int32_t e, bool& late) {
    const double units = local ? std::ldexp(1.0, -e) : 0.0;
    late = local && units < DBL_MIN;
    return late ? 0.0 : units;
}

// The late rescue of a row with maximum v whose boundary mass was left out. The
// mass is below the row's resolution unless the row is rescaled (or holds nothing
// else): then it joins the row in the row's new units. `units` gets the row's
// scale exponent (base + the rescale, or that of the lone mass for an empty row).
// Returns 1 when the mass joined, 0 when it stays out, -1 when it overflows.
template <typename Row>
inline int32_t join_late_mass(Row& row, double v, int32_t base, int32_t& units) {
    const int32_t k = rescale_exponent(v);
    units = base + k;
    if (!(v == 0.0 || k != 0)) return 0;
    if (k != 0) row.scale_states(k);
    const double rho = row.lone_mass();
    if (!(rho <= DBL_MAX)) return -1;
    if (v == 0.0) units = static_cast<int32_t>(std::ilogb(rho));
    row.add_lone_mass(std::ldexp(1.0, -units));
    return 1;
}

// A backward row whose late end mass stayed out (below the row's resolution)
// takes an upper bound of it instead: the ends carried at the smallest normal
// double per cell, which exceeds the lost end mass, so the row never holds less
// than the continuations it stands for.
template <typename Row>
inline void end_mass_bound(Row& row) {
    row.lone_mass();
    row.add_lone_mass(DBL_MIN);
}

// Closes forward row i >= 1 with maximum r: brings it into the window (taking in
// the late starts when `late`) and records its exponent, maximum and local sum.
// False when the row is out of range.
template <typename Row>
inline bool close_forward_row(SoftPairArgs* A, int32_t i, Row& row, double r, bool late) {
    bool out = false;
    int32_t k0;
    row_rules(r, &out, &k0, false);
    if (out) return false;
    const int32_t e_prev = A->row_exp[i - 1];
    int32_t e_i;
    if (!late) {
        const int32_t k = k0;
        if (k != 0) {
            row.scale(k);
            r = r * std::ldexp(1.0, -k);
        }
        e_i = e_prev + k;
    } else {
        const int32_t joined = join_late_mass(row, r, e_prev, e_i);
        if (joined < 0) return false;
        if (joined > 0) {
            r = row.max();
            if (row_max_out_of_range(r)) return false;
            const int32_t k2 = rescale_exponent(r);
            if (k2 != 0) {
                row.scale(k2);
                r = r * std::ldexp(1.0, -k2);
                e_i += k2;
            }
        }
    }
    if (exponent_out_of_range(e_i)) return false;
    A->row_exp[i] = e_i;
    A->row_max[i] = r;
    if (A->local) A->row_sum[i] = row.sum();
    return true;
}

// Closes backward row i with maximum q (b0: a local band's out-of-band column-0
// value, 0 otherwise; units: the row's scale before rescaling): the range test,
// the rescaling of the row, and the account's scales, tests and loss bound (w:
// what the row's count sums weigh). False when the row is out of range.
template <typename Row>
inline bool close_backward_row(const SoftPairArgs* A, int32_t i, Row& row, double q, double b0, int32_t units,
                               const CountWeights& w, BackwardAccount& run, RowScales& s) {
    bool out = false;
    int32_t k;
    row_rules(q, &out, &k, false);
    if (out) return false;
    const double q_pre = q;
    if (k != 0) {
        row.scale(k);
        q = q * std::ldexp(1.0, -k);
        b0 = b0 * std::ldexp(1.0, -k);
    }
    const int32_t e_i = A->row_exp[i];
    const int32_t e_prev = i >= 1 ? A->row_exp[i - 1] : e_i;
    return run.close_row(i, e_i, e_prev, A->row_max[i], q_pre, q, b0, units, k, w, kPairPolicy, s);
}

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

// The partition function after the forward pass (global: from the end cell's
// value); writes log Z. False when Z is 0, infinite or NaN.
inline bool scaled_partition(SoftPairArgs* A, double end_value, Partition& z) {
    z = partition_of(A->local != 0, end_value, A->row_exp, A->row_sum, 1, A->len_a);
    if (!z.ok) return false;
    A->log_z = z.log_z;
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
    add_letter_sums(grow, N, [letters](int32_t x) { return letters[x]; }, d);
    return d <= DBL_MAX;
}

// Whether every expected substitution count is finite.
inline bool grad_matrix_finite(const SoftPairArgs* A) {
    const int64_t nn = static_cast<int64_t>(A->alphabet_size) * A->alphabet_size;
    for (int64_t k = 0; k < nn; ++k)
        if (!std::isfinite(A->grad_matrix[k])) return false;
    return true;
}

// The fields both gap models' passes read: sizes, mode, extension weights, the
// row ranges (lo1/hi1 computed, lo0/hi0 live, pad_lo/pad_hi padded), and each
// row's profile.
struct ScaledPassBase {
    SoftPairArgs* A;
    int32_t m, n;
    int64_t st, pst;
    bool local;
    double ga, gb;
    const int32_t *lo1, *hi1, *lo0, *hi0, *plo, *phi;

    explicit ScaledPassBase(SoftPairArgs* a)
        : A(a),
          m(a->len_a),
          n(a->len_b),
          st(a->stride),
          pst(static_cast<int64_t>(a->len_b) + 2),
          local(a->local != 0),
          ga(a->w_extend_a),
          gb(a->w_extend_b),
          lo1(a->lo1),
          hi1(a->hi1),
          lo0(a->lo0),
          hi0(a->hi0),
          plo(a->pad_lo),
          phi(a->pad_hi) {}

    const double* profile_row(int32_t i) const {
        return A->profile + static_cast<int64_t>(A->codes_a[i - 1]) * pst;
    }

    // Local band: column 0 outside the band still starts paths (the band's
    // first column reads it), but its backward value is not a live cell; the
    // loss bound needs it, since that start mass may have underflowed. right:
    // the step right from it (into column 1 of row i); below: the backward row
    // i + 1 of the diagonal step's target state, in units f_next.
    double outside_col0_mass(int32_t i, int32_t c0, double right, const double* below, int32_t f_next,
                             int32_t units) const {
        double b0 = 0.0;
        if (local && c0 >= 1) {
            b0 = right;
            if (i < m) b0 = b0 + (below[1] * profile_row(i + 1)[1]) * std::ldexp(1.0, f_next - units);
        }
        return b0;
    }
};

// The posterior column of a row: the first of c0..c1 with the strictly largest
// value (the values are probabilities, so c0 when none is above -1).
template <typename ValueOf>
inline int32_t first_best_column(int32_t c0, int32_t c1, ValueOf value_of) {
    double best = -1.0;
    int32_t col = c0;
    for (int32_t j = c0; j <= c1; ++j) {
        const double val = value_of(j);
        if (val > best) {
            best = val;
            col = j;
        }
    }
    return col;
}

// A whole scaled pass: forward, partition function, backward rows from m down
// to 0 over cleared row buffers (the first Pass::kBackwardRows of them), finish.
// Pass::end_value() is the global end cell's forward value.
template <class Pass>
inline void run_scaled_pass(SoftPairArgs* A) {
    A->ok = 0;
    Pass pass(A);
    if (!pass.forward()) return;

    if (global_end_outside_band(A)) return;
    Partition z;
    if (!scaled_partition(A, pass.local ? 0.0 : pass.end_value(), z)) return;

    for (int k = 0; k < Pass::kBackwardRows; ++k)
        std::memset(A->row_bufs[k], 0, sizeof(double) * static_cast<size_t>(pass.pst));
    BackwardAccount run(pass.n, kPairPolicy.K, z, pass.floor);
    for (int32_t i = pass.m; i >= 0; --i)
        if (!pass.backward_row(i, run)) return;
    pass.finish(run);
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::soft_detail
