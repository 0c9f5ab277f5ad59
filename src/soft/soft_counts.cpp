// Expected counts and the posterior guide from the log-space tables of the last
// log-space pass on the same aligner and workspace. One routine serves every
// instance, full or banded, linear or affine, global or local.
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/instances.hpp"
#include "soft/soft_rows.hpp"

namespace varkel {

using namespace soft_detail;

namespace {

// Each step's posterior probability is exp(forward at its start + step score + backward at its end
// - log Z), summed into grad. The sum over substitution steps goes into the matrix entry of the
// letter pair. Sums over gap steps are subtracted, because each gap step lowers the score by its
// cost.
template <typename A, typename T>
void counts_linear(const A& al, const DpWorkspace<T>& ws, AlignParams& grad) {
    constexpr bool local = A::kMode == kLocal;
    double* mat = al.checked_grad_matrix(grad);
    const SoftRows<A> R(al);
    const int32_t m = al.rows;
    const int32_t N = al.alphabet_size;
    const int64_t st = al.row_stride;
    const double* S = al.matrix_f64;
    const double ea = al.params->gap_extend_a;
    const double eb = al.params->gap_extend_b;
    const double L = al.log_z;
    const double* F = ws.lin_fwd.data();
    const double* B = ws.lin_bwd.data();

    // substitutions
    for (int32_t i = 1; i <= m; ++i) {
        // Row offset of letter seq_a[i - 1] in the N x N matrix; row i of the table pairs with the
        // (i - 1)th letter.
        const int64_t arow = static_cast<int64_t>(al.seq_a[i - 1]) * N;
        const double* Fp = F + (i - 1) * st;
        const double* Bc = B + i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double b = Bc[j];
            // Cells the backward pass never reaches carry no probability and are skipped before
            // the exp.
            if (b == kNegInf) continue;
            const int32_t bj = al.seq_b[j - 1];
            // Diagonal step (i - 1, j - 1) to (i, j). For example, F = -1, S = 2, b = -3 and L =
            // -2 give exp(0) = 1, so every path takes this step.
            mat[arow + bj] += std::exp(((Fp[j - 1] + S[arow + bj]) + b) - L);
        }
    }
    // vertical steps (gap in B)
    for (int32_t i = 1; i <= m; ++i) {
        const double* Fp = F + (i - 1) * st;
        const double* Bc = B + i * st;
        const int32_t hi = R.hi(i);
        // Vertical step (i - 1, j) to (i, j). In global mode, column 0 takes part as the border
        // run down the first column. In local mode, column 0 is left out.
        for (int32_t j = local ? R.lo1(i) : R.lo0(i); j <= hi; ++j) {
            const double f = Fp[j];
            const double b = Bc[j];
            if (f == kNegInf || b == kNegInf) continue;
            // The step costs eb, so each expected step lowers the gradient of the extension cost
            // by its probability.
            grad.gap_extend_b -= std::exp(((f - eb) + b) - L);
        }
    }
    // horizontal steps (gap in A)
    for (int32_t i = local ? 1 : 0; i <= m; ++i) {
        const double* Fc = F + i * st;
        const double* Bc = B + i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double f = Fc[j - 1];
            const double b = Bc[j];
            if (f == kNegInf || b == kNegInf) continue;
            grad.gap_extend_a -= std::exp(((f - ea) + b) - L);
        }
    }
}

// Uses three states per cell: M ends in a substitution, X in a vertical gap step and Y in a
// horizontal one. Each X or Y visit costs one extension, so visit probabilities count extensions.
// An opening is counted on the step from another state into X or Y.
template <typename A, typename T>
void counts_affine(const A& al, const DpWorkspace<T>& ws, AlignParams& grad) {
    constexpr bool local = A::kMode == kLocal;
    double* mat = al.checked_grad_matrix(grad);
    const SoftRows<A> R(al);
    const int32_t m = al.rows;
    const int32_t N = al.alphabet_size;
    const int64_t st = al.row_stride;
    const double* S = al.matrix_f64;
    const double oa = al.params->gap_open_a;
    const double ea = al.params->gap_extend_a;
    const double ob = al.params->gap_open_b;
    const double eb = al.params->gap_extend_b;
    const double L = al.log_z;
    const double* FM = ws.fm.data();
    const double* FX = ws.fx.data();
    const double* FY = ws.fy.data();
    const double* BM = ws.bm.data();
    const double* BX = ws.bx.data();
    const double* BY = ws.by.data();

    // substitutions
    for (int32_t i = 1; i <= m; ++i) {
        const int64_t arow = static_cast<int64_t>(al.seq_a[i - 1]) * N;
        const int64_t op = (i - 1) * st;
        const int64_t oc = i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double b = BM[oc + j];
            if (b == kNegInf) continue;
            const int64_t p = op + j - 1;
            // A substitution may follow any of the three states at the diagonal cell, so their
            // forward values are summed in log space.
            const double D = log_add(log_add(FM[p], FX[p]), FY[p]);
            const int32_t bj = al.seq_b[j - 1];
            mat[arow + bj] += std::exp(((D + S[arow + bj]) + b) - L);
        }
    }
    // X visits: vertical steps
    for (int32_t i = 1; i <= m; ++i) {
        const int64_t oc = i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo0(i); j <= hi; ++j) {
            const double b = BX[oc + j];
            const double f = FX[oc + j];
            if (b == kNegInf || f == kNegInf) continue;
            // The X forward value already includes the step's weight, so the visit probability is
            // exp(f + b - L) with no extra cost added.
            grad.gap_extend_b -= std::exp((b + f) - L);
        }
    }
    // Y visits: horizontal steps
    for (int32_t i = 0; i <= m; ++i) {
        const int64_t oc = i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double b = BY[oc + j];
            const double f = FY[oc + j];
            if (b == kNegInf || f == kNegInf) continue;
            grad.gap_extend_a -= std::exp((b + f) - L);
        }
    }
    // vertical openings, from M or Y of the cell above
    for (int32_t i = 1; i <= m; ++i) {
        const int64_t op = (i - 1) * st;
        const int64_t oc = i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = local ? R.lo1(i) : R.lo0(i); j <= hi; ++j) {
            const double b = BX[oc + j];
            if (b == kNegInf) continue;
            // An opening into X comes from M or Y of the cell above and is charged open plus
            // extend. X to X is an extension and is not counted here.
            const double e = ((((log_add(FM[op + j], FY[op + j])) - ob) - eb) + b) - L;
            // Terms with exponent at or below -700 are dropped. A NaN fails the comparison and is
            // dropped too.
            if (!(e > -700.0)) continue;
            grad.gap_open_b -= std::exp(e);
        }
    }
    // horizontal openings, from M or X of the cell to the left
    for (int32_t i = local ? 1 : 0; i <= m; ++i) {
        const int64_t oc = i * st;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double b = BY[oc + j];
            if (b == kNegInf) continue;
            const int64_t p = oc + j - 1;
            // A horizontal opening comes from M or X of the cell to the left; Y to Y is an
            // extension.
            const double e = ((((log_add(FM[p], FX[p])) - oa) - ea) + b) - L;
            if (!(e > -700.0)) continue;
            grad.gap_open_a -= std::exp(e);
        }
    }
}

// Chooses the linear or affine sum at compile time from the aligner's gap type.
template <typename A, typename T>
void counts(const A& al, const DpWorkspace<T>& ws, AlignParams& grad) {
    if constexpr (A::kGap == kLinear)
        counts_linear(al, ws, grad);
    else
        counts_affine(al, ws, grad);
}

// For every row, the column where the path most probably leaves the row: the
// largest visit probability minus the probability of leaving rightwards.
template <typename A, typename T>
void posterior_guide(A& al, const DpWorkspace<T>& ws) {
    constexpr bool local = A::kMode == kLocal;
    const SoftRows<A> R(al);
    const int32_t m = al.rows;
    const int64_t st = al.row_stride;
    // Holds one column per row, 0..m, and starts from zeros.
    al.posterior.assign(static_cast<size_t>(m) + 1, 0);
    std::vector<double> qrow, rrow;
    for (int32_t i = 0; i <= m; ++i) {
        const int32_t c0 = R.lo0(i);
        const int32_t c1 = R.hi(i);
        // Gives one slot per column of the row plus one spare. The buffers only grow, and each row
        // refills its first w slots with -inf.
        const size_t w = static_cast<size_t>(c1 - c0 + 2);
        if (qrow.size() < w) {
            qrow.resize(w);
            rrow.resize(w);
        }
        for (size_t k = 0; k < w; ++k) qrow[k] = rrow[k] = kNegInf;
        const int64_t o = i * st;
        // Local: no path leaves row 0 to the right (its backward values leave that step out).
        const bool rightward = !local || i >= 1;
        for (int32_t j = c0; j <= c1; ++j) {
            const size_t k = static_cast<size_t>(j - c0);
            if constexpr (A::kGap == kLinear) {
                const double* F = ws.lin_fwd.data() + o;
                const double* B = ws.lin_bwd.data() + o;
                // q is the log probability that a path visits (i, j). r is the log probability of
                // the rightward step from (i, j); it is -inf at the row's last column.
                qrow[k] = F[j] + B[j];
                rrow[k] = j < c1 && rightward ? (F[j] - al.params->gap_extend_a) + B[j + 1] : kNegInf;
            } else {
                const int64_t c = o + j;
                qrow[k] = log_add(log_add(ws.fm[c] + ws.bm[c], ws.fx[c] + ws.bx[c]), ws.fy[c] + ws.by[c]);
                // A rightward step from (i, j) lands in Y at (i, j + 1), so the visits of that Y
                // cell give the leaving probability.
                rrow[k] = j < c1 && rightward ? ws.fy[c + 1] + ws.by[c + 1] : kNegInf;
            }
        }
        // The row maximum is subtracted before each exp, so the largest visit term is 1 and a row
        // of tiny probabilities does not underflow to all zeros.
        double M = kNegInf;
        for (int32_t j = c0; j <= c1; ++j) {
            const double q = qrow[static_cast<size_t>(j - c0)];
            if (q > M) M = q;
        }
        // Strict > keeps the earliest column on ties. For example, q = [0, -1] and r = [-0.5,
        // -inf] give v = [0.393, 0.368], so c0 wins.
        double best = -1.0;
        int32_t col = c0;
        for (int32_t j = c0; j <= c1; ++j) {
            const size_t k = static_cast<size_t>(j - c0);
            const double v = std::exp(qrow[k] - M) - std::exp(rrow[k] - M);
            if (v > best) {
                best = v;
                col = j;
            }
        }
        al.posterior[static_cast<size_t>(i)] = col;
    }
}

}  // namespace

// Adds to grad and does not clear it. ws must hold the log-space tables of this aligner's last
// log-space pass.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::add_soft_counts(const DpWorkspace<T>& ws, AlignParams& grad) const {
    counts(*this, ws, grad);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::add_soft_counts(const DpWorkspace<T>& ws, AlignParams& grad) const {
    counts(*this, ws, grad);
}

// Reads the same tables as add_soft_counts and overwrites posterior.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::posterior_guide_(const DpWorkspace<T>& ws) {
    posterior_guide(*this, ws);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::posterior_guide_(const DpWorkspace<T>& ws) {
    posterior_guide(*this, ws);
}

// Instantiates both members for both aligner kinds, for each instance the list macro supplies.
#define VARKEL_INSTANTIATE_COUNTS(T, G, M)                                                            \
    template void PairAligner<T, G, M>::add_soft_counts(const DpWorkspace<T>&, AlignParams&) const;       \
    template void BandedPairAligner<T, G, M>::add_soft_counts(const DpWorkspace<T>&, AlignParams&) const; \
    template void PairAligner<T, G, M>::posterior_guide_(const DpWorkspace<T>&);                           \
    template void BandedPairAligner<T, G, M>::posterior_guide_(const DpWorkspace<T>&);
VARKEL_ALIGNER_INSTANCES(VARKEL_INSTANTIATE_COUNTS)
#undef VARKEL_INSTANTIATE_COUNTS

}  // namespace varkel
