#pragma once
// Scaled forward-backward for affine gaps: three forward tables (M, X, Y) with
// exact power-of-two row rescaling, and a backward pass over five rows that forms
// the expected substitutions, gap steps and gap openings and the posterior columns.
// The phases: forward, partition function, backward rows (each closed by the
// shared row close), finish.
//
// The pass is a template over the row loops (Ops, see ScalarRowOps): the plain
// routine and the vector kernels run the same pass with their own loops.
#include <cfloat>
#include <cmath>

#include "kernels/scaled_common.hpp"

namespace varkel::soft_detail {
inline namespace VARKEL_ISA_NS {

template <class Ops>
struct AffinePass : ScaledPassBase {
    // The five backward rows (M, X and Y formed, M and X below), cleared before the first.
    static constexpr int kBackwardRows = 5;
    double goa, gob;
    double* ZM;
    double* ZX;
    double* ZY;
    // Backward: states M and X of the row being formed (c) and the row below (n),
    // state Y of the row being formed, and the diagonal products.
    double* BMc;
    double* BXc;
    double* BY;
    double* BMn;
    double* BXn;
    double* D;
    // Running sums of the counts.
    AffineCounts counts;
    // The backward floor: the backward recurrence fuses all its products.
    double floor = backward_floor(1.0);

    explicit AffinePass(SoftPairArgs* a)
        : ScaledPassBase(a),
          goa(a->w_open_a),
          gob(a->w_open_b),
          ZM(a->z_m),
          ZX(a->z_x),
          ZY(a->z_y),
          BMc(a->row_bufs[0]),
          BXc(a->row_bufs[1]),
          BY(a->row_bufs[2]),
          BMn(a->row_bufs[3]),
          BXn(a->row_bufs[4]),
          D(a->row_bufs[5]) {}

    double end_value() const {
        const int64_t e = m * st + n;
        return (ZM[e] + ZX[e]) + ZY[e];
    }

    // Forward row i (computed columns a..b) for the row closes; Srow holds the
    // row's state sums over its padded range.
    struct ForwardRow {
        const AffinePass& p;
        int32_t i, a, b;
        double* Mc;
        double* Xc;
        double* Yc;
        double* Srow;
        void scale_states(int32_t k) {
            Ops::scale(Mc, p.plo[i], p.phi[i], k);
            Ops::scale(Xc, p.plo[i], p.phi[i], k);
            Ops::scale(Yc, p.plo[i], p.phi[i], k);
        }
        void scale(int32_t k) {
            scale_states(k);
            Ops::scale(Srow, p.plo[i], p.phi[i], k);
        }
        // The starts alone, in absolute units: 1 in state M per cell, and the
        // horizontal gaps opened from them.
        double lone_mass() {
            double* RY = p.A->row_bufs[0];
            double* TR = p.A->row_bufs[1];
            double rho = 1.0;
            if (a <= b) {
                RY[a - 1] = 0.0;
                TR[a] = a - 1 == 0 ? p.goa : 0.0;
                for (int32_t j = a; j < b; ++j) TR[j + 1] = p.goa;
                horizontal_forward_from(RY, TR, a, b, p.ga);
                for (int32_t j = a; j <= b; ++j) rho = max_sticky(rho, 1.0 + RY[j]);
            }
            return rho;
        }
        void add_lone_mass(double f) {
            const double* RY = p.A->row_bufs[0];
            Mc[0] = f;
            for (int32_t j = a; j <= b; ++j) {
                Mc[j] = Mc[j] + f;
                Yc[j] = Yc[j] + RY[j] * f;
            }
        }
        // Refreshes the state sums and returns their maximum.
        double max() { return Ops::state_sums_max(Srow, Mc, Xc, Yc, p.plo[i], p.phi[i]); }
        double sum() const { return Ops::sum(Srow, p.lo0[i], p.hi0[i]); }
    };

    // Backward row i (live columns c0..c1) for the row closes.
    struct BackwardRow {
        const AffinePass& p;
        int32_t c0, c1;
        double* BMc;
        double* BXc;
        double* BY;
        void scale(int32_t k) {
            Ops::scale_floor(BMc, c0, c1, k);
            Ops::scale_floor(BXc, c0, c1, k);
            Ops::scale_floor(BY, c0, c1, k);
        }
        void scale_states(int32_t k) { scale(k); }
        // The ends alone, in absolute units: every state may end, and a gap opened
        // to the right may end further on (in the diagonal products' row, free
        // until they are formed).
        double lone_mass() {
            double* RBY = p.D;
            RBY[c1 + 1] = 0.0;
            for (int32_t j = c0; j <= c1; ++j) RBY[j] = 1.0;
            horizontal_backward(RBY, c0, c1, p.ga);
            double rho = 1.0;
            for (int32_t j = c0; j <= c1; ++j) {
                const double rm = 1.0 + p.goa * RBY[j + 1];
                rho = max_sticky(rho, (rm + rm) + RBY[j]);
            }
            return rho;
        }
        void add_lone_mass(double f) {
            const double* RBY = p.D;
            for (int32_t j = c0; j <= c1; ++j) {
                const double rm = (1.0 + p.goa * RBY[j + 1]) * f;
                BMc[j] = BMc[j] + rm;
                BXc[j] = BXc[j] + rm;
                BY[j] = BY[j] + RBY[j] * f;
            }
        }
    };

    bool forward();
    bool backward_row(int32_t i, BackwardAccount& run);
    void finish(const BackwardAccount& run);
};

template <class Ops>
bool AffinePass<Ops>::forward() {
    double* Srow = A->row_bufs[5];  // state sums of the previous (then current) row
    double* Tb = A->row_bufs[4];    // horizontal opening terms of the current row
    if (!A->full) {
        for (int32_t i = 0; i <= m; ++i) {
            const int64_t o = i * st;
            for (int32_t j = plo[i]; j <= phi[i]; ++j) ZM[o + j] = ZX[o + j] = ZY[o + j] = 0.0;
        }
    } else {
        for (int32_t j = 0; j <= n; ++j) ZM[j] = ZX[j] = ZY[j] = 0.0;
    }
    {
        if (local) {
            for (int32_t j = 0; j <= n; ++j) ZM[j] = 1.0;
        } else {
            ZM[0] = 1.0;
            if (A->row0_last_col >= 1) ZY[1] = goa;
            for (int32_t j = 2; j <= A->row0_last_col; ++j) ZY[j] = ZY[j - 1] * ga;
        }
        double r = 0.0;
        for (int32_t j = plo[0]; j <= phi[0]; ++j) {
            Srow[j] = state_sum(ZM[j], ZX[j], ZY[j]);
            r = max_sticky(r, Srow[j]);
        }
        if (row_max_out_of_range(r)) return false;
        A->row_exp[0] = 0;
        A->row_max[0] = r;
        if (local) {
            double s = 0.0;
            for (int32_t j = lo0[0]; j <= hi0[0]; ++j) s = s + Srow[j];
            A->row_sum[0] = s;
        }
    }
    for (int32_t i = 1; i <= m; ++i) {
        const int64_t op = (i - 1) * st;
        const int64_t oc = i * st;
        const double* Mp = ZM + op;
        const double* Xp = ZX + op;
        const double* Yp = ZY + op;
        double* Mc = ZM + oc;
        double* Xc = ZX + oc;
        double* Yc = ZY + oc;
        bool late_starts;
        const double s = boundary_mass(local, A->row_exp[i - 1], late_starts);
        if (local) {
            Mc[0] = s;
            Xc[0] = 0.0;
            Yc[0] = 0.0;
        } else {
            Mc[0] = 0.0;
            Yc[0] = 0.0;
            Xc[0] = i <= A->col0_last_row ? affine_x_step(Mp[0], Yp[0], Xp[0], gob, gb) : 0.0;
        }
        const double* P = profile_row(i);
        const int32_t a = lo1[i];
        const int32_t b = hi1[i];
        if (a <= b) {
            Tb[a] = (Mc[a - 1] + Xc[a - 1]) * goa;
            Ops::affine_forward(Mc, Xc, Tb, Srow, Mp, Xp, Yp, P, goa, gob, gb, s, a, b);
            horizontal_forward_from(Yc, Tb, a, b, ga);
        }
        ForwardRow row{*this, i, a, b, Mc, Xc, Yc, Srow};
        if (!close_forward_row(A, i, row, row.max(), late_starts)) return false;
    }
    return true;
}

template <class Ops>
bool AffinePass<Ops>::backward_row(int32_t i, BackwardAccount& run) {
    const int32_t f_next = run.f;
    if (i + 2 <= m) {
        for (int32_t j = lo0[i + 2]; j <= hi0[i + 2]; ++j) BMc[j] = BXc[j] = 0.0;
    } else {
        for (int32_t j = 0; j <= n; ++j) BMc[j] = BXc[j] = 0.0;
    }
    if (i + 1 <= m) {
        for (int32_t j = lo0[i + 1]; j <= hi0[i + 1]; ++j) BY[j] = 0.0;
    } else {
        for (int32_t j = 0; j <= n; ++j) BY[j] = 0.0;
    }
    bool late_ends;
    // A local end mass of at least DBL_MIN keeps every cell above DBL_MIN, where
    // rounding is relative; any other row takes the floor along.
    const double t0 = boundary_mass(local, f_next, late_ends);
    const double t = with_floor(t0, floor);
    const int32_t c0 = lo0[i];
    const int32_t c1 = hi0[i];
    if (i == m) {
        for (int32_t j = c0; j <= c1; ++j) BMc[j] = BXc[j] = BY[j] = t;
        if (!local && c0 <= n && n <= c1) BMc[n] = BXc[n] = BY[n] = 1.0;
    } else {
        const double* Pn = profile_row(i + 1);
        Ops::affine_backward(BMc, BXc, BY, BMn, BXn, Pn, gob, gb, t, c0, c1);
    }
    if (c0 <= c1) horizontal_backward(BY, c0, c1, ga);
    Ops::affine_open_right(BMc, BXc, BY, goa, c0, c1);
    BackwardRow row{*this, c0, c1, BMc, BXc, BY};
    int32_t units = f_next;         // the scale of the finished row before its rescaling
    bool ends_joined = !late_ends;  // whether the row holds the end mass
    if (late_ends) {
        double q_old = 0.0;
        for (int32_t j = c0; j <= c1; ++j) q_old = max_sticky(q_old, (BMc[j] + BXc[j]) + BY[j]);
        if (row_max_out_of_range(q_old)) return false;
        const int32_t joined = join_late_mass(row, q_old, f_next, units);
        if (joined < 0) return false;
        ends_joined = joined > 0;
        if (!ends_joined) end_mass_bound(row);
    }

    const int64_t oc = i * st;
    const double* Mc = ZM + oc;
    const double* Xc = ZX + oc;
    const double* Yc = ZY + oc;
    const int32_t jl = c0 > 1 ? c0 : 1;
    PairAcc hy, hoy, vx, vox;
    double q = 0.0;
    if (c0 == 0) q = max_sticky(q, (BMc[0] + BXc[0]) + BY[0]);
    Ops::affine_h(hy, hoy, q, Mc, Xc, Yc, BMc, BXc, BY, jl, c1);
    const double Hy = hy.total();
    const double Hoy = hoy.total();
    double Vx = 0.0, Vox = 0.0;
    if (i >= 1) {
        const int64_t op = (i - 1) * st;
        const double* Mp = ZM + op;
        const double* Xp = ZX + op;
        const double* Yp = ZY + op;
        const double* P = profile_row(i);
        Ops::affine_v(vx, vox, D, Xc, Mp, Xp, Yp, P, BMc, BXc, jl, c1);
        Vx = vx.total(c0 == 0 ? Xc[0] * BXc[0] : 0.0);
        Vox = vox.total((!local && c0 == 0) ? (Mp[0] + Yp[0]) * BXc[0] : 0.0);
    }

    if (A->posterior) {
        // Local: no path steps down column 0, so state M of its cell goes on only
        // by its end, its diagonal successor or a gap opened to the right; on
        // row 0 no path steps right either, so state M there goes on by its
        // end, its diagonal successor or (off column 0) a gap opened downwards.
        const double ends = local && ends_joined ? std::ldexp(1.0, -units) : 0.0;
        const double down = std::ldexp(1.0, f_next - units);
        const double* Pn = i < m ? profile_row(i + 1) : nullptr;
        auto stay_m = [&](int32_t j) {
            if (i == m) return ends;
            const double d = BMn[j + 1] * Pn[j + 1];
            return ends + (j >= 1 ? std::fma(BXn[j], gob, d) : d) * down;
        };
        A->posterior[i] = first_best_column(c0, c1, [&](int32_t j) {
            const double leave = j == c1 ? 0.0 : Yc[j + 1] * BY[j + 1];
            const bool own = local && (i == 0 || j == 0);
            const double bm = !own ? BMc[j] : i == 0 ? stay_m(j) : std::fma(goa, BY[1], stay_m(0));
            const double bx = local && j == 0 ? 0.0 : BXc[j];
            return ((Xc[j] * bx + Mc[j] * bm) + Yc[j] * BY[j]) - leave;
        });
    }

    // Paths start in state M from column 0.
    const double b0 = outside_col0_mass(i, c0, goa * BY[1], BMn, f_next, units);

    RowScales s;
    if (!close_backward_row(A, i, row, q, b0, units, CountWeights{goa + 3.0, gob, 0.0}, run, s)) return false;
    const bool counted = true;
    add_affine_rows(&counts, &counted, !(i == 0 && local), i >= 1, Hy, Hoy, Vx, Vox, goa, gob, &s, kPairPolicy);
    if (i >= 1 && !add_row_substitutions(A, i, jl, c1, D, s.dq)) return false;
    double* tmp = BMc;
    BMc = BMn;
    BMn = tmp;
    tmp = BXc;
    BXc = BXn;
    BXn = tmp;
    return true;
}

template <class Ops>
void AffinePass<Ops>::finish(const BackwardAccount& run) {
    if (!run.within_bounds()) return;
    // A NaN or infinity anywhere in the running sums voids the pass.
    if (!counts.finite()) return;
    if (!grad_matrix_finite(A)) return;
    A->grad_open_a = -counts.open_a;
    A->grad_extend_a = -counts.ext_a;
    A->grad_open_b = -counts.open_b;
    A->grad_extend_b = -counts.ext_b;
    A->ok = 1;
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::soft_detail
