// Log-space forward-backward of one pair, linear and affine gaps, full table or
// band: forward and backward tables of natural-log path weights and log Z. The
// pass reads the parameters through the aligner's params and double matrix; the
// driver points them at a copy scaled by 1/T when the temperature is not 1.
#include <cstdint>

#include "model/instances.hpp"
#include "soft/soft_rows.hpp"

namespace varkel {

using namespace soft_detail;

namespace {

// Writes `value` into every column that R.pad gives for each row 0..m, so that a neighbour read at
// a band edge finds the table's starting value instead of a stale one.
template <typename A>
void fill_padded(const SoftRows<A>& R, double* table, double value) {
    const int64_t st = R.al.row_stride;
    for (int32_t i = 0; i <= R.m(); ++i) {
        int32_t lo, hi;
        R.pad(i, lo, hi);
        double* row = table + i * st;
        for (int32_t j = lo; j <= hi; ++j) row[j] = value;
    }
}

// Linear-gap pass: F[i][j] is the log-sum of the weights of every path from the start to cell (i,
// j), and B[i][j] is the log-sum from (i, j) to the end. Each forward cell combines a diagonal
// step (+S), a vertical step (-eb) and a horizontal step (-ea).
template <typename A, typename T>
void log_pass_linear(A& al, DpWorkspace<T>& ws) {
    constexpr bool local = A::kMode == kLocal;
    const SoftRows<A> R(al);
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int32_t N = al.alphabet_size;
    const int64_t st = al.row_stride;
    const double* S = al.matrix_f64;
    const double ea = al.params->gap_extend_a;
    const double eb = al.params->gap_extend_b;
    double* F = ws.lin_fwd.data();
    double* B = ws.lin_bwd.data();

    // forward
    fill_padded(R, F, kNegInf);
    // The global borders are single gap runs. For example, with eb = 0.5, cell (3, 0) gets -(3 *
    // 0.5) = -1.5. Column 0 stops at R.col0_last_row and row 0 stops at R.hi(0), so these writes
    // stay inside the band.
    if (!local) {
        F[0] = 0.0;
        const int32_t K = R.col0_last_row();
        for (int32_t i = 1; i <= K; ++i) F[i * st] = -(static_cast<double>(i) * eb);
        const int32_t h0 = R.hi(0);
        for (int32_t j = 1; j <= h0; ++j) F[j] = -(static_cast<double>(j) * ea);
    } else {
        // In local mode every border cell holds log 1 = 0, because a path may start at any of
        // them.
        for (int32_t i = 0; i <= m; ++i) F[i * st] = 0.0;
        for (int32_t j = 0; j <= n; ++j) F[j] = 0.0;
    }
    for (int32_t i = 1; i <= m; ++i) {
        const double* Srow = S + static_cast<int64_t>(al.seq_a[i - 1]) * N;
        const double* Fp = F + (i - 1) * st;
        double* Fc = F + i * st;
        const int32_t hi = R.hi(i);
        // Fc[j - 1] is read in the same sweep, so the columns must run left to right.
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            double v = log_add(log_add(Fp[j - 1] + Srow[al.seq_b[j - 1]], Fp[j] - eb), Fc[j - 1] - ea);
            // Adding log 1 counts the path that starts afresh at this cell. For example, v = ln 2
            // becomes ln 3.
            if (local) v = log_add(v, 0.0);
            Fc[j] = v;
        }
    }
    if (!local) {
        al.log_z = F[m * st + n];
    } else {
        double acc = kNegInf;
        // A local path may end at any cell, so log Z is the log-sum of F over every band cell, row
        // 0 and column 0 included.
        for (int32_t i = 0; i <= m; ++i) {
            const double* Fr = F + i * st;
            const int32_t hi = R.hi(i);
            for (int32_t j = R.lo0(i); j <= hi; ++j) acc = log_add(Fr[j], acc);
        }
        al.log_z = acc;
    }

    // backward (a local path never steps down column 0 nor right along row 0; the
    // counts never read the row-0 cells this leaves out)
    fill_padded(R, B, local ? 0.0 : kNegInf);
    if (!local) B[m * st + n] = 0.0;
    // Each cell pushes its B value, plus the step's weight, into its predecessors. Rows run from m
    // down to 0 and columns from right to left, so each cell's successors have already pushed into
    // it before it is read.
    for (int32_t i = m; i >= 0; --i) {
        double* Bc = B + i * st;
        double* Bp = i >= 1 ? B + (i - 1) * st : nullptr;
        const double* Srow = i >= 1 ? S + static_cast<int64_t>(al.seq_a[i - 1]) * N : nullptr;
        const int32_t lo = R.lo0(i);
        for (int32_t j = R.hi(i); j >= lo; --j) {
            const double b = Bc[j];
            // A cell that no path leaves from adds nothing to its predecessors.
            if (b == kNegInf) continue;
            if (i >= 1) {
                if (j >= 1) Bp[j - 1] = log_add(b + Srow[al.seq_b[j - 1]], Bp[j - 1]);
                if (!local || j >= 1) Bp[j] = log_add(b - eb, Bp[j]);
            }
            if (j >= 1 && (!local || i >= 1)) Bc[j - 1] = log_add(b - ea, Bc[j - 1]);
        }
    }
}

// Affine-gap pass with three states. M follows a diagonal step from any state and adds S. X comes
// from the cell above, where M and Y pay open plus extend and X pays extend only. Y comes from the
// cell to the left with the same rule. Local mode restarts paths in M only.
template <typename A, typename T>
void log_pass_affine(A& al, DpWorkspace<T>& ws) {
    constexpr bool local = A::kMode == kLocal;
    const SoftRows<A> R(al);
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int32_t N = al.alphabet_size;
    const int64_t st = al.row_stride;
    const double* S = al.matrix_f64;
    const double oa = al.params->gap_open_a;
    const double ea = al.params->gap_extend_a;
    const double ob = al.params->gap_open_b;
    const double eb = al.params->gap_extend_b;
    double* FM = ws.fm.data();
    double* FX = ws.fx.data();
    double* FY = ws.fy.data();
    double* BM = ws.bm.data();
    double* BX = ws.bx.data();
    double* BY = ws.by.data();

    // forward
    fill_padded(R, FM, kNegInf);
    fill_padded(R, FX, kNegInf);
    fill_padded(R, FY, kNegInf);
    if (!local) {
        FM[0] = 0.0;
        const int32_t K = R.col0_last_row();
        // Border example: with eb = 1 and ob = 3, cell (2, 0) in X gets -(2 * 1 + 3) = -5, one
        // open followed by two extends.
        for (int32_t i = 1; i <= K; ++i) FX[i * st] = -(static_cast<double>(i) * eb + ob);
        const int32_t h0 = R.hi(0);
        for (int32_t j = 1; j <= h0; ++j) FY[j] = -(static_cast<double>(j) * ea + oa);
    } else {
        // Only M is a local start state, so X and Y keep their -inf borders.
        for (int32_t i = 0; i <= m; ++i) FM[i * st] = 0.0;
        for (int32_t j = 0; j <= n; ++j) FM[j] = 0.0;
    }
    for (int32_t i = 1; i <= m; ++i) {
        const double* Srow = S + static_cast<int64_t>(al.seq_a[i - 1]) * N;
        const int64_t op = (i - 1) * st;
        const int64_t oc = i * st;
        const double* Mp = FM + op;
        const double* Xp = FX + op;
        const double* Yp = FY + op;
        double* Mc = FM + oc;
        double* Xc = FX + oc;
        double* Yc = FY + oc;
        const int32_t hi = R.hi(i);
        for (int32_t j = R.lo1(i); j <= hi; ++j) {
            const double D = log_add(log_add(Mp[j - 1], Xp[j - 1]), Yp[j - 1]);
            double mv = D + Srow[al.seq_b[j - 1]];
            if (local) mv = log_add(mv, 0.0);
            Mc[j] = mv;
            Xc[j] = log_add(log_add((Mp[j] - ob) - eb, Xp[j] - eb), (Yp[j] - ob) - eb);
            // Yc reads Mc[j - 1] and Xc[j - 1] of this row, so M and X must be written before Y at
            // each column.
            Yc[j] = log_add(log_add((Mc[j - 1] - oa) - ea, (Xc[j - 1] - oa) - ea), Yc[j - 1] - ea);
        }
    }
    if (!local) {
        const int64_t o = m * st + n;
        // Global log Z is the log-sum of the three states at the end cell (m, n).
        al.log_z = log_add(log_add(FM[o], FX[o]), FY[o]);
    } else {
        double acc = kNegInf;
        for (int32_t i = 0; i <= m; ++i) {
            const int64_t o = i * st;
            const int32_t hi = R.hi(i);
            for (int32_t j = R.lo0(i); j <= hi; ++j)
                acc = log_add(log_add(log_add(FM[o + j], FX[o + j]), FY[o + j]), acc);
        }
        al.log_z = acc;
    }

    // backward (a local path never steps down column 0 nor right along row 0; the
    // counts never read the row-0 cells this leaves out)
    const double end = local ? 0.0 : kNegInf;
    fill_padded(R, BM, end);
    fill_padded(R, BX, end);
    fill_padded(R, BY, end);
    if (!local) {
        const int64_t o = m * st + n;
        // In global mode a path may end at (m, n) in any state.
        BM[o] = BX[o] = BY[o] = 0.0;
    }
    for (int32_t i = m; i >= 0; --i) {
        const int64_t oc = i * st;
        const int64_t op = (i - 1) * st;
        const double* Srow = i >= 1 ? S + static_cast<int64_t>(al.seq_a[i - 1]) * N : nullptr;
        const int32_t lo = R.lo0(i);
        for (int32_t j = R.hi(i); j >= lo; --j) {
            const double bm = BM[oc + j];
            const double bx = BX[oc + j];
            const double by = BY[oc + j];
            // M at (i, j) may follow any state at (i - 1, j - 1), so the same weight bm + S is
            // pushed into all three of them.
            if (i >= 1 && j >= 1 && bm != kNegInf) {
                const double v = bm + Srow[al.seq_b[j - 1]];
                const int64_t t = op + j - 1;
                BM[t] = log_add(v, BM[t]);
                BX[t] = log_add(v, BX[t]);
                BY[t] = log_add(v, BY[t]);
            }
            // X at (i, j) came from (i - 1, j). M and Y there opened the gap, while X extended it.
            if (i >= 1 && (!local || j >= 1) && bx != kNegInf) {
                const double o = (bx - ob) - eb;
                const int64_t t = op + j;
                BM[t] = log_add(o, BM[t]);
                BX[t] = log_add(bx - eb, BX[t]);
                BY[t] = log_add(o, BY[t]);
            }
            // Y at (i, j) came from (i, j - 1), with the open cost going to M and X and the extend
            // cost to Y.
            if (j >= 1 && (!local || i >= 1) && by != kNegInf) {
                const double o = (by - oa) - ea;
                const int64_t t = oc + j - 1;
                BM[t] = log_add(o, BM[t]);
                BX[t] = log_add(o, BX[t]);
                BY[t] = log_add(by - ea, BY[t]);
            }
        }
    }
}

}  // namespace

// The gap model is chosen at compile time. The full-table and banded aligners share these
// templates, and SoftRows supplies each row's column limits.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::forward_back_log_(DpWorkspace<T>& ws) {
    if constexpr (Gap == kLinear)
        log_pass_linear(*this, ws);
    else
        log_pass_affine(*this, ws);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::forward_back_log_(DpWorkspace<T>& ws) {
    if constexpr (Gap == kLinear)
        log_pass_linear(*this, ws);
    else
        log_pass_affine(*this, ws);
}

// Explicitly instantiates both aligners' pass for every type, gap and mode triple that
// VARKEL_ALIGNER_INSTANCES lists, so that callers in other files can link to these definitions.
#define VARKEL_INSTANTIATE_LOG_PASS(T, G, M)                                       \
    template void PairAligner<T, G, M>::forward_back_log_(DpWorkspace<T>&);        \
    template void BandedPairAligner<T, G, M>::forward_back_log_(DpWorkspace<T>&);
VARKEL_ALIGNER_INSTANCES(VARKEL_INSTANTIATE_LOG_PASS)
#undef VARKEL_INSTANTIATE_LOG_PASS

}  // namespace varkel
