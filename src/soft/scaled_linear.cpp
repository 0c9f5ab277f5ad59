// Scaled forward-backward for linear gaps: probability-space forward table with
// exact power-of-two row rescaling, and a two-row backward pass that forms the
// expected counts and the posterior columns as it goes.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "soft/scaled_common.hpp"
#include "soft/soft_pair_args.hpp"

namespace varkel {

using namespace soft_detail;

void soft_fb_scaled_linear(SoftPairArgs* A) {
    A->ok = 0;
    const int32_t m = A->len_a;
    const int32_t n = A->len_b;
    const int64_t st = A->stride;
    const int64_t pst = static_cast<int64_t>(n) + 2;
    const bool local = A->local != 0;
    const double ga = A->w_extend_a;
    const double gb = A->w_extend_b;
    const int32_t* lo1 = A->lo1;
    const int32_t* hi1 = A->hi1;
    const int32_t* lo0 = A->lo0;
    const int32_t* hi0 = A->hi0;
    const int32_t* plo = A->pad_lo;
    const int32_t* phi = A->pad_hi;
    double* Z = A->z_m;
    int32_t* row_exp = A->row_exp;
    double* row_max = A->row_max;
    double* row_sum = A->row_sum;

    // ---- forward ----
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
        if (row_max_out_of_range(r)) return;
        row_exp[0] = 0;
        row_max[0] = r;
        if (local) {
            double s = 0.0;
            for (int32_t j = lo0[0]; j <= hi0[0]; ++j) s = s + F0[j];
            row_sum[0] = s;
        }
    }
    for (int32_t i = 1; i <= m; ++i) {
        const double* Fp = Z + (i - 1) * st;
        double* Fc = Z + i * st;
        const int32_t e_prev = row_exp[i - 1];
        const double s_prev_units = local ? std::ldexp(1.0, -e_prev) : 0.0;
        // A local start mass below the smallest normal double in the previous row's
        // units (that row's scale is above 2^1022) would be lost although the
        // rescaled row may hold it: it is then added once the row has its scale.
        const bool late_starts = local && s_prev_units < DBL_MIN;
        const double s = late_starts ? 0.0 : s_prev_units;
        if (local)
            Fc[0] = s;
        else
            Fc[0] = i <= A->col0_last_row ? gb * Fp[0] : 0.0;
        const double* P = A->profile + static_cast<int64_t>(A->codes_a[i - 1]) * pst;
        const int32_t a = lo1[i];
        const int32_t b = hi1[i];
        for (int32_t j = a; j <= b; ++j) Fc[j] = std::fma(P[j], Fp[j - 1], gb * Fp[j]) + s;
        if (a <= b) horizontal_forward(Fc, a, b, ga);
        double r = row_max_sticky(Fc, plo[i], phi[i]);
        if (row_max_out_of_range(r)) return;
        int32_t e_i;
        if (!late_starts) {
            const int32_t k = rescale_exponent(r);
            if (k != 0) {
                scale_pow2(Fc, plo[i], phi[i], k);
                r = r * std::ldexp(1.0, -k);
            }
            e_i = e_prev + k;
        } else {
            // The starts are below this row's resolution unless the row is rescaled
            // (or holds nothing else): then they join it in the row's new units.
            const int32_t k = rescale_exponent(r);
            e_i = e_prev + k;
            if (r == 0.0 || k != 0) {
                if (k != 0) scale_pow2(Fc, plo[i], phi[i], k);
                // the starts alone, in absolute units: 1 per cell, carried rightwards
                double* R = A->row_bufs[1];
                double rho = 1.0;
                if (a <= b) {
                    R[a - 1] = a - 1 == 0 ? 1.0 : 0.0;
                    for (int32_t j = a; j <= b; ++j) R[j] = 1.0;
                    horizontal_forward(R, a, b, ga);
                    for (int32_t j = a; j <= b; ++j) rho = max_sticky(rho, R[j]);
                    if (!(rho <= DBL_MAX)) return;
                }
                if (r == 0.0) e_i = static_cast<int32_t>(std::ilogb(rho));
                const double f = std::ldexp(1.0, -e_i);
                Fc[0] = f;
                for (int32_t j = a; j <= b; ++j) Fc[j] = Fc[j] + R[j] * f;
                r = row_max_sticky(Fc, plo[i], phi[i]);
                if (row_max_out_of_range(r)) return;
                const int32_t k2 = rescale_exponent(r);
                if (k2 != 0) {
                    scale_pow2(Fc, plo[i], phi[i], k2);
                    r = r * std::ldexp(1.0, -k2);
                    e_i += k2;
                }
            }
        }
        if (exponent_out_of_range(e_i)) return;
        row_exp[i] = e_i;
        row_max[i] = r;
        if (local) row_sum[i] = pair_sum(Fc, lo0[i], hi0[i]);
    }

    // ---- partition function ----
    if (global_end_outside_band(A)) return;
    double mant;
    int32_t E;
    if (!scaled_partition(A, local ? 0.0 : Z[m * st + n], mant, E)) return;

    // ---- backward with the counts ----
    double* Bc = A->row_bufs[0];
    double* Bn = A->row_bufs[1];
    double* D = A->row_bufs[2];
    std::memset(Bc, 0, sizeof(double) * static_cast<size_t>(pst));
    std::memset(Bn, 0, sizeof(double) * static_cast<size_t>(pst));
    double Ha = 0.0, Vb = 0.0, L = 0.0;
    int32_t f_next = 0;
    const double inv = 1.0 / mant;
    const double loss_unit = ((static_cast<double>(n) + 1.0) * 32.0) * DBL_MIN;
    bool scale_bad = false;

    for (int32_t i = m; i >= 0; --i) {
        // The buffer that receives row i held row i + 2.
        if (i + 2 <= m) {
            for (int32_t j = lo0[i + 2]; j <= hi0[i + 2]; ++j) Bc[j] = 0.0;
        } else {
            for (int32_t j = 0; j <= n; ++j) Bc[j] = 0.0;
        }
        const double t_next_units = local ? std::ldexp(1.0, -f_next) : 0.0;
        // As with the starts: an end mass that underflows in the units of the row
        // below is added once this row has its own scale.
        const bool late_ends = local && t_next_units < DBL_MIN;
        const double t = late_ends ? 0.0 : t_next_units;
        const int32_t c0 = lo0[i];
        const int32_t c1 = hi0[i];
        if (i == m) {
            for (int32_t j = c0; j <= c1; ++j) Bc[j] = t;
            if (!local && c0 <= n && n <= c1) Bc[n] = 1.0;
        } else {
            const double* Pn = A->profile + static_cast<int64_t>(A->codes_a[i]) * pst;
            for (int32_t j = c0; j <= c1; ++j) Bc[j] = std::fma(Bn[j + 1], Pn[j + 1], gb * Bn[j]) + t;
        }
        if (c0 <= c1) horizontal_backward(Bc, c0, c1, ga);
        int32_t units = f_next;  // the scale of the finished row before its rescaling
        bool ends_joined = !late_ends;  // whether the row holds the end mass
        if (late_ends) {
            // The ends are below this row's resolution unless the row is rescaled (or
            // holds nothing else): then they join it in the row's new units.
            const double q_old = row_max_sticky(Bc, c0, c1);
            if (row_max_out_of_range(q_old)) return;
            const int32_t k = rescale_exponent(q_old);
            if (q_old == 0.0 || k != 0) {
                if (k != 0) scale_pow2(Bc, c0, c1, k);
                // the ends alone, in absolute units: 1 per cell, carried leftwards
                double* R = D;  // free until the diagonal products are formed
                R[c1 + 1] = 0.0;
                for (int32_t j = c0; j <= c1; ++j) R[j] = 1.0;
                horizontal_backward(R, c0, c1, ga);
                double rho = 1.0;
                for (int32_t j = c0; j <= c1; ++j) rho = max_sticky(rho, R[j]);
                if (!(rho <= DBL_MAX)) return;
                units = q_old == 0.0 ? static_cast<int32_t>(std::ilogb(rho)) : f_next + k;
                const double f = std::ldexp(1.0, -units);
                for (int32_t j = c0; j <= c1; ++j) Bc[j] = Bc[j] + R[j] * f;
                ends_joined = true;
            }
        }

        const double* Fi = Z + i * st;
        const double* Fp = i >= 1 ? Z + (i - 1) * st : nullptr;
        const int32_t jl = c0 > 1 ? c0 : 1;
        PairAcc h, vv;
        double q = 0.0;
        if (c0 == 0) q = max_sticky(q, Bc[0]);
        for (int32_t j = jl; j <= c1; ++j) {
            const int32_t lane = (j - jl) & 1;
            h.add(lane, Fi[j - 1], Bc[j]);
            q = max_sticky(q, Bc[j]);
        }
        const double H = h.total();
        double V = 0.0;
        if (i >= 1) {
            const double* P = A->profile + static_cast<int64_t>(A->codes_a[i - 1]) * pst;
            for (int32_t j = jl; j <= c1; ++j) {
                vv.add((j - jl) & 1, Fp[j], Bc[j]);
                D[j] = (P[j] * Fp[j - 1]) * Bc[j];
            }
            const double front = (!local && c0 == 0) ? Fp[0] * Bc[0] : 0.0;
            V = vv.total(front);
        }

        if (A->posterior) {
            // Local: no path steps down column 0 or right along row 0, so on those
            // cells the backward value less the step right is formed directly: the
            // end, the diagonal successor and (off column 0) the vertical one.
            const double ends = local && ends_joined ? std::ldexp(1.0, -units) : 0.0;
            const double down = std::ldexp(1.0, f_next - units);
            const double* Pn = i < m ? A->profile + static_cast<int64_t>(A->codes_a[i]) * pst : nullptr;
            auto stay = [&](int32_t j) {
                if (i == m) return ends;
                const double v = j >= 1 ? gb * Bn[j] : 0.0;
                return ends + std::fma(Bn[j + 1], Pn[j + 1], v) * down;
            };
            double best = -1.0;
            int32_t col = c0;
            for (int32_t j = c0; j <= c1; ++j) {
                const double next = j == c1 ? 0.0 : Bc[j + 1];
                const double val = Fi[j] * (local && (i == 0 || j == 0) ? stay(j) : std::fma(-ga, next, Bc[j]));
                if (val > best) {
                    best = val;
                    col = j;
                }
            }
            A->posterior[i] = col;
        }

        // Local band: column 0 outside the band still starts paths (the band's first
        // column reads it), but its backward value is not a live cell; the loss
        // bound needs it, since that start mass may have underflowed.
        double b0 = 0.0;
        if (local && c0 >= 1) {
            b0 = ga * Bc[1];
            if (i < m)
                b0 = b0 + (Bn[1] * A->profile[static_cast<int64_t>(A->codes_a[i]) * pst + 1]) *
                              std::ldexp(1.0, f_next - units);
        }

        if (row_max_out_of_range(q)) return;
        const double q_pre = q;
        const int32_t k = rescale_exponent(q);
        if (k != 0) {
            scale_pow2(Bc, c0, c1, k);
            q = q * std::ldexp(1.0, -k);
            b0 = b0 * std::ldexp(1.0, -k);
        }
        const int32_t f_i = units + k;
        if (exponent_out_of_range(f_i)) return;
        const int32_t k_eff = f_i - f_next;
        const int32_t e_i = row_exp[i];
        const double u = std::ldexp(inv, e_i + units - E);
        const double l = std::ldexp(inv, e_i + f_i - E);
        if (!(u <= DBL_MAX) || !(l <= DBL_MAX)) scale_bad = true;
        const double cF = k_eff < 0 ? std::ldexp(1.0, -k_eff) : 1.0;
        const double cB = (i >= 1 && row_exp[i - 1] > e_i) ? std::ldexp(1.0, row_exp[i - 1] - e_i) : 1.0;
        L = std::fma(l, std::fma(cB, max_sticky(q, b0), row_max[i] * cF) * loss_unit, L);
        // The count products of this row (H, V and the diagonal products) underflow
        // too when the scales are large: bound the mass they can lose.
        const double dq = i >= 1 ? std::ldexp(inv, row_exp[i - 1] + units - E) : 0.0;
        L = L + loss_unit * (u * (ga + 1.0) + dq * ((gb + q_pre) + 3.0));
        if (!(i == 0 && local)) Ha = std::fma(u, H * ga, Ha);

        if (i >= 1) {
            const double d = dq;
            if (!add_row_substitutions(A, i, jl, c1, D, d)) return;
            Vb = std::fma(V * gb, d, Vb);
        }
        double* tmp = Bc;
        Bc = Bn;
        Bn = tmp;
        f_next = f_i;
    }
    if (scale_bad) return;
    if (!(L <= kLossLimit)) return;
    // A NaN or infinity anywhere in the running sums voids the pass.
    if (!std::isfinite(Ha) || !std::isfinite(Vb)) return;
    if (!grad_matrix_finite(A)) return;
    A->grad_open_a = 0.0;
    A->grad_extend_a = -Ha;
    A->grad_open_b = 0.0;
    A->grad_extend_b = -Vb;
    A->ok = 1;
}

}  // namespace varkel
