/*
 * Fills the Viterbi score tables of a full, unbanded pair aligner over the whole (rows+1) by
 * (cols+1) grid. fill_scores_ writes complete row-major score tables with row_stride entries per
 * row. fill_pointers_ keeps only two rolling score rows and stores one move byte per cell and
 * state for the later walk. fill_scores_rowwise_ hands each double affine row to a row kernel over
 * a substitution profile, and score_only_scalar_ keeps rolling rows and returns the score alone.
 * Every fill seeds row 0 and column 0 with global gap borders or local zeros, then sweeps rows
 * downward and columns rightward, because cell (i, j) reads (i-1, j-1), (i-1, j) and (i, j-1).
 */
#pragma once
// Full-table Viterbi fills of a PairAligner: the scalar score-table and
// pointers fills, the row-wise fill over a row kernel and the score-only fill
// over rolling rows. The driver that chooses among them and the kernels is in
// dp/viterbi_driver.hpp.
#include <algorithm>
#include <utility>

#include "recurrence/dp_common.hpp"

namespace varkel {

namespace dp {

// A linear table or pointers pair keeps its score table while it fits in this.
constexpr uint64_t kLinearTableBytes = 2097152;

// Example with T = double: 262144 cells take 2097152 bytes and fit, but one more cell does not. A
// negative count cast to uint64_t becomes huge and never fits.
template <typename T>
inline bool linear_table_fits(int64_t cells) {
    return static_cast<uint64_t>(cells) * sizeof(T) <= kLinearTableBytes;
}

// The two generations of rolling affine rows (M, X, Y) of a full fill, grown to
// len entries each.
template <typename T>
void rolling_affine_rows(DpWorkspace<T>& ws, size_t len, AffineRows<T>& cur, AffineRows<T>& prev) {
    // All six buffers, two generations of M, X and Y, are grown before any data pointer is read,
    // so the pointers below refer to the grown storage.
    grow_to(ws.roll_m, len);
    grow_to(ws.roll_x, len);
    grow_to(ws.roll_y, len);
    grow_to(ws.roll_pm, len);
    grow_to(ws.roll_px, len);
    grow_to(ws.roll_py, len);
    // cur uses the roll_* buffers and prev the roll_p* buffers. Callers swap the two after each
    // row, so the roles alternate.
    cur = {ws.roll_m.data(), ws.roll_x.data(), ws.roll_y.data()};
    prev = {ws.roll_pm.data(), ws.roll_px.data(), ws.roll_py.data()};
}

}  // namespace dp

// ---------------------------------------------------------------------------
// Score-table fill: linear V, or affine VM, VX, VY, plain row-major layout.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::fill_scores_(DpWorkspace<T>& ws) {
    using namespace dp;
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const int64_t w = this->row_stride;
    const GapCosts<T> g(*this->params);
    const uint8_t* sb = this->seq_b;

    if constexpr (Gap == kLinear) {
        T* V = ws.v.data();
        // Column 0 of rows 1..m holds the global b-side border -(i * eb), or 0 in local mode. For
        // example, eb = 2 gives -2, -4, -6 down the column.
        for (int32_t i = 1; i <= m; ++i) V[i * w] = Mode == kGlobal ? linear_border<T>(i, g.eb) : T(0);
        V[0] = T(0);
        // Row 0 uses the a-side extend cost ea, while column 0 above uses eb.
        for (int32_t j = 1; j <= n; ++j) V[j] = Mode == kGlobal ? linear_border<T>(j, g.ea) : T(0);
        LocalBest<T> best;
        // Rows go top to bottom because each cell reads prev[j-1] and prev[j] from the row above
        // and row[j-1] to its left, and all three are already written.
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            T* row = V + i * w;
            const T* prev = row - w;
            for (int32_t j = 1; j <= n; ++j) {
                // The value stored and offered to best is the one after clamp_local, so the local
                // end agrees with the table.
                const T t = clamp_local<Mode>(linear_cell(srow[sb[j - 1]], prev[j - 1], prev[j], row[j - 1], g));
                if constexpr (Mode == kLocal) best.offer(t, i, j);
                row[j] = t;
            }
        }
        // set_linear_end receives both the corner cell and the local best and picks between them
        // by Mode.
        set_linear_end<Mode>(*this, this->cell_at(V, m, n), best);
    } else {
        const size_t cells = static_cast<size_t>(this->cell_count);
        T* VM = ws.vm.data();
        T* VX = ws.vx.data();
        T* VY = ws.vy.data();
        // Unlike the linear table, the whole affine tables start at -infinity. affine_cell reads X
        // and Y at border cells that the seeding below leaves alone, such as VX along row 0, and
        // those cells must read as impossible.
        std::fill(VM, VM + cells, neg_inf<T>());
        std::fill(VX, VX + cells, neg_inf<T>());
        std::fill(VY, VY + cells, neg_inf<T>());
        if constexpr (Mode == kGlobal) {
            // Only M holds 0 at the origin. A column-0 run lives in X and a row-0 run in Y, each
            // -(k * extend + open). For example, open 10 and extend 1 give -11, -12, -13.
            VM[0] = T(0);
            for (int32_t i = 1; i <= m; ++i) VX[i * w] = affine_border<T>(i, g.eb, g.ob);
            for (int32_t j = 1; j <= n; ++j) VY[j] = affine_border<T>(j, g.ea, g.oa);
        } else {
            // Local mode puts M at 0 along both borders and leaves X and Y at -infinity there.
            for (int32_t i = 0; i <= m; ++i) VM[i * w] = T(0);
            for (int32_t j = 0; j <= n; ++j) VM[j] = T(0);
        }
        const AffineRows<T> V{VM, VX, VY};
        LocalBest<T> best;
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            const AffineRows<T> cur = V.offset(i * w);
            const AffineRows<T> prev = V.offset((i - 1) * w);
            for (int32_t j = 1; j <= n; ++j) {
                AffineCell<T> c = affine_cell(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g);
                // Only c.m goes through clamp_local; X and Y are stored as computed.
                c.m = clamp_local<Mode>(c.m);
                cur.set(j, c);
                if constexpr (Mode == kLocal) best.offer(c, i, j);
            }
        }
        if constexpr (Mode == kGlobal)
            set_global_affine_end(*this, V[this->cell_index(m, n)]);
        else
            best.store_end(*this);
    }
}

// ---------------------------------------------------------------------------
// Pointers fill: one MoveCode byte per cell (and state), scores over rolling rows.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::fill_pointers_(DpWorkspace<T>& ws) {
    using namespace dp;
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const int64_t w = this->row_stride;
    const size_t cells = static_cast<size_t>(this->cell_count);
    const size_t row_len = static_cast<size_t>(n) + 1;
    const GapCosts<T> g(*this->params);
    const uint8_t* sb = this->seq_b;

    if constexpr (Gap == kLinear) {
        // Only the move bytes are kept per cell. Scores need just the current and previous rows,
        // since a cell reads nothing older.
        grow_tables(cells, ws.ptr_m);
        grow_to(ws.roll_m, row_len);
        grow_to(ws.roll_pm, row_len);
        uint8_t* P = ws.ptr_m.data();
        T* cur = ws.roll_m.data();
        T* prev = ws.roll_pm.data();
        if constexpr (Mode == kGlobal) {
            prev[0] = T(0);
            // The origin is a stop. In global mode each later row-0 cell holds kMoveY, so a walk
            // reaching row 0 follows it back to (0, 0).
            P[0] = kMoveStop;
            for (int32_t j = 1; j <= n; ++j) {
                prev[j] = linear_border<T>(j, g.ea);
                P[j] = kMoveY;
            }
        } else {
            for (int32_t j = 0; j <= n; ++j) {
                prev[j] = T(0);
                // In local mode every row-0 cell is a stop, so a local walk ends on reaching the
                // border.
                P[j] = kMoveStop;
            }
        }
        LocalBest<T> best;
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            uint8_t* prow = P + i * w;
            if constexpr (Mode == kGlobal) {
                cur[0] = linear_border<T>(i, g.eb);
                // Global column-0 cells hold kMoveX, mirroring kMoveY along row 0.
                prow[0] = kMoveX;
            } else {
                cur[0] = T(0);
                prow[0] = kMoveStop;
            }
            for (int32_t j = 1; j <= n; ++j) {
                uint8_t dir;
                T t = linear_cell_dir(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g, dir);
                if constexpr (Mode == kLocal) {
                    t = clamp_local<Mode>(t);
                    // A local cell at or below zero after clamping becomes a stop, so the walk
                    // ends where the score restarts. The test runs after clamp_local, so it sees
                    // the stored value.
                    if (t <= T(0)) dir = kMoveStop;
                    best.offer(t, i, j);
                }
                cur[j] = t;
                prow[j] = dir;
            }
            std::swap(cur, prev);
        }
        // After the last swap prev holds row m. With m = 0 no row runs and prev is still row 0, so
        // the corner is the row-0 border at n.
        set_linear_end<Mode>(*this, prev[n], best);
    } else {
        grow_tables(cells, ws.ptr_m, ws.ptr_x, ws.ptr_y);
        AffineRows<T> cur, prev;
        rolling_affine_rows(ws, row_len, cur, prev);
        uint8_t* PM = ws.ptr_m.data();
        uint8_t* PX = ws.ptr_x.data();
        uint8_t* PY = ws.ptr_y.data();
        for (int32_t j = 0; j <= n; ++j) {
            prev.set(j, affine_row0<Mode>(j, g));
            PM[j] = kMoveStop;
            PX[j] = kMoveM;
            // PY points to M at j = 1, opening the run from the origin, and to Y beyond. A row-0
            // run of three steps therefore walks Y, Y, then M.
            PY[j] = j < 2 ? kMoveM : kMoveY;
        }
        LocalBest<T> best;
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            uint8_t* rpm = PM + i * w;
            uint8_t* rpx = PX + i * w;
            uint8_t* rpy = PY + i * w;
            cur.set(0, affine_col0<Mode>(i, g));
            rpm[0] = kMoveStop;
            // Column 0 mirrors row 0: PX at i = 1 opens from M, and deeper rows extend X.
            rpx[0] = i == 1 ? kMoveM : kMoveX;
            rpy[0] = kMoveM;
            for (int32_t j = 1; j <= n; ++j) {
                AffineCell<uint8_t> dir;
                AffineCell<T> c = affine_cell_dirs(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g, dir);
                if constexpr (Mode == kLocal) {
                    c.m = clamp_local<Mode>(c.m);
                    // As in the linear fill, a local M cell at or below zero becomes a stop, while
                    // the X and Y pointers are kept.
                    if (c.m <= T(0)) dir.m = kMoveStop;
                }
                cur.set(j, c);
                rpm[j] = dir.m;
                rpx[j] = dir.x;
                rpy[j] = dir.y;
                if constexpr (Mode == kLocal) best.offer(c, i, j);
            }
            std::swap(cur, prev);
        }
        if constexpr (Mode == kGlobal)
            set_global_affine_end(*this, prev[n]);
        else
            best.store_end(*this);
    }
    // pointers_kept is set only after every row has been written.
    this->pointers_kept = 1;
}

// ---------------------------------------------------------------------------
// Row-wise fill (double affine): one row-kernel call per DP row.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::fill_scores_rowwise_(DpWorkspace<T>& ws, RowKernelFn row_fill, uint32_t strip_width)
    requires(Gap == kAffine && std::is_same_v<T, double>)
{
    using namespace dp;
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const int64_t w = this->row_stride;
    const AlignParams& p = *this->params;
    double* VM = ws.vm.data();
    double* VX = ws.vx.data();
    double* VY = ws.vy.data();
    // Only row 0 and column 0 are set to -infinity here. The interior cells are left to the
    // kernel, which is given columns 1..n of each row.
    for (double* t : {VM, VX, VY}) {
        for (int32_t j = 0; j <= n; ++j) t[j] = neg_inf<double>();
        for (int32_t i = 1; i <= m; ++i) t[i * w] = neg_inf<double>();
    }
    if constexpr (Mode == kGlobal) {
        VM[0] = 0.0;
        for (int32_t i = 1; i <= m; ++i) VX[i * w] = affine_border<double>(i, p.gap_extend_b, p.gap_open_b);
        for (int32_t j = 1; j <= n; ++j) VY[j] = affine_border<double>(j, p.gap_extend_a, p.gap_open_a);
    } else {
        for (int32_t i = 0; i <= m; ++i) VM[i * w] = 0.0;
        for (int32_t j = 0; j <= n; ++j) VM[j] = 0.0;
    }
    const int32_t N = this->alphabet_size;
    // The profile holds one row per letter x, with stride w. Entry j is the score of x against B's
    // letter j, so each DP row passes a ready substitution row instead of looking up B letter by
    // letter.
    grow_to(ws.rowwise_profile, static_cast<size_t>(N) * static_cast<size_t>(w));
    double* prof = ws.rowwise_profile.data();
    for (int32_t x = 0; x < N; ++x) {
        double* row = prof + static_cast<int64_t>(x) * w;
        const double* mrow = this->matrix_f64 + static_cast<int64_t>(x) * N;
        // Column 0 has no B letter; the kernel starts at column 1.
        row[0] = 0.0;
        for (int32_t j = 1; j <= n; ++j) row[j] = mrow[this->seq_b[j - 1]];
    }
    // The end starts at the origin in M with best 0. Local mode keeps this end when no kernel row
    // improves on it.
    this->end_i = 0;
    this->end_j = 0;
    this->end_state = kMoveM;
    double best = 0.0;
    // With n = 0 there are no columns to pass, so no kernel is called and the global end reads the
    // column-0 border cell (m, 0).
    if (n >= 1) {
        for (int32_t i = 1; i <= m; ++i) {
            double* rm = VM + i * w;
            double* rx = VX + i * w;
            double* ry = VY + i * w;
            const double* srow = prof + static_cast<int64_t>(this->seq_a[i - 1]) * w;
            // The kernel gets row i's three table rows, the three rows one stride above, the
            // profile row of A's letter i, the column range 1..n and the four gap costs as
            // doubles. It returns a best value for the row.
            const double row_best = row_fill(rm, rx, ry, rm - w, rx - w, ry - w, srow, 1, p.gap_open_a,
                                             p.gap_extend_a, p.gap_open_b, p.gap_extend_b, n, strip_width);
            if constexpr (Mode == kLocal) offer_kernel_row(*this, best, row_best, i, rm, rx, ry, 1, n);
        }
    }
    if constexpr (Mode == kGlobal) {
        const int64_t e = this->cell_index(m, n);
        set_global_affine_end<double>(*this, {VM[e], VX[e], VY[e]});
    } else {
        this->viterbi_score = best;
    }
}

// ---------------------------------------------------------------------------
// Score only over rolling rows: no traceback storage.
template <typename T, int Gap, int Mode>
double PairAligner<T, Gap, Mode>::score_only_scalar_(DpWorkspace<T>& ws) const {
    using namespace dp;
    const GapCosts<T> g(*this->params);
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const size_t row_len = static_cast<size_t>(n) + 1;
    const uint8_t* sb = this->seq_b;
    if constexpr (Gap == kLinear) {
        grow_to(ws.roll_m, row_len);
        grow_to(ws.roll_pm, row_len);
        T* cur = ws.roll_m.data();
        T* prev = ws.roll_pm.data();
        // Row 0 is seeded in one pass: the global border for j > 0, and zero at the origin and
        // everywhere in local mode.
        for (int32_t j = 0; j <= n; ++j) prev[j] = Mode == kGlobal && j > 0 ? linear_border<T>(j, g.ea) : T(0);
        double best = 0.0;
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            cur[0] = Mode == kGlobal ? linear_border<T>(i, g.eb) : T(0);
            for (int32_t j = 1; j <= n; ++j) {
                const T t = clamp_local<Mode>(linear_cell(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g));
                if constexpr (Mode == kLocal) {
                    // The local best starts at 0 and is kept in double. No position is tracked,
                    // since only the score is returned.
                    if (static_cast<double>(t) > best) best = static_cast<double>(t);
                }
                cur[j] = t;
            }
            std::swap(cur, prev);
        }
        // prev holds row m after the last swap. For m = 0 that is row 0, giving the border -(n *
        // ea).
        if constexpr (Mode == kGlobal) return static_cast<double>(prev[n]);
        return best;
    } else {
        AffineRows<T> cur, prev;
        rolling_affine_rows(ws, row_len, cur, prev);
        for (int32_t j = 0; j <= n; ++j) prev.set(j, affine_row0<Mode>(j, g));
        T best = T(0);
        for (int32_t i = 1; i <= m; ++i) {
            const T* srow = subst_row(*this, i);
            cur.set(0, affine_col0<Mode>(i, g));
            for (int32_t j = 1; j <= n; ++j) {
                AffineCell<T> c = affine_cell(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g);
                c.m = clamp_local<Mode>(c.m);
                cur.set(j, c);
                if constexpr (Mode == kLocal) {
                    // The local best here is the largest state of any cell, and no end position is
                    // kept.
                    const T v = max3(c);
                    if (v > best) best = v;
                }
            }
            std::swap(cur, prev);
        }
        // The global score is the largest of the three states at (m, n).
        if constexpr (Mode == kGlobal) return static_cast<double>(max3(prev[n]));
        return static_cast<double>(best);
    }
}

}  // namespace varkel
