#pragma once
// Banded Viterbi fills of a BandedPairAligner: full-size score tables in the
// plain layout of which only the band around the guide, its padding and the
// borders are written, or, for a score alone, two rolling rows per table. Each
// fill goes down the rows once: a row's padding, then its border cells, then
// its band, so that a row's cells are written and read while they are in
// cache. (The band of row i reads rows i - 1 and i only, so this writes the
// same tables as padding every row first.)
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "kernels/isa_level.hpp"
#include "kernels/kernel_table.hpp"
#include "recurrence/dp_common.hpp"

namespace varkel {

namespace dp {

// Where a banded fill keeps its rows: the full-size tables, every row kept for
// the walks that follow, or two rows used in turn for a score alone.
template <typename T>
struct TableRows {
    T* base;
    int64_t stride;
    T* operator()(int32_t i) const { return base + static_cast<int64_t>(i) * stride; }
    // Rows lie a table row apart, each on pages of its own: a row kBandAhead
    // rows on is asked for early, so that it is in cache when its turn comes.
    void ahead(int32_t i, int32_t j) const { __builtin_prefetch((*this)(i) + j, 1); }
};

template <typename T>
struct RollingRows {
    T* even;
    T* odd;
    T* operator()(int32_t i) const { return (i & 1) ? odd : even; }
    void ahead(int32_t, int32_t) const {}
};

constexpr int32_t kBandAhead = 6;

// Row i's padding range of the rows of a fill, negative infinity.
template <typename Al, typename... Rows>
inline void pad_band_row(const Al& al, int32_t i, const Rows&... rows) {
    using T = typename Al::Scalar;
    if (i + kBandAhead <= al.rows) (rows.ahead(i + kBandAhead, al.guide[i + kBandAhead]), ...);
    int32_t lo, hi;
    al.band_pad_range(i, lo, hi);
    const T ninf = neg_inf<T>();
    ((std::fill(rows(i) + lo, rows(i) + hi + 1, ninf)), ...);
}

// The linear banded fill (part of the linear driver).
template <typename T, int Mode, typename Rows>
void banded_fill_linear(BandedPairAligner<T, kLinear, Mode>& al, const Rows& V) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int32_t b = al.band;
    const GapCosts<T> g(*al.params);
    const uint8_t* sb = al.seq_b;
    pad_band_row(al, 0, V);
    if constexpr (Mode == kGlobal) {
        T* row0 = V(0);
        row0[0] = T(0);
        const int32_t h0 = al.band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) row0[j] = linear_border<T>(j, g.ea);
    } else {
        std::fill(V(0), V(0) + n + 1, T(0));
    }
    LocalBest<T> best;
    for (int32_t i = 1; i <= m; ++i) {
        pad_band_row(al, i, V);
        T* row = V(i);
        const T* prev = V(i - 1);
        if constexpr (Mode == kGlobal) {
            if (al.guide[i] <= b) row[0] = linear_border<T>(i, g.eb);
        } else {
            row[0] = T(0);
        }
        const T* srow = subst_row(al, i);
        const int32_t lo = al.band_lo(i);
        const int32_t hi = al.band_hi(i);
        for (int32_t j = lo; j <= hi; ++j) {
            const T t = clamp_local<Mode>(linear_cell(srow[sb[j - 1]], prev[j - 1], prev[j], row[j - 1], g));
            if constexpr (Mode == kLocal) best.offer(t, i, j);
            row[j] = t;
        }
    }
    // (m, n) may lie outside a local band: read it only in global mode.
    set_linear_end<Mode>(al, Mode == kGlobal ? V(m)[n] : T(0), best);
}

// The affine banded fill.
template <typename T, int Mode, typename Rows>
void banded_fill_affine(BandedPairAligner<T, kAffine, Mode>& al, const Rows& VM, const Rows& VX, const Rows& VY) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int32_t b = al.band;
    const GapCosts<T> g(*al.params);
    const uint8_t* sb = al.seq_b;
    pad_band_row(al, 0, VM, VX, VY);
    if constexpr (Mode == kGlobal) {
        VM(0)[0] = T(0);
        const int32_t h0 = al.band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) VY(0)[j] = affine_border<T>(j, g.ea, g.oa);
    } else {
        std::fill(VM(0), VM(0) + n + 1, T(0));
    }
    LocalBest<T> best;
    for (int32_t i = 1; i <= m; ++i) {
        pad_band_row(al, i, VM, VX, VY);
        if constexpr (Mode == kGlobal) {
            if (al.guide[i] <= b) VX(i)[0] = affine_border<T>(i, g.eb, g.ob);
        } else {
            VM(i)[0] = T(0);
        }
        const T* srow = subst_row(al, i);
        const AffineRows<T> cur{VM(i), VX(i), VY(i)};
        const AffineRows<T> prev{VM(i - 1), VX(i - 1), VY(i - 1)};
        const int32_t lo = al.band_lo(i);
        const int32_t hi = al.band_hi(i);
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
        al.viterbi_score = static_cast<double>(picked3(AffineCell<T>{VM(m)[n], VX(m)[n], VY(m)[n]}, st));
        al.end_i = m;
        al.end_j = n;
        al.end_state = st;
    } else {
        best.store_end(al);
    }
}

// The row-wise banded fill (double affine): the rows, borders and padding of
// banded_fill_affine, each row's band computed by one row-kernel call.
template <int Mode, typename Rows>
void banded_fill_rowwise(BandedPairAligner<double, kAffine, Mode>& al, DpWorkspace<double>& ws, const Rows& VM,
                         const Rows& VX, const Rows& VY, RowKernelFn row_fill, uint32_t strip_width) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const int32_t b = al.band;
    const AlignParams& p = *al.params;
    const int32_t N = al.alphabet_size;
    pad_band_row(al, 0, VM, VX, VY);
    if constexpr (Mode == kGlobal) {
        VM(0)[0] = 0.0;
        const int32_t h0 = al.band_hi(0);
        for (int32_t j = 1; j <= h0; ++j) VY(0)[j] = affine_border<double>(j, p.gap_extend_a, p.gap_open_a);
    } else {
        std::fill(VM(0), VM(0) + n + 1, 0.0);
    }
    al.end_i = 0;
    al.end_j = 0;
    al.end_state = kMoveM;
    double best = 0.0;
    for (int32_t i = 1; i <= m; ++i) {
        pad_band_row(al, i, VM, VX, VY);
        if constexpr (Mode == kGlobal) {
            if (al.guide[i] <= b) VX(i)[0] = affine_border<double>(i, p.gap_extend_b, p.gap_open_b);
        } else {
            VM(i)[0] = 0.0;
        }
        const int32_t lo = al.band_lo(i);
        const int32_t hi = al.band_hi(i);
        if (lo > hi) continue;
        grow_to(ws.band_subst_row, static_cast<size_t>(n) + 1);
        double* srow = ws.band_subst_row.data();
        const double* mrow = al.matrix_f64 + static_cast<int64_t>(al.seq_a[i - 1]) * N;
        for (int32_t j = lo; j <= hi; ++j) srow[j] = mrow[al.seq_b[j - 1]];
        double* rm = VM(i);
        double* rx = VX(i);
        double* ry = VY(i);
        const double row_best = row_fill(rm, rx, ry, VM(i - 1), VX(i - 1), VY(i - 1), srow, lo, p.gap_open_a,
                                         p.gap_extend_a, p.gap_open_b, p.gap_extend_b, hi, strip_width);
        if constexpr (Mode == kLocal) offer_kernel_row(al, best, row_best, i, rm, rx, ry, lo, hi);
    }
    if constexpr (Mode == kGlobal) {
        // As banded_fill_affine: the first state by argmax3 holds the end cell's value.
        int32_t st;
        al.viterbi_score = picked3(AffineCell<double>{VM(m)[n], VX(m)[n], VY(m)[n]}, st);
        al.end_i = m;
        al.end_j = n;
        al.end_state = st;
    } else {
        al.viterbi_score = best;
    }
}

// The fill of a banded aligner over the given rows: linear, affine, or the
// row-wise affine fill where the level has its row kernels (double problems:
// the same values bit for bit).
template <typename T, int Gap, int Mode, typename Rows>
void banded_fill(BandedPairAligner<T, Gap, Mode>& al, DpWorkspace<T>& ws, const Rows& r1, const Rows& r2,
                 const Rows& r3, RowKernelFn row_fill, uint32_t strip_width) {
    if constexpr (Gap == kLinear) {
        banded_fill_linear(al, r1);
    } else if constexpr (std::is_same_v<T, double>) {
        if (row_fill != nullptr)
            banded_fill_rowwise(al, ws, r1, r2, r3, row_fill, strip_width);
        else
            banded_fill_affine(al, r1, r2, r3);
    } else {
        banded_fill_affine(al, r1, r2, r3);
    }
}

// The row kernel of the aligner's level (double affine only), and its strip width.
template <typename T, int Gap, int Mode>
RowKernelFn banded_row_kernel(const BandedPairAligner<T, Gap, Mode>& al, uint32_t& strip_width) {
    strip_width = 0;
    if constexpr (Gap == kAffine && std::is_same_v<T, double>) {
        const KernelTable* kt = kernel_table_for(resolve_isa_level(al.isa_level));
        const RowKernelFn row_fill = row_kernel_of(kt, Mode == kGlobal);
        if (row_fill != nullptr) strip_width = kt->rowwise_strip_width;
        return row_fill;
    }
    return nullptr;
}

}  // namespace dp

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::fill_scores_(DpWorkspace<T>& ws)
    requires(Gap == kAffine)
{
    const int64_t w = this->row_stride;
    dp::banded_fill_affine(*this, dp::TableRows<T>{ws.vm.data(), w}, dp::TableRows<T>{ws.vx.data(), w},
                           dp::TableRows<T>{ws.vy.data(), w});
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::fill_scores_rowwise_(DpWorkspace<T>& ws, RowKernelFn row_fill,
                                                           uint32_t strip_width)
    requires(Gap == kAffine && std::is_same_v<T, double>)
{
    const int64_t w = this->row_stride;
    dp::banded_fill_rowwise(*this, ws, dp::TableRows<double>{ws.vm.data(), w}, dp::TableRows<double>{ws.vx.data(), w},
                            dp::TableRows<double>{ws.vy.data(), w}, row_fill, strip_width);
}

// The score alone, over two rolling rows per table: the fill of
// compute_viterbi, which reads no cell it has not written (padding, borders
// and bands), so the score is the same; no tables are kept for a walk.
template <typename T, int Gap, int Mode>
double BandedPairAligner<T, Gap, Mode>::compute_score_only(DpWorkspace<T>& ws) {
    using namespace dp;
    require_problem_set(this->problem_set);
    reset_fill_layout(*this);
    this->viterbi_valid = 0;
    this->soft_valid = 0;
    const size_t len = static_cast<size_t>(this->cols) + 1;
    uint32_t strip_width = 0;
    const RowKernelFn row_fill = banded_row_kernel(*this, strip_width);
    if constexpr (Gap == kLinear) {
        grow_to(ws.roll_m, len);
        grow_to(ws.roll_pm, len);
        const RollingRows<T> v{ws.roll_m.data(), ws.roll_pm.data()};
        banded_fill(*this, ws, v, v, v, row_fill, strip_width);
    } else {
        for (AlignedVector<T>* r : {&ws.roll_m, &ws.roll_x, &ws.roll_y, &ws.roll_pm, &ws.roll_px, &ws.roll_py})
            grow_to(*r, len);
        banded_fill(*this, ws, RollingRows<T>{ws.roll_m.data(), ws.roll_pm.data()},
                    RollingRows<T>{ws.roll_x.data(), ws.roll_px.data()},
                    RollingRows<T>{ws.roll_y.data(), ws.roll_py.data()}, row_fill, strip_width);
    }
    return canonical_score(this->viterbi_score);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::compute_viterbi(DpWorkspace<T>& ws) {
    using namespace dp;
    require_problem_set(this->problem_set);
    const size_t cells = static_cast<size_t>(this->cell_count);
    grow_score_tables<Gap>(ws, cells, Pages::ordinary);
    reset_fill_layout(*this);
    if (this->traceback == kTbHirschberg || this->traceback == kTbHirschbergPmax)
        throw std::logic_error(
            "varkel: traceback=\"hirschberg\" is implemented for full DP only; a guide band already bounds memory, "
            "which is the only thing Hirschberg buys");
    // The row kernels of the level, looked up once (double affine only).
    uint32_t strip_width = 0;
    const RowKernelFn row_fill = banded_row_kernel(*this, strip_width);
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
        const int64_t w = this->row_stride;
        if constexpr (Gap == kLinear) {
            const TableRows<T> v{ws.v.data(), w};
            banded_fill(*this, ws, v, v, v, row_fill, strip_width);
        } else {
            banded_fill(*this, ws, TableRows<T>{ws.vm.data(), w}, TableRows<T>{ws.vx.data(), w},
                        TableRows<T>{ws.vy.data(), w}, row_fill, strip_width);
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
