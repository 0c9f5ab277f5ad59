#pragma once
// Linear-memory traceback (Hirschberg divide and conquer) for full pair problems:
// the linear recursion, the affine recursion with exact or prefix-max gap carry,
// the local forms with their end/start cell searches, and the score re-sum along
// the finished moves. Every routine appends MoveCode bytes to the aligner's
// `moves` in path order. The three affine passes (half sweep, base-case fill,
// local box pass) are reached through an HbPasses record that the driver fills
// once per pair: the scalar forms here, or kernels behind adapters.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "recurrence/dp_common.hpp"

namespace varkel {

template <typename T>
struct HalfSweepArgsT;
template <typename T>
struct BaseFillArgsT;
template <typename T>
struct LocalBoxArgsT;

// What a base-case fill leaves for the walk: the direction planes in
// ws.hb_leaf (M, X, Y, `plane` bytes apart), plain row-major or in the striped
// layout of `segment_length` x `segment_lanes`, and the values of the exit cell.
template <typename T>
struct HbLeafFill {
    T exit_m, exit_x, exit_y;
    bool striped = false;
    int32_t segment_length = 0;
    int32_t segment_lanes = 0;
    size_t plane = 0;
};

// The affine passes of one pair's linear-memory traceback, chosen once.
template <typename AL>
struct HbPasses {
    using T = typename AL::Scalar;
    // Half sweep: R rows of width w in the given directions (row0/col0 the first
    // letters, steps +1 or -1); the last row's M, X, Y go to out_m, out_x, out_y.
    void (*sweep)(const HbPasses&, const AL&, DpWorkspace<T>&, int32_t row0, int32_t row_step, int32_t col0,
                  int32_t col_step, int32_t R, int32_t w, bool flag, T* out_m, T* out_x, T* out_y);
    // Base case: the direction planes of the block of R rows and w columns at (i0, j0).
    void (*leaf_fill)(const HbPasses&, const AL&, DpWorkspace<T>&, int32_t i0, int32_t j0, int32_t R, int32_t w,
                      bool start_gap, HbLeafFill<T>& out);
    // Local box pass: forward (clamped, from (0, 0)) or reverse (anchored at the end cell).
    T (*local_pass)(const HbPasses&, const AL&, DpWorkspace<T>&, bool forward, int32_t rows, int32_t cols,
                    int32_t& bi, int32_t& bj);
    bool pmax = false;
    // The kernel entries behind kernel adapters (null for the scalar forms).
    void (*sweep_kernel)(HalfSweepArgsT<T>*) = nullptr;
    void (*leaf_kernel)(BaseFillArgsT<T>*) = nullptr;
    void (*local_kernel)(LocalBoxArgsT<T>*) = nullptr;
};

namespace hb_detail {

using dp::AffineCell;
using dp::AffineRows;
using dp::GapCosts;
using dp::max3;
using dp::neg_inf;

template <typename AL>
GapCosts<typename AL::Scalar> gaps_of(const AL& al) {
    return GapCosts<typename AL::Scalar>(*al.params);
}

template <typename AL>
inline typename AL::Scalar subst(const AL& al, uint8_t x, uint8_t y) {
    return al.matrix[static_cast<size_t>(x) * static_cast<size_t>(al.alphabet_size) + y];
}

// Reverses the bytes appended since `from`, turning a walk into path order.
inline void reverse_tail(std::vector<uint8_t>& moves, size_t from) {
    std::reverse(moves.begin() + static_cast<std::ptrdiff_t>(from), moves.end());
}

}  // namespace hb_detail

// ---------------------------------------------------------------------------
// Linear gaps
// ---------------------------------------------------------------------------

// Half sweep of a linear block into `out` (w + 1 values). Forward: rows i0+1..i0+R
// and columns j0+1..j0+w; backward: rows i1..i1-R+1 and columns j1..j1-w+1.
template <typename AL>
void hb_linear_sweep_(const AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t row0, int32_t row_step,
                      int32_t col0, int32_t col_step, int32_t R, int32_t w, typename AL::Scalar* out) {
    using T = typename AL::Scalar;
    const auto g = hb_detail::gaps_of(al);
    grow_to(ws.hb_prev, static_cast<size_t>(w) + 1);
    T* row = ws.hb_prev.data();
    // The left neighbour travels in a local in every row loop.
    T left = 0;
    row[0] = left;
    for (int32_t k = 1; k <= w; ++k) {
        left = dp::left_step(left, g);
        row[k] = left;
    }
    for (int32_t r = 1; r <= R; ++r) {
        const uint8_t x = al.seq_a[row0 + (r - 1) * row_step];
        T diag_prev = row[0];
        left = dp::up_step(row[0], g);
        row[0] = left;
        for (int32_t k = 1; k <= w; ++k) {
            const uint8_t y = al.seq_b[col0 + (k - 1) * col_step];
            const T up = row[k];
            left = dp::linear_cell(hb_detail::subst(al, x, y), diag_prev, up, left, g);
            row[k] = left;
            diag_prev = up;
        }
    }
    std::copy(row, row + w + 1, out);
}

// Base case of the linear recursion: a pointers fill of the block and a walk.
template <typename AL>
void hb_linear_leaf_(AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0, int32_t i1, int32_t j0, int32_t j1) {
    using T = typename AL::Scalar;
    const int32_t d = i1 - i0;
    const int32_t w = j1 - j0;
    if (d == 0 && w == 0) return;
    const auto g = hb_detail::gaps_of(al);
    const size_t stride = static_cast<size_t>(w) + 1;
    grow_tables((static_cast<size_t>(d) + 1) * stride, ws.ptr_m);
    grow_to(ws.hb_prev, stride);
    grow_to(ws.hb_cur, stride);
    uint8_t* code = ws.ptr_m.data();
    T* prev = ws.hb_prev.data();
    T* cur = ws.hb_cur.data();
    T left = 0;
    prev[0] = left;
    code[0] = kMoveStop;
    for (int32_t k = 1; k <= w; ++k) {
        left = dp::left_step(left, g);
        prev[k] = left;
        code[k] = kMoveY;
    }
    for (int32_t r = 1; r <= d; ++r) {
        const uint8_t x = al.seq_a[i0 + r - 1];
        uint8_t* crow = code + static_cast<size_t>(r) * stride;
        left = dp::up_step(prev[0], g);
        cur[0] = left;
        crow[0] = kMoveX;
        for (int32_t k = 1; k <= w; ++k) {
            left = dp::linear_cell_dir(hb_detail::subst(al, x, al.seq_b[j0 + k - 1]), prev[k - 1], prev[k], left, g,
                                       crow[k]);
            cur[k] = left;
        }
        std::swap(prev, cur);
    }
    const size_t from = al.moves.size();
    int32_t r = d, k = w;
    for (;;) {
        uint8_t c = code[static_cast<size_t>(r) * stride + k];
        // Border cells only lead along the border; never leave the block.
        if (r == 0) c = kMoveY;
        else if (k == 0) c = kMoveX;
        al.moves.push_back(c);
        if (c == kMoveM) {
            --r;
            --k;
        } else if (c == kMoveX) {
            --r;
        } else {
            --k;
        }
        if (r <= 0 && k <= 0) break;
    }
    hb_detail::reverse_tail(al.moves, from);
}

// Linear Hirschberg over the block (i0, i1, j0, j1); gap extends are >= 0.
template <typename AL>
void hirschberg_linear_(AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0, int32_t i1, int32_t j0,
                        int32_t j1) {
    using T = typename AL::Scalar;
    for (;;) {
        const int32_t d = i1 - i0;
        const int32_t w = j1 - j0;
        if (d <= al.hb_cutoff) {
            hb_linear_leaf_(al, ws, i0, i1, j0, j1);
            return;
        }
        const int32_t mid = i0 + d / 2;
        grow_to(ws.hb_fwd, static_cast<size_t>(w) + 1);
        grow_to(ws.hb_bwd, static_cast<size_t>(w) + 1);
        hb_linear_sweep_(al, ws, i0, 1, j0, 1, mid - i0, w, ws.hb_fwd.data());
        hb_linear_sweep_(al, ws, i1 - 1, -1, j1 - 1, -1, i1 - mid, w, ws.hb_bwd.data());
        const T* F = ws.hb_fwd.data();
        const T* B = ws.hb_bwd.data();
        T best = dp::neg_inf<T>();
        int32_t ks = 0;
        for (int32_t k = 0; k <= w; ++k) {
            const T s = B[w - k] + F[k];
            if (s > best) {
                best = s;
                ks = k;
            }
        }
        const int32_t jm = j0 + ks;
        hirschberg_linear_(al, ws, i0, mid, j0, jm);
        i0 = mid;
        j0 = jm;
    }
}

// ---------------------------------------------------------------------------
// Affine gaps
// ---------------------------------------------------------------------------

// Fills pmax_ramp[k] = T(k) * ext_a for k = 0..w.
template <typename T>
const T* hb_fill_ramp_(DpWorkspace<T>& ws, int32_t w, T ea) {
    grow_to(ws.pmax_ramp, static_cast<size_t>(w) + 1);
    T* ramp = ws.pmax_ramp.data();
    for (int32_t k = 0; k <= w; ++k) ramp[k] = static_cast<T>(k) * ea;
    return ramp;
}

// The two generations of scratch rows (M, X, Y) of the scalar affine passes,
// grown to len entries; returns the prefix-max ramp for len - 1 columns when
// pmax is set, else null.
template <typename T>
const T* hb_sweep_rows_(DpWorkspace<T>& ws, size_t len, bool pmax, T ea, dp::AffineRows<T>& prev,
                        dp::AffineRows<T>& cur) {
    grow_to(ws.hb_prev, len);
    grow_to(ws.hb_cur, len);
    grow_to(ws.hb_sweep_y, len);
    grow_to(ws.hb_sweep_m2, len);
    grow_to(ws.hb_sweep_x2, len);
    grow_to(ws.hb_sweep_y2, len);
    prev = {ws.hb_prev.data(), ws.hb_cur.data(), ws.hb_sweep_y.data()};
    cur = {ws.hb_sweep_m2.data(), ws.hb_sweep_x2.data(), ws.hb_sweep_y2.data()};
    return pmax ? hb_fill_ramp_(ws, static_cast<int32_t>(len - 1), ea) : nullptr;
}

// Y of a row (k = 1..w) by the prefix-max carry, from the row's M and X.
template <typename T>
inline void hb_pmax_row_y_(const T* M, const T* X, T* Y, int32_t w, const dp::GapCosts<T>& g, const T* ramp) {
    T carry = dp::neg_inf<T>();
    for (int32_t k = 1; k <= w; ++k) {
        const T c = ((dp::max_keep(M[k - 1], X[k - 1]) - g.oa) - g.ea) + ramp[k - 1];
        carry = dp::max_keep(carry, c);
        Y[k] = carry - ramp[k - 1];
    }
}

// Scalar affine half sweep: R rows of width w with the given sweep directions;
// the last row's M, X, Y go to out_m, out_x, out_y. Rows alternate between the
// two generations of scratch rows.
template <typename AL>
void hb_affine_sweep_scalar_(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws,
                             int32_t row0, int32_t row_step, int32_t col0, int32_t col_step, int32_t R, int32_t w,
                             bool flag, typename AL::Scalar* out_m, typename AL::Scalar* out_x,
                             typename AL::Scalar* out_y) {
    using T = typename AL::Scalar;
    using namespace hb_detail;
    const bool pmax = hp.pmax;
    const auto g = gaps_of(al);
    const T NI = neg_inf<T>();
    const size_t len = static_cast<size_t>(w) + 1;
    AffineRows<T> prev, cur;
    const T* ramp = hb_sweep_rows_(ws, len, pmax, g.ea, prev, cur);
    // The left neighbour travels in a local: no loop reads back a cell it stored.
    AffineCell<T> left{flag ? NI : T(0), NI, NI};
    prev.set(0, left);
    for (int32_t k = 1; k <= w; ++k) {
        left = {NI, NI, dp::affine_y(left, g)};
        prev.set(k, left);
    }
    for (int32_t r = 1; r <= R; ++r) {
        const uint8_t x = al.seq_a[row0 + (r - 1) * row_step];
        left = {NI, flag && r == 1 ? -g.eb : dp::affine_x(prev[0], g), NI};
        cur.set(0, left);
        if (pmax) {
            for (int32_t k = 1; k <= w; ++k) {
                const uint8_t y = al.seq_b[col0 + (k - 1) * col_step];
                cur.m[k] = subst(al, x, y) + max3(prev[k - 1]);
                cur.x[k] = dp::affine_x(prev[k], g);
            }
            hb_pmax_row_y_(cur.m, cur.x, cur.y, w, g, ramp);
        } else {
            for (int32_t k = 1; k <= w; ++k) {
                const uint8_t y = al.seq_b[col0 + (k - 1) * col_step];
                left = dp::affine_cell(subst(al, x, y), prev[k - 1], prev[k], left, g);
                cur.set(k, left);
            }
        }
        std::swap(prev, cur);
    }
    std::copy(prev.m, prev.m + len, out_m);
    std::copy(prev.x, prev.x + len, out_x);
    std::copy(prev.y, prev.y + len, out_y);
}

// Scalar base-case fill: a pointers fill of the block (exact carry) into the
// three direction planes, row-major.
template <typename AL>
void hb_leaf_fill_scalar_(const HbPasses<AL>&, const AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0,
                          int32_t j0, int32_t R, int32_t w, bool start_gap, HbLeafFill<typename AL::Scalar>& out) {
    using T = typename AL::Scalar;
    const auto g = hb_detail::gaps_of(al);
    const T NI = dp::neg_inf<T>();
    const size_t stride = static_cast<size_t>(w) + 1;
    const size_t plane = (static_cast<size_t>(R) + 1) * stride;
    grow_tables(3 * plane, ws.hb_leaf);
    dp::AffineRows<T> prev, cur;
    hb_sweep_rows_(ws, stride, false, g.ea, prev, cur);
    uint8_t* dm = ws.hb_leaf.data();
    uint8_t* dx = dm + plane;
    uint8_t* dy = dx + plane;
    // Each value is the candidate argmax3 names (picked3, not max3: they
    // differ only on NaN), so that the value and its direction byte always
    // agree. The left neighbour travels in a local.
    dp::AffineCell<T> left{start_gap ? NI : T(0), NI, NI};
    prev.set(0, left);
    dm[0] = dx[0] = dy[0] = 3;
    for (int32_t k = 1; k <= w; ++k) {
        left = {NI, NI, dp::picked3(dp::y_candidates(left, g), dy[k])};
        prev.set(k, left);
        dm[k] = 3;
        dx[k] = 3;
    }
    for (int32_t r = 1; r <= R; ++r) {
        const uint8_t x = al.seq_a[i0 + r - 1];
        const size_t base = static_cast<size_t>(r) * stride;
        dm[base] = 3;
        dy[base] = 3;
        left = {NI, NI, NI};
        if (start_gap && r == 1) {
            left.x = -g.eb;
            dx[base] = 1;
        } else {
            left.x = dp::picked3(dp::x_candidates(prev[0], g), dx[base]);
        }
        cur.set(0, left);
        for (int32_t k = 1; k <= w; ++k) {
            dp::AffineCell<uint8_t> dir;
            left = dp::affine_cell_picked(hb_detail::subst(al, x, al.seq_b[j0 + k - 1]), prev[k - 1], prev[k],
                                          left, g, dir);
            cur.set(k, left);
            dm[base + k] = dir.m;
            dx[base + k] = dir.x;
            dy[base + k] = dir.y;
        }
        std::swap(prev, cur);
    }
    out.exit_m = prev.m[w];
    out.exit_x = prev.x[w];
    out.exit_y = prev.y[w];
    out.striped = false;
    out.plane = plane;
}

// Base case of the affine recursion: the pass's fill of the block and a walk
// from its exit cell in the exit state.
template <typename AL>
void hirschberg_leaf_(const HbPasses<AL>& hp, AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0, int32_t i1,
                      int32_t j0, int32_t j1, bool start_gap, bool end_gap) {
    using T = typename AL::Scalar;
    const int32_t R = i1 - i0;
    const int32_t w = j1 - j0;
    if (R == 0 && w == 0) return;
    HbLeafFill<T> f;
    hp.leaf_fill(hp, al, ws, i0, j0, R, w, start_gap, f);
    const bool striped = f.striped;
    const int32_t S = f.segment_length;
    const int32_t L = f.segment_lanes;
    const size_t plane = f.plane;
    const T exit_m = f.exit_m;
    const T exit_x = f.exit_x;
    const T exit_y = f.exit_y;

    const uint8_t* dm = ws.hb_leaf.data();
    const size_t stride = static_cast<size_t>(w) + 1;
    auto byte_at = [&](int state, int32_t i, int32_t j) -> uint8_t {
        size_t idx;
        if (!striped) {
            idx = static_cast<size_t>(i) * stride + static_cast<size_t>(j);
        } else if (j == 0) {
            idx = static_cast<size_t>(i) * (static_cast<size_t>(S) + 1) * static_cast<size_t>(L);
        } else {
            idx = static_cast<size_t>(L) *
                      (static_cast<size_t>(i) * (static_cast<size_t>(S) + 1) + 1 + static_cast<size_t>((j - 1) % S)) +
                  static_cast<size_t>((j - 1) / S);
        }
        return dm[static_cast<size_t>(state) * plane + idx];
    };

    int state;
    if (end_gap) state = 1;
    else state = dp::argmax3(exit_m, exit_x, exit_y);
    const size_t from = al.moves.size();
    int32_t i = R, j = w;
    for (;;) {
        // Along the block's borders only one move stays inside the block.
        if (i == 0) state = 2;
        else if (j == 0) state = 1;
        al.moves.push_back(static_cast<uint8_t>(state));
        const uint8_t b = byte_at(state, i, j);
        if (state == 0) {
            --i;
            --j;
        } else if (state == 1) {
            --i;
        } else {
            --j;
        }
        state = b == 1 ? 1 : (b == 2 ? 2 : 0);
        if (i <= 0 && j <= 0) break;
    }
    hb_detail::reverse_tail(al.moves, from);
}

// Affine Hirschberg over the block (i0, i1, j0, j1) with the two boundary-gap
// flags; all four gap costs are >= 0.
template <typename AL>
void hirschberg_(const HbPasses<AL>& hp, AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0, int32_t i1,
                 int32_t j0, int32_t j1, bool start_gap, bool end_gap) {
    using T = typename AL::Scalar;
    const T lowest = std::numeric_limits<T>::lowest();
    for (;;) {
        if (i1 - i0 <= al.hb_cutoff) {
            hirschberg_leaf_(hp, al, ws, i0, i1, j0, j1, start_gap, end_gap);
            return;
        }
        const int32_t mid = i0 + (i1 - i0) / 2;
        const int32_t w = j1 - j0;
        const size_t len = static_cast<size_t>(w) + 1;
        grow_to(ws.hb_fwd, len);
        grow_to(ws.hb_fwd_x, len);
        grow_to(ws.hb_fwd_y, len);
        grow_to(ws.hb_bwd, len);
        grow_to(ws.hb_bwd_x, len);
        grow_to(ws.hb_bwd_y, len);
        hp.sweep(hp, al, ws, i0, 1, j0, 1, mid - i0, w, start_gap, ws.hb_fwd.data(), ws.hb_fwd_x.data(),
                 ws.hb_fwd_y.data());
        hp.sweep(hp, al, ws, i1 - 1, -1, j1 - 1, -1, i1 - mid, w, end_gap, ws.hb_bwd.data(), ws.hb_bwd_x.data(),
                 ws.hb_bwd_y.data());
        const T ob = static_cast<T>(al.params->gap_open_b);
        const T* FM = ws.hb_fwd.data();
        const T* FX = ws.hb_fwd_x.data();
        const T* FY = ws.hb_fwd_y.data();
        const T* BM = ws.hb_bwd.data();
        const T* BX = ws.hb_bwd_x.data();
        const T* BY = ws.hb_bwd_y.data();
        T best = dp::neg_inf<T>();
        int32_t ls = 0;
        bool crossing_gap = false;
        for (int32_t l = 0; l <= w; ++l) {
            const T F = dp::max3<T>({FM[l], FX[l], FY[l]});
            const T B = dp::max3<T>({BM[w - l], BX[w - l], BY[w - l]});
            const T through = F + B;
            if (through > best) {
                best = through;
                ls = l;
                crossing_gap = false;
            }
            if (FX[l] >= lowest && BX[w - l] >= lowest) {
                const T crossing = (FX[l] + BX[w - l]) + ob;
                if (crossing > best) {
                    best = crossing;
                    ls = l;
                    crossing_gap = true;
                }
            }
        }
        const int32_t s = j0 + ls;
        hirschberg_(hp, al, ws, i0, mid, j0, s, start_gap, crossing_gap);
        i0 = mid;
        j0 = s;
        start_gap = crossing_gap;
    }
}

// ---------------------------------------------------------------------------
// Score along a finished path
// ---------------------------------------------------------------------------

// Re-sums the score in T along `moves` from the start cell. Affine charges the
// open on the first move of each gap.
template <typename AL>
typename AL::Scalar resum_moves_(const AL& al, int32_t i, int32_t j) {
    using T = typename AL::Scalar;
    const auto g = hb_detail::gaps_of(al);
    T sum = 0;
    int prev = -1;
    for (uint8_t mv : al.moves) {
        if (mv == kMoveM) {
            ++i;
            ++j;
            sum = sum + hb_detail::subst(al, al.seq_a[i - 1], al.seq_b[j - 1]);
        } else if (mv == kMoveX) {
            ++i;
            if constexpr (AL::kGap == kAffine) {
                if (prev != kMoveX) sum = sum - g.ob;
            }
            sum = sum - g.eb;
        } else {
            ++j;
            if constexpr (AL::kGap == kAffine) {
                if (prev != kMoveY) sum = sum - g.oa;
            }
            sum = sum - g.ea;
        }
        prev = mv;
    }
    return sum;
}

// ---------------------------------------------------------------------------
// Drivers of one full pair (called by compute_viterbi)
// ---------------------------------------------------------------------------

// Global Hirschberg over the whole table: moves, start (0, 0), end (m, n), score.
template <typename AL>
void hirschberg_global_run_(const HbPasses<AL>& hp, AL& al, DpWorkspace<typename AL::Scalar>& ws) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    al.moves.clear();
    al.path_start_i = 0;
    al.path_start_j = 0;
    if constexpr (AL::kGap == kAffine) {
        al.moves.reserve(static_cast<size_t>(m) + static_cast<size_t>(n));
        hirschberg_(hp, al, ws, 0, m, 0, n, false, false);
    } else {
        hirschberg_linear_(al, ws, 0, m, 0, n);
    }
    al.viterbi_score = static_cast<double>(resum_moves_(al, 0, 0));
    al.end_i = m;
    al.end_j = n;
    al.moves_kept = 1;
    if constexpr (AL::kGap == kAffine) {
        const int32_t last = al.moves.empty() ? int32_t{kMoveM} : int32_t{al.moves.back()};
        al.end_state = (last == kMoveX || last == kMoveY) ? last : int32_t{kMoveM};
    }
}

// Local linear Hirschberg: the end cell by a clamped forward pass, the start cell
// by an unclamped pass anchored at the end, then the recursion on the box.
// Returns false when the anchored pass cannot reproduce a positive best (only
// through rounding): the caller then traces back from pointers instead.
template <typename AL>
bool hirschberg_local_linear_(AL& al, DpWorkspace<typename AL::Scalar>& ws) {
    using T = typename AL::Scalar;
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const auto g = hb_detail::gaps_of(al);
    grow_to(ws.hb_prev, static_cast<size_t>(n) + 1);
    T* row = ws.hb_prev.data();
    std::fill(row, row + n + 1, T(0));
    T best = 0;
    int32_t ei = 0, ej = 0;
    for (int32_t i = 1; i <= m; ++i) {
        const uint8_t x = al.seq_a[i - 1];
        T d = row[0];
        T left = 0;
        for (int32_t j = 1; j <= n; ++j) {
            const T up = row[j];
            const T s = hb_detail::subst(al, x, al.seq_b[j - 1]);
            const T t = dp::clamp_local<kLocal>(dp::linear_cell(s, d, up, left, g));
            d = up;
            row[j] = t;
            left = t;
            if (t > best) {
                best = t;
                ei = i;
                ej = j;
            }
        }
    }
    al.moves.clear();
    al.moves_kept = 0;
    if (!(best > 0)) {
        al.viterbi_score = 0;
        al.end_i = al.end_j = 0;
        al.path_start_i = al.path_start_j = 0;
        al.moves_kept = 1;
        return true;
    }
    // Anchored reverse pass over rows ei..0 and columns ej..0.
    grow_to(ws.hb_cur, static_cast<size_t>(ej) + 1);
    T* R = ws.hb_cur.data();
    T right = 0;
    R[ej] = right;
    for (int32_t k = ej - 1; k >= 0; --k) {
        right = dp::left_step(right, g);
        R[k] = right;
    }
    T rbest = R[0];
    int32_t si = ei, sj = 0;
    for (int32_t k = 1; k <= ej; ++k)
        if (R[k] > rbest) {
            rbest = R[k];
            sj = k;
        }
    for (int32_t r = ei - 1; r >= 0; --r) {
        const uint8_t x = al.seq_a[r];
        T below_right = R[ej];  // R(r + 1, ej)
        right = dp::up_step(R[ej], g);
        R[ej] = right;
        if (right > rbest) {
            rbest = right;
            si = r;
            sj = ej;
        }
        for (int32_t k = ej - 1; k >= 0; --k) {
            const T up = R[k];
            const T t = dp::linear_cell(hb_detail::subst(al, x, al.seq_b[k]), below_right, up, right, g);
            below_right = up;
            right = t;
            R[k] = t;
            if (t > rbest) {
                rbest = t;
                si = r;
                sj = k;
            }
        }
    }
    if (si == ei && sj == ej) return false;
    hirschberg_linear_(al, ws, si, ei, sj, ej);
    const T sum = resum_moves_(al, si, sj);
    al.path_start_i = si;
    al.path_start_j = sj;
    al.viterbi_score = static_cast<double>(sum);
    al.end_i = ei;
    al.end_j = ej;
    al.moves_kept = 1;
    return true;
}

// One pass of the affine local box search: forward (clamped, from (0, 0)) or
// reverse (unclamped, anchored at the end cell, over the reversed prefixes).
// Returns the best value and the first cell (row-major) holding it strictly
// above 0; (0, 0) when no cell is positive.
template <bool Forward, typename AL>
typename AL::Scalar hb_local_pass_rows_(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws,
                                        int32_t rows, int32_t cols, int32_t& bi, int32_t& bj) {
    using T = typename AL::Scalar;
    using namespace hb_detail;
    const bool pmax = hp.pmax;
    const auto g = gaps_of(al);
    const T NI = neg_inf<T>();
    AffineRows<T> prev, cur;
    const T* ramp = hb_sweep_rows_(ws, static_cast<size_t>(cols) + 1, pmax, g.ea, prev, cur);
    T best = 0;
    bi = 0;
    bj = 0;
    if (rows <= 0 || cols <= 0) return best;
    const int32_t end_i = al.end_i;
    const int32_t end_j = al.end_j;
    // The letters of row r and column k: forwards from the start, or backwards
    // from the end cell.
    auto letter_a = [&](int32_t r) { return Forward ? al.seq_a[r - 1] : al.seq_a[end_i - r]; };
    auto letter_b = [&](int32_t k) { return Forward ? al.seq_b[k - 1] : al.seq_b[end_j - k]; };
    // Only the forward pass starts paths anywhere (M clamped at 0).
    auto clamp_m = [](T v) { return Forward ? dp::clamp_local<kLocal>(v) : v; };
    // Row 0; the left neighbour travels in a local.
    AffineCell<T> left{T(0), NI, NI};
    prev.set(0, left);
    for (int32_t k = 1; k <= cols; ++k) {
        if constexpr (Forward)
            left = {T(0), NI, NI};
        else
            left = {NI, NI, dp::affine_y(left, g)};
        prev.set(k, left);
    }
    for (int32_t r = 1; r <= rows; ++r) {
        const uint8_t x = letter_a(r);
        left = {Forward ? T(0) : NI, dp::affine_x(prev[0], g), NI};
        cur.set(0, left);
        if (pmax) {
            for (int32_t k = 1; k <= cols; ++k) {
                cur.m[k] = clamp_m(subst(al, x, letter_b(k)) + max3(prev[k - 1]));
                cur.x[k] = dp::affine_x(prev[k], g);
            }
            hb_pmax_row_y_(cur.m, cur.x, cur.y, cols, g, ramp);
        } else {
            for (int32_t k = 1; k <= cols; ++k) {
                left = dp::affine_cell(subst(al, x, letter_b(k)), prev[k - 1], prev[k], left, g);
                left.m = clamp_m(left.m);
                cur.set(k, left);
            }
        }
        for (int32_t k = 1; k <= cols; ++k) {
            const T v = max3(cur[k]);
            if (v > best) {
                best = v;
                bi = r;
                bj = k;
            }
        }
        std::swap(prev, cur);
    }
    return best;
}

template <typename AL>
typename AL::Scalar hb_local_pass_scalar_(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws,
                                          bool forward, int32_t rows, int32_t cols, int32_t& bi, int32_t& bj) {
    return forward ? hb_local_pass_rows_<true>(hp, al, ws, rows, cols, bi, bj)
                   : hb_local_pass_rows_<false>(hp, al, ws, rows, cols, bi, bj);
}

// Local affine Hirschberg. Returns false when the anchored pass cannot reproduce
// a positive best (only through rounding); the caller then runs the pointers
// traceback, so a positive best is never reported as 0.
template <typename AL>
bool hirschberg_local_(const HbPasses<AL>& hp, AL& al, DpWorkspace<typename AL::Scalar>& ws) {
    using T = typename AL::Scalar;
    al.moves.clear();
    al.moves_kept = 0;
    al.path_start_i = 0;
    al.path_start_j = 0;
    int32_t ei = 0, ej = 0;
    const T best = hp.local_pass(hp, al, ws, true, al.rows, al.cols, ei, ej);
    if (!(best > 0) || ei < 1 || ej < 1) {
        al.viterbi_score = 0;
        al.end_i = al.end_j = 0;
        al.end_state = kMoveM;
        al.moves_kept = 1;
        return true;
    }
    al.end_i = ei;
    al.end_j = ej;
    int32_t r = 0, c = 0;
    hp.local_pass(hp, al, ws, false, ei, ej, r, c);
    if (r == 0 && c == 0) return false;
    const int32_t si = ei - r;
    const int32_t sj = ej - c;
    hirschberg_(hp, al, ws, si, ei, sj, ej, false, false);
    if (al.moves.empty()) return false;
    al.path_start_i = si;
    al.path_start_j = sj;
    al.viterbi_score = static_cast<double>(resum_moves_(al, si, sj));
    al.end_state = al.moves.back();
    al.moves_kept = 1;
    return true;
}

// The scalar passes of the affine recursion.
template <typename AL>
HbPasses<AL> hb_scalar_passes(bool pmax) {
    HbPasses<AL> hp;
    hp.sweep = &hb_affine_sweep_scalar_<AL>;
    hp.leaf_fill = &hb_leaf_fill_scalar_<AL>;
    hp.local_pass = &hb_local_pass_scalar_<AL>;
    hp.pmax = pmax;
    return hp;
}

}  // namespace varkel
