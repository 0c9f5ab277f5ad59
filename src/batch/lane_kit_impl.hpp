#pragma once
// The definitions of LaneKit (batch/lane_kit.hpp); included by the units that
// instantiate it.
#include <algorithm>
#include <limits>
#include <vector>

#include "batch/lane_kit.hpp"
#include "kernels/soft_inter_args.hpp"
#include "recurrence/dp_common.hpp"
#include "soft/soft_weights.hpp"

namespace varkel {

// The group's record: lanes, lengths, parameters in T, mode and gap model.
template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::fill_group_args(InterGroupArgsT<T>& a, LaneBuffers<T>& lb, const AlignParams& p,
                                            int32_t max_a, int32_t max_b, bool ragged) {
    const size_t nn = p.matrix.size();
    lb.matrix.resize(nn);
    for (size_t k = 0; k < nn; ++k) lb.matrix[k] = static_cast<T>(p.matrix[k]);
    a.codes_a = lb.codes_a.data();
    a.lens_a = lb.lens_a.data();
    a.codes_b = lb.codes_b.data();
    a.cols = max_b;
    a.rows = max_a;
    a.matrix = lb.matrix.data();
    a.alphabet_size = p.alphabet->size();
    a.gap_open_a = static_cast<T>(p.gap_open_a);
    a.gap_extend_a = static_cast<T>(p.gap_extend_a);
    a.gap_open_b = static_cast<T>(p.gap_open_b);
    a.gap_extend_b = static_cast<T>(p.gap_extend_b);
    a.mode = Mode == kLocal ? 1 : 0;
    a.linear = Gap == kLinear ? 1 : 0;
    a.lens_b = ragged ? lb.lens_b.data() : nullptr;
}

// Points a's tables at the worker's lane tables, grown to `cells` lane cells.
template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::lane_tables(InterGroupArgsT<T>& a, DpWorkspace<T>& ws, size_t cells, Pages pages) {
    const auto grow = [&](AlignedVector<T>& v) { v.resize(std::max(v.size(), cells), pages); };
    if constexpr (Gap == kLinear) {
        grow(ws.v);
        a.dp_m = ws.v.data();
    } else {
        grow(ws.vm);
        grow(ws.vx);
        grow(ws.vy);
        a.dp_m = ws.vm.data();
        a.dp_x = ws.vx.data();
        a.dp_y = ws.vy.data();
    }
}

// Reads the aligner's end cell, end state and score from lane `lane` of the
// tables the last group fill left (the aligner holds the lane's pair).
template <typename T, int Gap, int Mode>
template <typename Al>
void LaneKit<T, Gap, Mode>::lane_end_(Al& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W,
                                      int32_t lane, int32_t pitch) {
    al.striped = 0;
    al.pointers_kept = 0;
    al.moves_kept = 0;
    al.lane_width = W;
    al.lane = lane;
    al.lane_stride = pitch;
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    T score;
    if constexpr (Mode == kGlobal) {
        if constexpr (Gap == kLinear) {
            score = al.cell_at(ws.v.data(), m, n);
            al.end_i = 0;
            al.end_j = 0;
        } else {
            const dp::AffineCell<T> c{al.cell_at(ws.vm.data(), m, n), al.cell_at(ws.vx.data(), m, n),
                                  al.cell_at(ws.vy.data(), m, n)};
            // The end rule of the aligner's own fill: the full fills keep a NaN
            // in M (strict comparisons), the banded fill lets X or Y win over it.
            int32_t st;
            if constexpr (Al::kBanded) {
                st = dp::argmax3(c.m, c.x, c.y);
                score = st == kMoveM ? c.m : st == kMoveX ? c.x : c.y;
            } else {
                score = dp::max3_state(c, st);
            }
            al.end_i = m;
            al.end_j = n;
            al.end_state = st;
        }
    } else {
        score = lb.scores[static_cast<size_t>(lane)];
        al.end_i = lb.end_rows[static_cast<size_t>(lane)];
        al.end_j = lb.end_cols[static_cast<size_t>(lane)];
        if constexpr (Gap == kAffine) {
            int32_t st = kMoveM;
            if (al.end_i > 0) {
                const dp::AffineCell<T> c{al.cell_at(ws.vm.data(), al.end_i, al.end_j),
                                      al.cell_at(ws.vx.data(), al.end_i, al.end_j),
                                      al.cell_at(ws.vy.data(), al.end_i, al.end_j)};
                dp::max3_state(c, st);
            }
            al.end_state = st;
        }
    }
    al.viterbi_score = static_cast<double>(score);
    al.viterbi_valid = 1;
    al.soft_valid = 0;
}

// ---- soft lane pass -------------------------------------------------------------------

template <typename T, int Gap, int Mode>
bool LaneKit<T, Gap, Mode>::soft_lane_pass(const BatchSettings& settings, LaneBuffers<T>& lb, const KernelTable& kt,
                                           const AlignParams& p, uint64_t count, int32_t W, int32_t max_a,
                                           int32_t max_b, bool ragged, bool posterior) {
    if (!kt.inter_soft || settings.soft_impl == kSoftLog) return false;
    const int32_t Ws = kt.inter_lanes_f64;
    // The soft kernel runs a fixed number of lanes; a level whose lanes do not
    // match it, or do not tile the group, gets no soft lane pass.
    if (!soft_lane_pass_fits(Ws, W)) return false;
    SoftInterArgs a{};
    if (!prepare_soft_weights(p, Gap == kLinear, lb.exp_matrix, a, settings.soft_temperature)) return false;
    const size_t w = static_cast<size_t>(W);
    const size_t nn = static_cast<size_t>(p.alphabet->size()) * static_cast<size_t>(p.alphabet->size());
    lb.log_z.resize(w);
    lb.grad.resize(w * nn);
    lb.gap_grad.resize(4 * w);
    lb.usable.assign(w, 0);
    const size_t rows_all = static_cast<size_t>(max_a) + 1;
    if (posterior) lb.posterior.assign(w * rows_all, 0);
    for (int32_t c = 0; static_cast<uint64_t>(c) < count && c < W; c += Ws) {
        int32_t rows = 0;
        for (int32_t l = c; l < c + Ws; ++l) rows = std::max(rows, lb.lens_a[static_cast<size_t>(l)]);
        grow_to(lb.soft_scratch, soft_inter_scratch_doubles(rows, max_b));
        lb.row_exps.resize(soft_inter_row_exps(rows));
        const size_t cs = static_cast<size_t>(c);
        a.codes_a = lb.codes_a.data() + cs;
        a.lens_a = lb.lens_a.data() + cs;
        a.codes_b = lb.codes_b.data() + cs;
        a.cols = max_b;
        a.rows = rows;
        a.lens_b = ragged ? lb.lens_b.data() + cs : nullptr;
        a.mode = Mode == kLocal ? 1 : 0;
        a.scratch = lb.soft_scratch.data();
        a.row_exps = lb.row_exps.data();
        a.log_z = lb.log_z.data() + cs;
        a.grad_matrix = lb.grad.data() + cs * nn;
        a.grad_gaps = lb.gap_grad.data() + 4 * cs;
        a.lane_ok = lb.usable.data() + cs;
        a.posterior = posterior ? lb.posterior.data() + (cs / static_cast<size_t>(Ws)) * static_cast<size_t>(Ws) * rows_all
                                : nullptr;
        kt.inter_soft(&a);
    }
    return true;
}

// The band arrays of a banded group of wl lanes over rows 0 .. max_a and
// columns 0 .. max_b, every lane's rows empty and its A length 0 until its
// member's band is set (spare lanes keep them so); the lane outputs cleared.
// The lanes' codes and B lengths stay as loaded.
template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::reset_band_lanes(LaneBuffers<T>& lb, size_t wl, int32_t max_a, int32_t max_b) {
    const size_t rows = static_cast<size_t>(max_a) + 1;
    lb.lens_a.assign(wl, 0);
    lb.scores.assign(wl, T(0));
    lb.end_rows.assign(wl, 0);
    lb.end_cols.assign(wl, 0);
    lb.col0_last.assign(wl, 0);
    lb.row0_last.assign(wl, 0);
    lb.band_lo.assign(rows * wl, 1);
    lb.band_hi.assign(rows * wl, 0);
    lb.row_lo.assign(rows, max_b + 1);
    lb.row_hi.assign(rows, 0);
}

// Lane l's band rows, from the banded aligner that holds its member, and the
// member's share of every row's computed columns.
template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::band_lane(LaneBuffers<T>& lb, const BandedAligner& al, size_t l, size_t wl) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    lb.lens_a[l] = m;
    // Row i's padding spans the bands of rows i - 1 .. i + 1 (up to row m), one
    // column wider on each side: a window over each row's band read once.
    const auto lo0 = [&](int32_t r) { return r <= m ? al.band_lo0(r) : std::numeric_limits<int32_t>::max(); };
    const auto hi = [&](int32_t r) { return r <= m ? al.band_hi(r) : std::numeric_limits<int32_t>::min(); };
    int32_t lo_prev = lo0(0), hi_prev = hi(0);
    int32_t lo_cur = lo0(1), hi_cur = hi(1);
    for (int32_t i = 1; i <= m; ++i) {
        const int32_t lo_next = lo0(i + 1), hi_next = hi(i + 1);
        const size_t k = static_cast<size_t>(i) * wl + l;
        lb.band_lo[k] = std::max(1, lo_cur);
        lb.band_hi[k] = hi_cur;
        const int32_t cs = std::max(1, std::min(std::min(lo_prev, lo_cur), lo_next) - 1);
        const int32_t ce = std::min(n, std::max(std::max(hi_prev, hi_cur), hi_next) + 1);
        int32_t& rl = lb.row_lo[static_cast<size_t>(i)];
        int32_t& rh = lb.row_hi[static_cast<size_t>(i)];
        rl = std::min(rl, cs);
        rh = std::max(rh, ce);
        lo_prev = lo_cur;
        hi_prev = hi_cur;
        lo_cur = lo_next;
        hi_cur = hi_next;
    }
    int32_t ext = 0;
    while (ext < m && al.guide[static_cast<size_t>(ext) + 1] <= al.band) ++ext;
    lb.col0_last[l] = ext;
    lb.row0_last[l] = al.band_hi(0);
}

// The banded inter-pair fill of a group whose lanes and band rows are loaded
// into the workspace tables; ragged: the lanes' B lengths differ.
template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::banded_lane_fill(LaneBuffers<T>& lb, DpWorkspace<T>& ws, const AlignParams& p, size_t wl,
                                             int32_t max_a, int32_t max_b, bool ragged, const KernelTable& kt) {
    InterGroupArgsT<T> a{};
    fill_group_args(a, lb, p, max_a, max_b, ragged);
    const size_t cells = wl * (static_cast<size_t>(max_a) + 1) * (static_cast<size_t>(max_b) + 1);
    lane_tables(a, ws, cells, Pages::ordinary);
    // Under a non-finite cost a walk can leave the band (every comparison fails
    // on NaN): clear the tables, so it reads -infinity and not an earlier group.
    if (!params_all_finite<T>(p)) {
        const T ninf = -std::numeric_limits<T>::infinity();
        std::fill(a.dp_m, a.dp_m + cells, ninf);
        if (a.dp_x) std::fill(a.dp_x, a.dp_x + cells, ninf);
        if (a.dp_y) std::fill(a.dp_y, a.dp_y + cells, ninf);
    }
    a.scores = lb.scores.data();
    a.end_rows = lb.end_rows.data();
    a.end_cols = lb.end_cols.data();
    a.band_lo = lb.band_lo.data();
    a.band_hi = lb.band_hi.data();
    a.row_lo = lb.row_lo.data();
    a.row_hi = lb.row_hi.data();
    a.col0_last_row = lb.col0_last.data();
    a.row0_last_col = lb.row0_last.data();
    kernels_of<T>(kt).inter_fill()(&a);
}

template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::lane_end(Aligner& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W,
                                     int32_t lane, int32_t pitch) {
    lane_end_(al, ws, lb, W, lane, pitch);
}

template <typename T, int Gap, int Mode>
void LaneKit<T, Gap, Mode>::lane_end(BandedAligner& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W,
                                     int32_t lane, int32_t pitch) {
    lane_end_(al, ws, lb, W, lane, pitch);
}

}  // namespace varkel
