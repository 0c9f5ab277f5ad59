#pragma once
// Banded Viterbi fills of a BandedPairAligner: full-size score tables in the
// plain layout of which only the band around the guide, its padding and the
// borders are written. Each fill goes down the rows once: a row's padding,
// then its border cells, then its band, so that a row's cells are written and
// read while they are in cache. (The band of row i reads rows i - 1 and i
// only, so this writes the same tables as padding every row first.)
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kernels/isa_level.hpp"
#include "kernels/kernel_table.hpp"
#include "recurrence/dp_common.hpp"

namespace varkel {

namespace dp {

// The linear banded fill (part of the linear driver).
template <typename T, int Mode>
void banded_fill_linear(BandedPairAligner<T, kLinear, Mode>& al, DpWorkspace<T>& ws) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int64_t w = al.row_stride;
    const int32_t b = al.band;
    const GapCosts<T> g(*al.params);
    const uint8_t* sb = al.seq_b;
    T* V = ws.v.data();
    int32_t plo, phi;
    al.band_pad_range(0, plo, phi);
    al.pad_row(V, 0, plo, phi, neg_inf<T>());
    if constexpr (Mode == kGlobal) {
        V[0] = T(0);
        const int32_t h0 = al.band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) V[j] = linear_border<T>(j, g.ea);
    } else {
        for (int32_t j = 0; j <= n; ++j) V[j] = T(0);
    }
    LocalBest<T> best;
    for (int32_t i = 1; i <= m; ++i) {
        al.band_pad_range(i, plo, phi);
        al.pad_row(V, i, plo, phi, neg_inf<T>());
        if constexpr (Mode == kGlobal) {
            if (al.guide[i] <= b) V[i * w] = linear_border<T>(i, g.eb);
        } else {
            V[i * w] = T(0);
        }
        const T* srow = subst_row(al, i);
        T* row = V + i * w;
        const T* prev = row - w;
        const int32_t lo = al.band_lo(i);
        const int32_t hi = al.band_hi(i);
        for (int32_t j = lo; j <= hi; ++j) {
            const T t = clamp_local<Mode>(linear_cell(srow[sb[j - 1]], prev[j - 1], prev[j], row[j - 1], g));
            if constexpr (Mode == kLocal) best.offer(t, i, j);
            row[j] = t;
        }
    }
    // (m, n) may lie outside a local band: read it only in global mode.
    set_linear_end<Mode>(al, Mode == kGlobal ? al.cell_at(V, m, n) : T(0), best);
}

}  // namespace dp

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::fill_scores_(DpWorkspace<T>& ws)
    requires(Gap == kAffine)
{
    using namespace dp;
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const int64_t w = this->row_stride;
    const int32_t b = this->band;
    const GapCosts<T> g(*this->params);
    const uint8_t* sb = this->seq_b;
    T* VM = ws.vm.data();
    T* VX = ws.vx.data();
    T* VY = ws.vy.data();
    pad_rows3_(VM, VX, VY, 0);
    if constexpr (Mode == kGlobal) {
        VM[0] = T(0);
        const int32_t h0 = band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) VY[j] = affine_border<T>(j, g.ea, g.oa);
    } else {
        for (int32_t j = 0; j <= n; ++j) VM[j] = T(0);
    }
    const AffineRows<T> V{VM, VX, VY};
    LocalBest<T> best;
    for (int32_t i = 1; i <= m; ++i) {
        pad_rows3_(VM, VX, VY, i);
        if constexpr (Mode == kGlobal) {
            if (this->guide[i] <= b) VX[i * w] = affine_border<T>(i, g.eb, g.ob);
        } else {
            VM[i * w] = T(0);
        }
        const T* srow = subst_row(*this, i);
        const AffineRows<T> cur = V.offset(i * w);
        const AffineRows<T> prev = V.offset((i - 1) * w);
        const int32_t lo = band_lo(i);
        const int32_t hi = band_hi(i);
        for (int32_t j = lo; j <= hi; ++j) {
            AffineCell<T> c = affine_cell(srow[sb[j - 1]], prev[j - 1], prev[j], cur[j - 1], g);
            c.m = clamp_local<Mode>(c.m);
            cur.set(j, c);
            if constexpr (Mode == kLocal) best.offer(c, i, j);
        }
    }
    // Global mode ends in the first state to hold the end cell's largest value
    // by argmax3 (a NaN in M does not win here, unlike in the full fills).
    if constexpr (Mode == kGlobal) {
        int32_t st;
        this->viterbi_score = static_cast<double>(picked3(V[this->cell_index(m, n)], st));
        this->end_i = m;
        this->end_j = n;
        this->end_state = st;
    } else {
        best.store_end(*this);
    }
}

// The row-wise banded fill (double affine): the tables, borders and padding of
// fill_scores_, each row's band computed by one row-kernel call.
template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::fill_scores_rowwise_(DpWorkspace<T>& ws, RowKernelFn row_fill,
                                                           uint32_t strip_width)
    requires(Gap == kAffine && std::is_same_v<T, double>)
{
    using namespace dp;
    const int32_t m = this->rows;
    const int32_t n = this->cols;
    const int64_t w = this->row_stride;
    const int32_t b = this->band;
    const AlignParams& p = *this->params;
    const int32_t N = this->alphabet_size;
    double* VM = ws.vm.data();
    double* VX = ws.vx.data();
    double* VY = ws.vy.data();
    pad_rows3_(VM, VX, VY, 0);
    if constexpr (Mode == kGlobal) {
        VM[0] = 0.0;
        const int32_t h0 = band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) VY[j] = affine_border<double>(j, p.gap_extend_a, p.gap_open_a);
    } else {
        for (int32_t j = 0; j <= n; ++j) VM[j] = 0.0;
    }
    this->end_i = 0;
    this->end_j = 0;
    this->end_state = kMoveM;
    double best = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
        pad_rows3_(VM, VX, VY, i);
        if constexpr (Mode == kGlobal) {
            if (this->guide[i] <= b) VX[i * w] = affine_border<double>(i, p.gap_extend_b, p.gap_open_b);
        } else {
            VM[i * w] = 0.0;
        }
        const int32_t lo = band_lo(i);
        const int32_t hi = band_hi(i);
        if (lo > hi) continue;
        grow_to(ws.band_subst_row, static_cast<size_t>(n) + 1);
        double* srow = ws.band_subst_row.data();
        const double* mrow = this->matrix_f64 + static_cast<int64_t>(this->seq_a[i - 1]) * N;
        for (int32_t j = lo; j <= hi; ++j) srow[j] = mrow[this->seq_b[j - 1]];
        double* rm = VM + i * w;
        double* rx = VX + i * w;
        double* ry = VY + i * w;
        const double row_best = row_fill(rm, rx, ry, rm - w, rx - w, ry - w, srow, lo, p.gap_open_a,
                                         p.gap_extend_a, p.gap_open_b, p.gap_extend_b, hi, strip_width);
        if constexpr (Mode == kLocal) offer_kernel_row(*this, best, row_best, i, rm, rx, ry, lo, hi);
    }
    if constexpr (Mode == kGlobal) {
        // As fill_scores_: the first state by argmax3 holds the end cell's value.
        int32_t st;
        this->viterbi_score = picked3(AffineCell<double>{VM[this->cell_index(m, n)], VX[this->cell_index(m, n)],
                                                         VY[this->cell_index(m, n)]},
                                      st);
        this->end_i = m;
        this->end_j = n;
        this->end_state = st;
    } else {
        this->viterbi_score = best;
    }
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::compute_viterbi(DpWorkspace<T>& ws) {
    using namespace dp;
    require_problem_set(this->problem_set);
    const size_t cells = static_cast<size_t>(this->cell_count);
    grow_score_tables<Gap>(ws, cells);
    reset_fill_layout(*this);
    if (this->traceback == kTbHirschberg || this->traceback == kTbHirschbergPmax)
        throw std::logic_error(
            "varkel: traceback=\"hirschberg\" is implemented for full DP only; a guide band already bounds memory, "
            "which is the only thing Hirschberg buys");
    // The row kernels of the level, looked up once (double affine only).
    RowKernelFn row_fill = nullptr;
    uint32_t strip_width = 0;
    if constexpr (Gap == kAffine && std::is_same_v<T, double>) {
        const KernelTable* kt = kernel_table_for(resolve_isa_level(this->isa_level));
        row_fill = row_kernel_of(kt, Mode == kGlobal);
        if (row_fill != nullptr) strip_width = kt->rowwise_strip_width;
    }
    const auto clear_tables = [&] {
        const T ninf = -std::numeric_limits<T>::infinity();
        if constexpr (Gap == kLinear) {
            std::fill(ws.v.begin(), ws.v.begin() + static_cast<std::ptrdiff_t>(cells), ninf);
        } else {
            std::fill(ws.vm.begin(), ws.vm.begin() + static_cast<std::ptrdiff_t>(cells), ninf);
            std::fill(ws.vx.begin(), ws.vx.begin() + static_cast<std::ptrdiff_t>(cells), ninf);
            std::fill(ws.vy.begin(), ws.vy.begin() + static_cast<std::ptrdiff_t>(cells), ninf);
        }
    };
    const auto fill = [&] {
        if constexpr (Gap == kLinear) {
            banded_fill_linear(*this, ws);
        } else {
            // Double problems take the row-wise fill wherever the level has the
            // row kernels: the same tables bit for bit.
            if constexpr (std::is_same_v<T, double>) {
                if (row_fill != nullptr) {
                    fill_scores_rowwise_(ws, row_fill, strip_width);
                    return;
                }
            }
            fill_scores_(ws);
        }
    };
    // With a non-finite cost the path walks can leave the band (every comparison
    // fails on NaN); clear the whole tables then, so they read -infinity rather
    // than whatever an earlier pair left there.
    const bool cleared = !params_all_finite<T>(*this->params);
    if (cleared) clear_tables();
    fill();
    // Finite costs can still overflow in T. A walk from a finite score only
    // steps to finite cells, which are band or border cells; from an infinite
    // or NaN score it can reach cells this fill never wrote, so fill once more
    // over cleared tables.
    if (!cleared && !std::isfinite(this->viterbi_score)) {
        clear_tables();
        fill();
    }
    this->soft_valid = 0;
    this->viterbi_valid = 1;
}

}  // namespace varkel
