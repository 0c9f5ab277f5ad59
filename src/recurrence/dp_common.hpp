#pragma once
// Small pieces shared by every Viterbi fill and path walk: border runs,
// substitution lookups, impossible values, rolling rows and results.
#include <cstdint>
#include <limits>

#include "model/pair_aligner.hpp"
#include "recurrence/cell.hpp"

namespace varkel::dp {

template <typename T>
constexpr T neg_inf() {
    return -std::numeric_limits<T>::infinity();
}

// A border run of k gap steps: -(T(k) * extend) for linear gaps and
// -(T(k) * extend + open) for affine gaps, the product rounded before the sum.
template <typename T>
inline T linear_border(int32_t k, T extend) {
    const T prod = static_cast<T>(k) * extend;
    return -prod;
}
template <typename T>
inline T affine_border(int32_t k, T extend, T open) {
    const T prod = static_cast<T>(k) * extend;
    const T sum = prod + open;
    return -sum;
}

// Row of the substitution matrix for the letter of A at row i (1-based).
template <typename T>
inline const T* subst_row(const AlignerRecord<T>& al, int32_t i) {
    return al.matrix + static_cast<int64_t>(al.seq_a[i - 1]) * al.alphabet_size;
}

// S(i, j): the score of letter i of A against letter j of B (both 1-based).
template <typename T>
inline T subst(const AlignerRecord<T>& al, int32_t i, int32_t j) {
    return subst_row(al, i)[al.seq_b[j - 1]];
}

// True when every gap cost the gap model uses is >= 0 (a NaN counts as negative).
template <int Gap>
inline bool gaps_non_negative(const AlignParams& p) {
    const bool ext = p.gap_extend_a >= 0.0 && p.gap_extend_b >= 0.0;
    if constexpr (Gap == kLinear) return ext;
    return ext && p.gap_open_a >= 0.0 && p.gap_open_b >= 0.0;
}

// Three rows of one affine table (M, X, Y), read and written by column.
template <typename T>
struct AffineRows {
    T* m;
    T* x;
    T* y;
    AffineCell<T> operator[](int64_t k) const { return {m[k], x[k], y[k]}; }
    void set(int64_t k, const AffineCell<T>& c) const {
        m[k] = c.m;
        x[k] = c.x;
        y[k] = c.y;
    }
    AffineRows offset(int64_t d) const { return {m + d, x + d, y + d}; }
};

// Row 0 of a rolling affine fill: global mode starts in M at column 0 and runs
// one gap along row 0 in Y; local mode may start in M anywhere.
template <int Mode, typename T>
inline AffineCell<T> affine_row0(int32_t j, const GapCosts<T>& g) {
    if constexpr (Mode == kGlobal)
        return {j == 0 ? T(0) : neg_inf<T>(), neg_inf<T>(), j == 0 ? neg_inf<T>() : affine_border<T>(j, g.ea, g.oa)};
    else
        return {T(0), neg_inf<T>(), neg_inf<T>()};
}

// Column 0 of row i >= 1 of a rolling affine fill: global mode runs one gap down
// column 0 in X; local mode may start in M.
template <int Mode, typename T>
inline AffineCell<T> affine_col0(int32_t i, const GapCosts<T>& g) {
    if constexpr (Mode == kGlobal)
        return {neg_inf<T>(), affine_border<T>(i, g.eb, g.ob), neg_inf<T>()};
    else
        return {T(0), neg_inf<T>(), neg_inf<T>()};
}

// The best cell of a local fill so far: the first cell (in fill order) whose
// value (affine: largest state value) beats every earlier one, and its state.
template <typename T>
struct LocalBest {
    T value = T(0);
    int32_t i = 0;
    int32_t j = 0;
    int32_t state = kMoveM;
    void offer(const AffineCell<T>& c, int32_t ci, int32_t cj) {
        int32_t st;
        const T v = max3_state(c, st);
        if (v > value) {
            value = v;
            i = ci;
            j = cj;
            state = st;
        }
    }
    void offer(T v, int32_t ci, int32_t cj) {
        if (v > value) {
            value = v;
            i = ci;
            j = cj;
        }
    }
    // The fill's result: the best value (0 when no cell is positive) and its cell.
    void store_end(AlignerRecord<T>& al) const {
        al.viterbi_score = static_cast<double>(value);
        al.end_i = i;
        al.end_j = j;
        al.end_state = state;
    }
};

// Sizes the score tables of a fill to `cells` values: V (linear gaps) or VM,
// VX and VY (affine gaps), on the pages of the fill (ordinary for a band).
template <int Gap, typename T>
inline void grow_score_tables(DpWorkspace<T>& ws, size_t cells, Pages pages = Pages::host) {
    if constexpr (Gap == kLinear)
        grow_tables(pages, cells, ws.v);
    else
        grow_tables(pages, cells, ws.vm, ws.vx, ws.vy);
}

// Forgets the storage an earlier run left in the record: plain tables, no kept
// pointers or moves.
template <typename T>
inline void reset_fill_layout(AlignerRecord<T>& al) {
    al.striped = 0;
    al.lane_width = 0;
    al.pointers_kept = 0;
    al.moves_kept = 0;
}

// The local end search after a row kernel: when the row's maximum beats `best`,
// the first column of lo..hi whose largest state value equals it becomes the
// end cell.
inline void offer_kernel_row(AlignerRecord<double>& al, double& best, double row_best, int32_t i, const double* rm,
                             const double* rx, const double* ry, int32_t lo, int32_t hi) {
    if (!(row_best > best)) return;
    for (int32_t j = lo; j <= hi; ++j) {
        int32_t st;
        if (max3_state<double>({rm[j], rx[j], ry[j]}, st) == row_best) {
            al.end_i = i;
            al.end_j = j;
            al.end_state = st;
            best = row_best;
            break;
        }
    }
}

// The result of a linear fill: global mode scores cell (m, n) (last) and leaves
// the end cell at (0, 0), the walks start from (m, n); local mode the best cell.
template <int Mode, typename T>
inline void set_linear_end(AlignerRecord<T>& al, T last, const LocalBest<T>& best) {
    if constexpr (Mode == kGlobal) {
        al.viterbi_score = static_cast<double>(last);
        al.end_i = 0;
        al.end_j = 0;
    } else {
        al.viterbi_score = static_cast<double>(best.value);
        al.end_i = best.i;
        al.end_j = best.j;
    }
}

// The result of a global affine fill: cell (m, n) in the state of its largest
// value (last: that cell's M, X and Y).
template <typename T>
inline void set_global_affine_end(AlignerRecord<T>& al, const AffineCell<T>& last) {
    int32_t st;
    al.viterbi_score = static_cast<double>(max3_state(last, st));
    al.end_i = al.rows;
    al.end_j = al.cols;
    al.end_state = st;
}

}  // namespace varkel::dp
