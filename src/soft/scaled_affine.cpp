// Scaled forward-backward for affine gaps: three forward tables (M, X, Y) with
// exact power-of-two row rescaling, and a backward pass over five rows that forms
// the expected substitutions, gap steps and gap openings and the posterior columns.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "soft/scaled_common.hpp"
#include "soft/soft_pair_args.hpp"

namespace varkel {

using namespace soft_detail;

void soft_fb_scaled_affine(SoftPairArgs* A) {
    A->ok = 0;
    const int32_t m = A->len_a;
    const int32_t n = A->len_b;
    const int64_t st = A->stride;
    const int64_t pst = static_cast<int64_t>(n) + 2;
    const bool local = A->local != 0;
    const double goa = A->w_open_a;
    const double ga = A->w_extend_a;
    const double gob = A->w_open_b;
    const double gb = A->w_extend_b;
    const int32_t* lo1 = A->lo1;
    const int32_t* hi1 = A->hi1;
    const int32_t* lo0 = A->lo0;
    const int32_t* hi0 = A->hi0;
    const int32_t* plo = A->pad_lo;
    const int32_t* phi = A->pad_hi;
    double* ZM = A->z_m;
    double* ZX = A->z_x;
    double* ZY = A->z_y;
    int32_t* row_exp = A->row_exp;
    double* row_max = A->row_max;
    double* row_sum = A->row_sum;
    double* Srow = A->row_bufs[5];  // forward: state sums of the previous (then current) row
    double* Tb = A->row_bufs[4];    // forward: horizontal opening terms of the current row

    // ---- forward ----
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
            Srow[j] = (ZM[j] + ZX[j]) + ZY[j];
            r = max_sticky(r, Srow[j]);
        }
        if (row_max_out_of_range(r)) return;
        row_exp[0] = 0;
        row_max[0] = r;
        if (local) {
            double s = 0.0;
            for (int32_t j = lo0[0]; j <= hi0[0]; ++j) s = s + Srow[j];
            row_sum[0] = s;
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
        const int32_t e_prev = row_exp[i - 1];
        const double s_prev_units = local ? std::ldexp(1.0, -e_prev) : 0.0;
        // A local start mass below the smallest normal double in the previous row's
        // units (that row's scale is above 2^1022) would be lost although the
        // rescaled row may hold it: it is then added once the row has its scale.
        const bool late_starts = local && s_prev_units < DBL_MIN;
        const double s = late_starts ? 0.0 : s_prev_units;
        if (local) {
            Mc[0] = s;
            Xc[0] = 0.0;
            Yc[0] = 0.0;
        } else {
            Mc[0] = 0.0;
            Yc[0] = 0.0;
            Xc[0] = i <= A->col0_last_row ? std::fma(Mp[0] + Yp[0], gob, gb * Xp[0]) : 0.0;
        }
        const double* P = A->profile + static_cast<int64_t>(A->codes_a[i - 1]) * pst;
        const int32_t a = lo1[i];
        const int32_t b = hi1[i];
        // The state sums of the row's padded range and their maximum.
        auto sum_row = [&] {
            double mx = 0.0;
            for (int32_t j = plo[i]; j <= phi[i]; ++j) {
                Srow[j] = (Mc[j] + Xc[j]) + Yc[j];
                mx = max_sticky(mx, Srow[j]);
            }
            return mx;
        };
        // Multiplies the row's three states, and with `sums` their sums, by 2^-k.
        auto scale_row = [&](int32_t k, bool sums) {
            scale_pow2(Mc, plo[i], phi[i], k);
            scale_pow2(Xc, plo[i], phi[i], k);
            scale_pow2(Yc, plo[i], phi[i], k);
            if (sums) scale_pow2(Srow, plo[i], phi[i], k);
        };
        if (a <= b) {
            Tb[a] = (Mc[a - 1] + Xc[a - 1]) * goa;
            for (int32_t j = a; j <= b; ++j) {
                Mc[j] = std::fma(Srow[j - 1], P[j], s);
                Xc[j] = std::fma(Mp[j] + Yp[j], gob, gb * Xp[j]);
                Tb[j + 1] = (Mc[j] + Xc[j]) * goa;
            }
            horizontal_forward_from(Yc, Tb, a, b, ga);
        }
        double r = sum_row();
        if (row_max_out_of_range(r)) return;
        int32_t e_i;
        if (!late_starts) {
            const int32_t k = rescale_exponent(r);
            if (k != 0) {
                scale_row(k, true);
                r = r * std::ldexp(1.0, -k);
            }
            e_i = e_prev + k;
        } else {
            // The starts are below this row's resolution unless the row is rescaled
            // (or holds nothing else): then they join it in the row's new units.
            const int32_t k = rescale_exponent(r);
            e_i = e_prev + k;
            if (r == 0.0 || k != 0) {
                if (k != 0) scale_row(k, false);
                // the starts alone, in absolute units: 1 in state M per cell, and the
                // horizontal gaps opened from them
                double* RY = A->row_bufs[0];
                double* TR = A->row_bufs[1];
                double rho = 1.0;
                if (a <= b) {
                    RY[a - 1] = 0.0;
                    TR[a] = a - 1 == 0 ? goa : 0.0;
                    for (int32_t j = a; j < b; ++j) TR[j + 1] = goa;
                    horizontal_forward_from(RY, TR, a, b, ga);
                    for (int32_t j = a; j <= b; ++j) rho = max_sticky(rho, 1.0 + RY[j]);
                    if (!(rho <= DBL_MAX)) return;
                }
                if (r == 0.0) e_i = static_cast<int32_t>(std::ilogb(rho));
                const double f = std::ldexp(1.0, -e_i);
                Mc[0] = f;
                for (int32_t j = a; j <= b; ++j) {
                    Mc[j] = Mc[j] + f;
                    Yc[j] = Yc[j] + RY[j] * f;
                }
                r = sum_row();
                if (row_max_out_of_range(r)) return;
                const int32_t k2 = rescale_exponent(r);
                if (k2 != 0) {
                    scale_row(k2, true);
                    r = r * std::ldexp(1.0, -k2);
                    e_i += k2;
                }
            }
        }
        if (exponent_out_of_range(e_i)) return;
        row_exp[i] = e_i;
        row_max[i] = r;
        if (local) row_sum[i] = pair_sum(Srow, lo0[i], hi0[i]);
    }

    // ---- partition function ----
    if (global_end_outside_band(A)) return;
    const int64_t end_cell = m * st + n;
    double mant;
    int32_t E;
    if (!scaled_partition(A, local ? 0.0 : (ZM[end_cell] + ZX[end_cell]) + ZY[end_cell], mant, E)) return;

    // ---- backward with the counts ----
    double* BMc = A->row_bufs[0];
    double* BXc = A->row_bufs[1];
    double* BY = A->row_bufs[2];
    double* BMn = A->row_bufs[3];
    double* BXn = A->row_bufs[4];
    double* D = A->row_bufs[5];
    for (int k = 0; k < 5; ++k) std::memset(A->row_bufs[k], 0, sizeof(double) * static_cast<size_t>(pst));
    double Ey = 0.0, Oy = 0.0, Ex = 0.0, Ox = 0.0, L = 0.0;
    int32_t f_next = 0;
    const double inv = 1.0 / mant;
    const double loss_unit = ((static_cast<double>(n) + 1.0) * 32.0) * DBL_MIN;
    bool scale_bad = false;

    for (int32_t i = m; i >= 0; --i) {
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
        const double t_next_units = local ? std::ldexp(1.0, -f_next) : 0.0;
        // As with the starts: an end mass that underflows in the units of the row
        // below is added once this row has its own scale.
        const bool late_ends = local && t_next_units < DBL_MIN;
        const double t = late_ends ? 0.0 : t_next_units;
        const int32_t c0 = lo0[i];
        const int32_t c1 = hi0[i];
        // Multiplies the row's three backward states by 2^-k.
        auto scale_row = [&](int32_t k) {
            scale_pow2(BMc, c0, c1, k);
            scale_pow2(BXc, c0, c1, k);
            scale_pow2(BY, c0, c1, k);
        };
        if (i == m) {
            for (int32_t j = c0; j <= c1; ++j) BMc[j] = BXc[j] = BY[j] = t;
            if (!local && c0 <= n && n <= c1) BMc[n] = BXc[n] = BY[n] = 1.0;
        } else {
            const double* Pn = A->profile + static_cast<int64_t>(A->codes_a[i]) * pst;
            for (int32_t j = c0; j <= c1; ++j) {
                const double e = std::fma(BMn[j + 1], Pn[j + 1], t);
                const double m_or_y = std::fma(BXn[j], gob, e);
                BMc[j] = m_or_y;
                BY[j] = m_or_y;
                BXc[j] = std::fma(BXn[j], gb, e);
            }
        }
        if (c0 <= c1) horizontal_backward(BY, c0, c1, ga);
        for (int32_t j = c0; j <= c1; ++j) {
            BMc[j] = std::fma(goa, BY[j + 1], BMc[j]);
            BXc[j] = std::fma(goa, BY[j + 1], BXc[j]);
        }
        int32_t units = f_next;  // the scale of the finished row before its rescaling
        bool ends_joined = !late_ends;  // whether the row holds the end mass
        if (late_ends) {
            // The ends are below this row's resolution unless the row is rescaled (or
            // holds nothing else): then they join it in the row's new units.
            double q_old = 0.0;
            for (int32_t j = c0; j <= c1; ++j) q_old = max_sticky(q_old, (BMc[j] + BXc[j]) + BY[j]);
            if (row_max_out_of_range(q_old)) return;
            const int32_t k = rescale_exponent(q_old);
            if (q_old == 0.0 || k != 0) {
                if (k != 0) scale_row(k);
                // the ends alone, in absolute units: every state may end, and a gap
                // opened to the right may end further on
                double* RBY = D;  // free until the diagonal products are formed
                RBY[c1 + 1] = 0.0;
                for (int32_t j = c0; j <= c1; ++j) RBY[j] = 1.0;
                horizontal_backward(RBY, c0, c1, ga);
                double rho = 1.0;
                for (int32_t j = c0; j <= c1; ++j) {
                    const double rm = 1.0 + goa * RBY[j + 1];
                    rho = max_sticky(rho, (rm + rm) + RBY[j]);
                }
                if (!(rho <= DBL_MAX)) return;
                units = q_old == 0.0 ? static_cast<int32_t>(std::ilogb(rho)) : f_next + k;
                const double f = std::ldexp(1.0, -units);
                for (int32_t j = c0; j <= c1; ++j) {
                    const double rm = (1.0 + goa * RBY[j + 1]) * f;
                    BMc[j] = BMc[j] + rm;
                    BXc[j] = BXc[j] + rm;
                    BY[j] = BY[j] + RBY[j] * f;
                }
                ends_joined = true;
            }
        }

        const int64_t oc = i * st;
        const double* Mc = ZM + oc;
        const double* Xc = ZX + oc;
        const double* Yc = ZY + oc;
        const int32_t jl = c0 > 1 ? c0 : 1;
        PairAcc hy, hoy, vx, vox;
        double q = 0.0;
        if (c0 == 0) q = max_sticky(q, (BMc[0] + BXc[0]) + BY[0]);
        for (int32_t j = jl; j <= c1; ++j) {
            const int32_t lane = (j - jl) & 1;
            hy.add(lane, Yc[j], BY[j]);
            hoy.add(lane, Xc[j - 1] + Mc[j - 1], BY[j]);
            q = max_sticky(q, (BMc[j] + BXc[j]) + BY[j]);
        }
        const double Hy = hy.total();
        const double Hoy = hoy.total();
        double Vx = 0.0, Vox = 0.0;
        if (i >= 1) {
            const int64_t op = (i - 1) * st;
            const double* Mp = ZM + op;
            const double* Xp = ZX + op;
            const double* Yp = ZY + op;
            const double* P = A->profile + static_cast<int64_t>(A->codes_a[i - 1]) * pst;
            for (int32_t j = jl; j <= c1; ++j) {
                const int32_t lane = (j - jl) & 1;
                vx.add(lane, Xc[j], BXc[j]);
                vox.add(lane, Yp[j] + Mp[j], BXc[j]);
                const double sp = (Xp[j - 1] + Mp[j - 1]) + Yp[j - 1];
                D[j] = (sp * P[j]) * BMc[j];
            }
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
            const double* Pn = i < m ? A->profile + static_cast<int64_t>(A->codes_a[i]) * pst : nullptr;
            auto stay_m = [&](int32_t j) {
                if (i == m) return ends;
                const double d = BMn[j + 1] * Pn[j + 1];
                return ends + (j >= 1 ? std::fma(BXn[j], gob, d) : d) * down;
            };
            double best = -1.0;
            int32_t col = c0;
            for (int32_t j = c0; j <= c1; ++j) {
                const double leave = j == c1 ? 0.0 : Yc[j + 1] * BY[j + 1];
                const bool own = local && (i == 0 || j == 0);
                const double bm = !own ? BMc[j] : i == 0 ? stay_m(j) : std::fma(goa, BY[1], stay_m(0));
                const double bx = local && j == 0 ? 0.0 : BXc[j];
                const double val = ((Xc[j] * bx + Mc[j] * bm) + Yc[j] * BY[j]) - leave;
                if (val > best) {
                    best = val;
                    col = j;
                }
            }
            A->posterior[i] = col;
        }

        // Local band: column 0 outside the band still starts paths in state M (the
        // band's first column reads it), but its backward value is not a live cell;
        // the loss bound needs it, since that start mass may have underflowed.
        double b0 = 0.0;
        if (local && c0 >= 1) {
            b0 = goa * BY[1];
            if (i < m)
                b0 = b0 + (BMn[1] * A->profile[static_cast<int64_t>(A->codes_a[i]) * pst + 1]) *
                              std::ldexp(1.0, f_next - units);
        }

        if (row_max_out_of_range(q)) return;
        const double q_pre = q;
        const int32_t k = rescale_exponent(q);
        if (k != 0) {
            scale_row(k);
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
        // The count products of this row (Hy, Hoy, Vx, Vox and the diagonal products)
        // underflow too when the scales are large: bound the mass they can lose.
        const double dq = i >= 1 ? std::ldexp(inv, row_exp[i - 1] + units - E) : 0.0;
        L = L + loss_unit * (u * (goa + 3.0) + dq * ((gob + q_pre) + 3.0));
        if (i >= 1) Ex = std::fma(Vx, u, Ex);
        Ey = std::fma(Hy, u, Ey);
        if (!(i == 0 && local)) Oy = std::fma(Hoy * goa, u, Oy);

        if (i >= 1) {
            const double d = dq;
            if (!add_row_substitutions(A, i, jl, c1, D, d)) return;
            Ox = std::fma(Vox * gob, d, Ox);
        }
        double* tmp = BMc;
        BMc = BMn;
        BMn = tmp;
        tmp = BXc;
        BXc = BXn;
        BXn = tmp;
        f_next = f_i;
    }
    if (scale_bad) return;
    if (!(L <= kLossLimit)) return;
    // A NaN or infinity anywhere in the running sums voids the pass.
    if (!std::isfinite(Ey) || !std::isfinite(Oy) || !std::isfinite(Ex) || !std::isfinite(Ox)) return;
    if (!grad_matrix_finite(A)) return;
    A->grad_open_a = -Oy;
    A->grad_extend_a = -Ey;
    A->grad_open_b = -Ox;
    A->grad_extend_b = -Ex;
    A->ok = 1;
}

}  // namespace varkel
