#pragma once
// Scaled forward-backward for linear gaps: probability-space forward table with
// exact power-of-two row rescaling, and a two-row backward pass that forms the
// expected counts and the posterior columns as it goes. The phases: forward,
// partition function, backward rows (each closed by the shared row close), finish.
//
// The pass is a template over the row loops (Ops, see ScalarRowOps): the plain
// routine and the vector kernels run the same pass with their own loops.
#include <cfloat>
#include <cmath>

#include "kernels/scaled_common.hpp"

namespace varkel::soft_detail {
inline namespace VARKEL_ISA_NS {

template <class Ops>
struct LinearPass : ScaledPassBase {
    // The two backward rows, cleared before the first.
    static constexpr int kBackwardRows = 2;
    double* Z;
    // Backward: the rows being formed (Bc), below (Bn), and the diagonal products.
    double* Bc;
    double* Bn;
    double* D;
    // Running sums of the counts.
    LinearCounts counts;

    // The backward floor: the vertical product gb * B is rounded on its own.
    double floor;

    explicit LinearPass(SoftPairArgs* a)
        : ScaledPassBase(a),
          Z(a->z_m),
          Bc(a->row_bufs[0]),
          Bn(a->row_bufs[1]),
          D(a->row_bufs[2]),
          floor(backward_floor(a->w_extend_b)) {}

    double end_value() const { return Z[m * st + n]; }

    // Forward row i (computed columns a..b) for the row closes.
    struct ForwardRow {
        const LinearPass& p;
        int32_t i, a, b;
        double* Fc;
        void scale(int32_t k) { Ops::scale(Fc, p.plo[i], p.phi[i], k); }
        void scale_states(int32_t k) { scale(k); }
        // The starts alone, in absolute units: 1 per cell, carried rightwards.
        double lone_mass() {
            double* R = p.A->row_bufs[1];
            double rho = 1.0;
            if (a <= b) {
                R[a - 1] = a - 1 == 0 ? 1.0 : 0.0;
                for (int32_t j = a; j <= b; ++j) R[j] = 1.0;
                horizontal_forward(R, a, b, p.ga);
                for (int32_t j = a; j <= b; ++j) rho = max_sticky(rho, R[j]);
            }
            return rho;
        }
        void add_lone_mass(double f) {
            const double* R = p.A->row_bufs[1];
            Fc[0] = f;
            for (int32_t j = a; j <= b; ++j) Fc[j] = Fc[j] + R[j] * f;
        }
        double max() const { return Ops::row_max(Fc, p.plo[i], p.phi[i]); }
        double sum() const { return Ops::sum(Fc, p.lo0[i], p.hi0[i]); }
    };

    // Backward row i (live columns c0..c1) for the row closes.
    struct BackwardRow {
        const LinearPass& p;
        int32_t c0, c1;
        double* Bc;
        void scale(int32_t k) { Ops::scale_floor(Bc, c0, c1, k); }
        void scale_states(int32_t k) { scale(k); }
        // The ends alone, in absolute units: 1 per cell, carried leftwards (in the
        // diagonal products' row, free until they are formed).
        double lone_mass() {
            double* R = p.D;
            R[c1 + 1] = 0.0;
            for (int32_t j = c0; j <= c1; ++j) R[j] = 1.0;
            horizontal_backward(R, c0, c1, p.ga);
            double rho = 1.0;
            for (int32_t j = c0; j <= c1; ++j) rho = max_sticky(rho, R[j]);
            return rho;
        }
        void add_lone_mass(double f) {
            const double* R = p.D;
            for (int32_t j = c0; j <= c1; ++j) Bc[j] = Bc[j] + R[j] * f;
        }
    };

    bool forward();
    bool backward_row(int32_t i, BackwardAccount& run);
    void finish(const BackwardAccount& run);
};

template <class Ops>
bool LinearPass<Ops>::forward() {
    if (!A->full) {
        for (int32_t i = 0; i <= m; ++i) {
            double* row = Z + i * st;
            for (int32_t j = plo[i]; j <= phi[i]; ++j) row[j] = 0.0;
        }
    } else if (!local) {
        for (int32_t j = 0; j <= n; ++j) Z[j] = 0.0;
    }
    {
        double* F0 = Z;
        if (local) {
            for (int32_t j = 0; j <= n; ++j) F0[j] = 1.0;
        } else {
            F0[0] = 1.0;
            for (int32_t j = 1; j <= A->row0_last_col; ++j) F0[j] = F0[j - 1] * ga;
        }
        const double r = row_max_sticky(F0, plo[0], phi[0]);
        if (row_max_out_of_range(r)) return false;
        A->row_exp[0] = 0;
        A->row_max[0] = r;
        if (local) {
            double s = 0.0;
            for (int32_t j = lo0[0]; j <= hi0[0]; ++j) s = s + F0[j];
            A->row_sum[0] = s;
        }
    }
    for (int32_t i = 1; i <= m; ++i) {
        const double* Fp = Z + (i - 1) * st;
        double* Fc = Z + i * st;
        bool late_starts;
        const double s = boundary_mass(local, A->row_exp[i - 1], late_starts);
        if (local)
            Fc[0] = s;
        else
            Fc[0] = i <= A->col0_last_row ? gb * Fp[0] : 0.0;
        const double* P = profile_row(i);
        const int32_t a = lo1[i];
        const int32_t b = hi1[i];
        Ops::linear_forward(Fc, Fp, P, gb, s, a, b);
        if (a <= b) horizontal_forward(Fc, a, b, ga);
        ForwardRow row{*this, i, a, b, Fc};
        if (!close_forward_row(A, i, row, row.max(), late_starts)) return false;
    }
    return true;
}

template <class Ops>
bool LinearPass<Ops>::backward_row(int32_t i, BackwardAccount& run) {
    const int32_t f_next = run.f;
    // The buffer that receives row i held row i + 2.
    if (i + 2 <= m) {
        for (int32_t j = lo0[i + 2]; j <= hi0[i + 2]; ++j) Bc[j] = 0.0;
    } else {
        for (int32_t j = 0; j <= n; ++j) Bc[j] = 0.0;
    }
    bool late_ends;
    // A local end mass of at least DBL_MIN keeps every cell above DBL_MIN, where
    // rounding is relative; any other row takes the floor along.
    const double t0 = boundary_mass(local, f_next, late_ends);
    const double t = with_floor(t0, floor);
    const int32_t c0 = lo0[i];
    const int32_t c1 = hi0[i];
    if (i == m) {
        for (int32_t j = c0; j <= c1; ++j) Bc[j] = t;
        if (!local && c0 <= n && n <= c1) Bc[n] = 1.0;
    } else {
        const double* Pn = profile_row(i + 1);
        Ops::linear_backward(Bc, Bn, Pn, gb, t, c0, c1);
    }
    if (c0 <= c1) horizontal_backward(Bc, c0, c1, ga);
    BackwardRow row{*this, c0, c1, Bc};
    int32_t units = f_next;         // the scale of the finished row before its rescaling
    bool ends_joined = !late_ends;  // whether the row holds the end mass
    if (late_ends) {
        const double q_old = row_max_sticky(Bc, c0, c1);
        if (row_max_out_of_range(q_old)) return false;
        const int32_t joined = join_late_mass(row, q_old, f_next, units);
        if (joined < 0) return false;
        ends_joined = joined > 0;
        if (!ends_joined) end_mass_bound(row);
    }

    const double* Fi = Z + i * st;
    const double* Fp = i >= 1 ? Z + (i - 1) * st : nullptr;
    const int32_t jl = c0 > 1 ? c0 : 1;
    PairAcc h, vv;
    double q = 0.0;
    if (c0 == 0) q = max_sticky(q, Bc[0]);
    Ops::linear_h(h, q, Fi, Bc, jl, c1);
    const double H = h.total();
    double V = 0.0;
    if (i >= 1) {
        const double* P = profile_row(i);
        Ops::linear_v(vv, D, Fp, P, Bc, jl, c1);
        const double front = (!local && c0 == 0) ? Fp[0] * Bc[0] : 0.0;
        V = vv.total(front);
    }

    if (A->posterior) {
        // Local: no path steps down column 0 or right along row 0, so on those
        // cells the backward value less the step right is formed directly: the
        // end, the diagonal successor and (off column 0) the vertical one.
        const double ends = local && ends_joined ? std::ldexp(1.0, -units) : 0.0;
        const double down = std::ldexp(1.0, f_next - units);
        const double* Pn = i < m ? profile_row(i + 1) : nullptr;
        auto stay = [&](int32_t j) {
            if (i == m) return ends;
            const double v = j >= 1 ? gb * Bn[j] : 0.0;
            return ends + std::fma(Bn[j + 1], Pn[j + 1], v) * down;
        };
        A->posterior[i] = first_best_column(c0, c1, [&](int32_t j) {
            const double next = j == c1 ? 0.0 : Bc[j + 1];
            return Fi[j] * (local && (i == 0 || j == 0) ? stay(j) : std::fma(-ga, next, Bc[j]));
        });
    }

    const double b0 = outside_col0_mass(i, c0, ga * Bc[1], Bn, f_next, units);

    RowScales s;
    if (!close_backward_row(A, i, row, q, b0, units, CountWeights{ga + 1.0, gb, 0.0}, run, s)) return false;
    const bool counted = true;
    add_linear_rows(&counts, &counted, !(i == 0 && local), i >= 1, H, V, ga, gb, &s, kPairPolicy);
    if (i >= 1 && !add_row_substitutions(A, i, jl, c1, D, s.dq)) return false;
    double* tmp = Bc;
    Bc = Bn;
    Bn = tmp;
    return true;
}

template <class Ops>
void LinearPass<Ops>::finish(const BackwardAccount& run) {
    if (!run.within_bounds()) return;
    // A NaN or infinity anywhere in the running sums voids the pass.
    if (!counts.finite()) return;
    if (!grad_matrix_finite(A)) return;
    A->grad_open_a = 0.0;
    A->grad_extend_a = -counts.ext_a;
    A->grad_open_b = 0.0;
    A->grad_extend_b = -counts.ext_b;
    A->ok = 1;
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::soft_detail
