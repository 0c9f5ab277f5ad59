// Lane-group Viterbi fills: full tables, bands and rolling-row scores. Each lane
// computes its own pair's cells exactly as the scalar fills do (the gap costs as
// they stand, separate roundings, strict comparisons with ties to the earlier
// candidate), so scores, end cells and paths do not depend on the fill.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "recurrence/dp_common.hpp"
#include "kernels/inter_kernels.hpp"
#include "kernels/inter_setup.hpp"

#if !defined(VARKEL_SIMD_NONE)
namespace varkel {

namespace inter {

namespace {

using dp::affine_border;
using dp::linear_border;
using dp::neg_inf;

template <bool Local>
constexpr int kModeOf = Local ? kLocal : kGlobal;

// Whether the record's matrix and gap costs are all finite.
template <typename T>
bool costs_finite(const InterGroupArgsT<T>& a) {
    const size_t nn = static_cast<size_t>(a.alphabet_size) * static_cast<size_t>(a.alphabet_size);
    for (size_t k = 0; k < nn; ++k)
        if (!std::isfinite(a.matrix[k])) return false;
    return std::isfinite(a.gap_open_a) && std::isfinite(a.gap_extend_a) && std::isfinite(a.gap_open_b) &&
           std::isfinite(a.gap_extend_b);
}

// Borders of row 0 and column 0, cell by cell as the per-pair fills start them.
// A banded global lane holds -infinity past its border extents.
template <typename V, bool Linear, bool Local, bool Banded>
void write_borders(const InterGroupArgsT<typename V::scalar>& a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    constexpr int Mode = kModeOf<Local>;
    const int32_t R = a.rows;
    const int32_t C = a.cols;
    const size_t pitch = (static_cast<size_t>(C) + 1) * W;
    const dp::GapCosts<T> g(a.gap_open_a, a.gap_extend_a, a.gap_open_b, a.gap_extend_b);
    const dp::AffineCell<T> none{neg_inf<T>(), neg_inf<T>(), neg_inf<T>()};
    // Cell k (lane 0's element) of every lane; `in(l)` says whether lane l's band holds it.
    const auto put = [&](size_t k, const auto& v, auto in) {
        for (int l = 0; l < W; ++l) {
            const bool on = !Banded || Local || in(l);
            if constexpr (Linear) {
                a.dp_m[k + l] = on ? v : neg_inf<T>();
            } else {
                const dp::AffineCell<T>& c = on ? v : none;
                a.dp_m[k + l] = c.m;
                a.dp_x[k + l] = c.x;
                a.dp_y[k + l] = c.y;
            }
        }
    };
    for (int32_t j = 0; j <= C; ++j) {
        const auto in = [&](int l) { return j == 0 || j <= a.row0_last_col[l]; };
        const size_t k = static_cast<size_t>(j) * W;
        if constexpr (Linear)
            put(k, Local || j == 0 ? T(0) : linear_border<T>(j, g.ea), in);
        else
            put(k, dp::affine_row0<Mode>(j, g), in);
    }
    for (int32_t i = 1; i <= R; ++i) {
        const auto in = [&](int l) { return i <= a.col0_last_row[l]; };
        const size_t k = static_cast<size_t>(i) * pitch;
        if constexpr (Linear)
            put(k, Local ? T(0) : linear_border<T>(i, g.eb), in);
        else
            put(k, dp::affine_col0<Mode>(i, g), in);
    }
}

// Local best of one lane group: per row the first cell of greatest value, then
// the rows in order, a row's best taken when it beats every earlier row.
template <typename V>
struct LaneBest {
    using T = typename V::scalar;
    static constexpr int W = V::lanes;
    T best[W];
    int32_t end_i[W];
    int32_t end_j[W];
    V row_best;
    V row_col;
    LaneBest() {
        for (int l = 0; l < W; ++l) {
            best[l] = T(0);
            end_i[l] = 0;
            end_j[l] = 0;
        }
    }
    void start_row() {
        row_best = set1<V>(neg_inf<T>());
        row_col = set1<V>(T(0));
    }
    template <typename Mk>
    void offer(V c, V jv, Mk live) {
        const auto upd = mask_and(cmpgt(c, row_best), live);
        row_best = select(upd, c, row_best);
        row_col = select(upd, jv, row_col);
    }
    void offer(V c, V jv) {
        const auto upd = cmpgt(c, row_best);
        row_best = select(upd, c, row_best);
        row_col = select(upd, jv, row_col);
    }
    // With Ragged, only the lanes whose B reaches column jv (nb >= jv) take c.
    template <bool Ragged>
    void offer_within(V c, V jv, V nb) {
        if constexpr (Ragged)
            offer(c, jv, cmpge(nb, jv));
        else
            offer(c, jv);
    }
    void end_row(int32_t i, const int32_t* lens_a) {
        T rb[W], rc[W];
        storeu(rb, row_best);
        storeu(rc, row_col);
        for (int l = 0; l < W; ++l) {
            if (i <= lens_a[l] && rb[l] > best[l]) {
                best[l] = rb[l];
                end_i[l] = i;
                end_j[l] = static_cast<int32_t>(rc[l]);
            }
        }
    }
    void store(const InterGroupArgsT<T>& a) const {
        for (int l = 0; l < W; ++l) {
            a.scores[l] = best[l];
            a.end_rows[l] = end_i[l];
            a.end_cols[l] = end_j[l];
        }
    }
};

// Columns lo .. hi of a row through columns(j0, j1, masked): a banded row
// masks the columns outside in_lo .. in_hi (where some lane leaves its band)
// and runs the inner ones without a mask; an unbanded row needs none.
template <bool Banded, class Columns>
inline void run_columns(int32_t lo, int32_t hi, int32_t in_lo, int32_t in_hi, Columns& columns) {
    if constexpr (!Banded) {
        columns(lo, hi, std::false_type{});
    } else if (in_lo > in_hi) {
        columns(lo, hi, std::true_type{});
    } else {
        columns(lo, in_lo - 1, std::true_type{});
        columns(in_lo, in_hi, std::false_type{});
        columns(in_hi + 1, hi, std::true_type{});
    }
}

// The full and banded fills, every cell by the Viterbi cell of the per-pair
// fills. Ragged: local mode with per-lane B lengths (a banded lane's band ends
// within its own B, so the banded fills need no such mask).
template <typename V, bool Linear, bool Local, bool Ragged, bool Banded, int PM>
void fill_body(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    using T = typename V::scalar;
    using Cell = dp::AffineCell<V>;
    constexpr int W = V::lanes;
    constexpr int Mode = kModeOf<Local>;
    const int32_t R = a.rows;
    const int32_t C = a.cols;
    const size_t pitch = (static_cast<size_t>(C) + 1) * W;
    const dp::GapCosts<V> g(set1<V>(a.gap_open_a), set1<V>(a.gap_extend_a), set1<V>(a.gap_open_b),
                            set1<V>(a.gap_extend_b));
    const V neg = set1<V>(neg_inf<T>());
    const V one = set1<V>(T(1));

    write_borders<V, Linear, Local, Banded>(a);

    SubstLookup<PM, V> look;
    look.bind(s);
    alignas(16) T table[8 * W];
    T active[W];
    V nb = set1<V>(T(0));
    if constexpr (Ragged) nb = loadu(s.lens_b_real);
    LaneBest<V> best;

    for (int32_t i = 1; i <= R; ++i) {
        int32_t lo = 1, hi = C;
        // Columns in_lo .. in_hi lie in every lane's band and need no mask.
        int32_t in_lo = lo, in_hi = hi;
        V blo = neg, bhi = neg;
        if constexpr (Banded) {
            lo = a.row_lo[i];
            hi = a.row_hi[i];
            if (lo > hi) continue;
            in_lo = lo;
            in_hi = hi;
            const int32_t* rl = a.band_lo + static_cast<size_t>(i) * W;
            const int32_t* rh = a.band_hi + static_cast<size_t>(i) * W;
            for (int l = 0; l < W; ++l) {
                in_lo = std::max(in_lo, rl[l]);
                in_hi = std::min(in_hi, rh[l]);
                if (rl[l] > rh[l]) in_hi = in_lo - 1;
            }
            blo = to_float<V>(load_int<typename V::Int>(rl));
            bhi = to_float<V>(load_int<typename V::Int>(rh));
        }
        look.row(s, i, table, active, lo, hi);
        if constexpr (Local) best.start_row();
        const size_t row = static_cast<size_t>(i) * pitch;
        const size_t prow = row - pitch;
        // Columns j0 .. j1 of the row; Masked: cells outside a lane's band become -inf.
        if constexpr (Linear) {
            T* cur = a.dp_m + row;
            const T* prev = a.dp_m + prow;
            V left = lo == 1 ? loadu(cur) : neg;
            V diag = loadu(prev + static_cast<size_t>(lo - 1) * W);
            const auto columns = [&](int32_t j0, int32_t j1, auto masked) {
                V jv = set1<V>(static_cast<T>(j0));
                for (int32_t j = j0; j <= j1; ++j) {
                    const V up = loadu(prev + static_cast<size_t>(j) * W);
                    V t = dp::clamp_local<Mode>(dp::linear_cell(look.at(j), diag, up, left, g));
                    if constexpr (decltype(masked)::value) t = select(mask_or(cmpgt(blo, jv), cmpgt(jv, bhi)), neg, t);
                    storeu(cur + static_cast<size_t>(j) * W, t);
                    if constexpr (Local) best.template offer_within<Ragged>(t, jv, nb);
                    diag = up;
                    left = t;
                    jv = add(jv, one);
                }
            };
            run_columns<Banded>(lo, hi, in_lo, in_hi, columns);
        } else {
            T* cm = a.dp_m + row;
            T* cx = a.dp_x + row;
            T* cy = a.dp_y + row;
            const T* pm = a.dp_m + prow;
            const T* px = a.dp_x + prow;
            const T* py = a.dp_y + prow;
            Cell left{neg, neg, neg};
            if (lo == 1) left = Cell{loadu(cm), loadu(cx), loadu(cy)};
            const size_t d0 = static_cast<size_t>(lo - 1) * W;
            Cell diag{loadu(pm + d0), loadu(px + d0), loadu(py + d0)};
            const auto columns = [&](int32_t j0, int32_t j1, auto masked) {
                V jv = set1<V>(static_cast<T>(j0));
                Cell l = left, d = diag;
                for (int32_t j = j0; j <= j1; ++j) {
                    const size_t k = static_cast<size_t>(j) * W;
                    const Cell up{loadu(pm + k), loadu(px + k), loadu(py + k)};
                    Cell c = dp::affine_cell(look.at(j), d, up, l, g);
                    c.m = dp::clamp_local<Mode>(c.m);
                    if constexpr (decltype(masked)::value) {
                        const auto out = mask_or(cmpgt(blo, jv), cmpgt(jv, bhi));
                        c = Cell{select(out, neg, c.m), select(out, neg, c.x), select(out, neg, c.y)};
                    }
                    storeu(cm + k, c.m);
                    storeu(cx + k, c.x);
                    storeu(cy + k, c.y);
                    if constexpr (Local) best.template offer_within<Ragged>(dp::max3(c), jv, nb);
                    d = up;
                    l = c;
                    jv = add(jv, one);
                }
                left = l;
                diag = d;
            };
            run_columns<Banded>(lo, hi, in_lo, in_hi, columns);
        }
        if constexpr (Local) best.end_row(i, a.lens_a);
    }
    if constexpr (Local) best.store(a);
}

// Scores over rolling rows: the cells of the full fill, each row overwritten in
// place from left to right with the diagonal kept in a register.
template <typename V, bool Linear, bool Local, bool Ragged, int PM>
void score_body(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    using T = typename V::scalar;
    using Cell = dp::AffineCell<V>;
    constexpr int W = V::lanes;
    constexpr int Mode = kModeOf<Local>;
    const int32_t R = a.rows;
    const int32_t C = a.cols;
    const dp::GapCosts<T> gs(a.gap_open_a, a.gap_extend_a, a.gap_open_b, a.gap_extend_b);
    const dp::GapCosts<V> g(set1<V>(gs.oa), set1<V>(gs.ea), set1<V>(gs.ob), set1<V>(gs.eb));
    const V zero = set1<V>(T(0));
    const V one = set1<V>(T(1));
    T* rm = a.dp_m;
    T* rx = a.dp_x;
    T* ry = a.dp_y;
    int32_t nl[W];
    for (int l = 0; l < W; ++l) nl[l] = a.lens_b != nullptr ? a.lens_b[l] : C;

    // Row 0.
    for (int32_t j = 0; j <= C; ++j) {
        for (int l = 0; l < W; ++l) {
            const size_t k = static_cast<size_t>(j) * W + l;
            if constexpr (Linear) {
                rm[k] = Local || j == 0 ? T(0) : linear_border<T>(j, gs.ea);
            } else {
                const dp::AffineCell<T> c = dp::affine_row0<Mode>(j, gs);
                rm[k] = c.m;
                rx[k] = c.x;
                ry[k] = c.y;
            }
        }
    }
    // Global scores of lanes whose A has i letters, read from the rolling row.
    const auto read_global = [&](int32_t i) {
        for (int l = 0; l < W; ++l) {
            if (a.lens_a[l] != i) continue;
            const size_t k = static_cast<size_t>(nl[l]) * W + l;
            if constexpr (Linear)
                a.scores[l] = rm[k];
            else
                a.scores[l] = dp::max3(dp::AffineCell<T>{rm[k], rx[k], ry[k]});
        }
    };
    if constexpr (!Local) read_global(0);

    SubstLookup<PM, V> look;
    look.bind(s);
    alignas(16) T table[8 * W];
    T active[W];
    V best = zero;
    V nb = zero;
    if constexpr (Ragged) nb = loadu(s.lens_b_real);

    for (int32_t i = 1; i <= R; ++i) {
        inter_row_profile(s, i, table, active);
        look.load_row(table);
        const auto live_row = cmpgt(loadu(active), zero);
        V jv = one;
        if constexpr (Linear) {
            V diag = loadu(rm);
            const T b0 = Local ? T(0) : linear_border<T>(i, gs.eb);
            V left = set1<V>(b0);
            storeu(rm, left);
            for (int32_t j = 1; j <= C; ++j) {
                T* p = rm + static_cast<size_t>(j) * W;
                const V up = loadu(p);
                const V t = dp::clamp_local<Mode>(dp::linear_cell(look.at(j), diag, up, left, g));
                if constexpr (Local) {
                    auto live = mask_and(live_row, cmpgt(t, best));
                    if constexpr (Ragged) live = mask_and(live, cmpge(nb, jv));
                    best = select(live, t, best);
                    jv = add(jv, one);
                }
                storeu(p, t);
                diag = up;
                left = t;
            }
        } else {
            Cell diag{loadu(rm), loadu(rx), loadu(ry)};
            const dp::AffineCell<T> c0 = dp::affine_col0<Mode>(i, gs);
            Cell left{set1<V>(c0.m), set1<V>(c0.x), set1<V>(c0.y)};
            storeu(rm, left.m);
            storeu(rx, left.x);
            storeu(ry, left.y);
            for (int32_t j = 1; j <= C; ++j) {
                const size_t k = static_cast<size_t>(j) * W;
                const Cell up{loadu(rm + k), loadu(rx + k), loadu(ry + k)};
                Cell c = dp::affine_cell(look.at(j), diag, up, left, g);
                c.m = dp::clamp_local<Mode>(c.m);
                if constexpr (Local) {
                    auto live = mask_and(live_row, cmpgt(dp::max3(c), best));
                    if constexpr (Ragged) live = mask_and(live, cmpge(nb, jv));
                    best = select(live, dp::max3(c), best);
                    jv = add(jv, one);
                }
                storeu(rm + k, c.m);
                storeu(rx + k, c.x);
                storeu(ry + k, c.y);
                diag = up;
                left = c;
            }
        }
        if constexpr (!Local) read_global(i);
    }
    if constexpr (Local) storeu(a.scores, best);
}


// The column profile of the score-only fills, in the calling thread's scratch:
// entry (c, j) holds in lane l the score of A letter c against lane l's B letter
// at column j (letter 0 past the lane's nl[l] letters). Letters are
// `letter_pitch` = (cols + 1) x W values apart.
template <int W, typename T>
const T* column_profile(const InterGroupArgsT<T>& a, const int32_t* nl, size_t& letter_pitch) {
    const int32_t N = std::max(a.alphabet_size, 1);
    const int32_t C = a.cols;
    letter_pitch = (static_cast<size_t>(C) + 1) * W;
    std::vector<T>& prof = thread_scratch<T>().column_profile;
    const size_t need = static_cast<size_t>(N) * letter_pitch;
    if (prof.size() < need) prof.resize(need, T(0));
    T* out = prof.data();
    for (int32_t c = 0; c < N; ++c) {
        const T* row = a.matrix + static_cast<size_t>(c) * static_cast<size_t>(a.alphabet_size);
        T* e = out + static_cast<size_t>(c) * letter_pitch;
        for (int l = 0; l < W; ++l) {
            const uint8_t* b = a.codes_b[l];
            for (int32_t j = 1; j <= nl[l]; ++j) e[static_cast<size_t>(j) * W + l] = row[b[j - 1]];
            for (int32_t j = nl[l] + 1; j <= C; ++j) e[static_cast<size_t>(j) * W + l] = row[0];
        }
    }
    return out;
}

// Lane l's profile rows for DP row i: the entries of its own A letter, letter 0
// past its A (then not live).
template <int W, typename T>
bool lane_rows(const InterGroupArgsT<T>& a, const T* profile, size_t letter_pitch, int32_t i, const T** prof,
               T* on) {
    bool all = true;
    for (int l = 0; l < W; ++l) {
        const bool in = i <= a.lens_a[l];
        const size_t c = in ? a.codes_a[l][i - 1] : 0u;
        prof[l] = profile + c * letter_pitch;
        on[l] = in ? T(1) : T(0);
        all = all && in;
    }
    return all;
}

// The profile rows and live masks (all ones in a lane inside its A) of DP rows
// i..i+NR-1; true when some lane has finished its A in one of them.
template <int NR, typename V, int W = V::lanes, typename T = typename V::scalar>
bool block_rows(const InterGroupArgsT<T>& a, const T* profile, size_t letter_pitch, int32_t i,
                const T* (&prof)[NR][W], typename V::Mask (&live)[NR]) {
    bool masked = false;
    for (int r = 0; r < NR; ++r) {
        T on[W];
        if (!lane_rows<W>(a, profile, letter_pitch, i + r, prof[r], on)) masked = true;
        live[r] = cmpgt(loadu(on), set1<V>(T(0)));
    }
    return masked;
}

// One lane from each row of the column profile: lane l of p[l][k..].
template <typename V>
inline V lane_scores(const typename V::scalar* const* p, size_t k) {
    if constexpr (V::lanes == 2)
        return lanes_of(loadu(p[0] + k), loadu(p[1] + k));
    else
        return lanes_of(loadu(p[0] + k), loadu(p[1] + k), loadu(p[2] + k), loadu(p[3] + k));
}

// Affine scores over two rolling rows, H (the largest of M, X and Y) and F (X),
// with Y carried along the row: exact when both open costs are at least +0, as a
// vertical step out of X through H never beats the X-to-X step then.
//
// Rows run two at a time where they can: the second row takes the first row's
// cells straight from registers, so the rolling rows are read and written once
// per two rows and the two rows' Y carries are independent chains. Every cell
// sees the same operations as when the rows run one by one.
//
// Substitution scores come from a column profile built once per call: entry
// (c, j) holds in lane l the score of A letter c against lane l's B letter at
// column j (letter 0 past its B). A row takes lane l from the entry of lane l's
// own A letter, one load per lane and no per-row pass.
//
// Local best: over M when both extends are at least zero (no gap state then
// exceeds the M or border value it descends from), else over H. Only the value
// is wanted, so each row keeps its own running maximum and they are merged at
// the end: the largest candidate above zero is the same in any order, and a NaN
// candidate never wins.
template <typename V, bool Local, bool Ragged, bool BestOverH>
struct TwoRowScores {
    using T = typename V::scalar;
    using M = typename V::Mask;
    static constexpr int W = V::lanes;

    const InterGroupArgsT<T>& a;
    V oa, ea, ob, eb;
    V zero = set1<V>(T(0));
    V neg = set1<V>(neg_inf<T>());
    T* rh;
    T* rf;
    const T* profile = nullptr;
    size_t letter_pitch = 0;
    V best[2];
    V nb;
    int32_t nl[W];
    int32_t min_b = 0;

    TwoRowScores(const InterGroupArgsT<T>& args, const InterSetup<V>& s) : a(args) {
        oa = set1<V>(a.gap_open_a);
        ea = set1<V>(a.gap_extend_a);
        ob = set1<V>(a.gap_open_b);
        eb = set1<V>(a.gap_extend_b);
        rh = a.dp_m;
        rf = a.dp_x;
        best[0] = zero;
        best[1] = zero;
        nb = zero;
        if constexpr (Ragged) nb = loadu(s.lens_b_real);
        min_b = a.cols;
        for (int l = 0; l < W; ++l) {
            nl[l] = a.lens_b != nullptr ? a.lens_b[l] : a.cols;
            min_b = std::min(min_b, nl[l]);
        }
        profile = column_profile<W>(a, nl, letter_pitch);
    }

    void read_global(int32_t i) {
        for (int l = 0; l < W; ++l)
            if (a.lens_a[l] == i) a.scores[l] = rh[static_cast<size_t>(nl[l]) * W + l];
    }
    bool lane_ends_at(int32_t i) const {
        for (int l = 0; l < W; ++l)
            if (a.lens_a[l] == i) return true;
        return false;
    }

    // Columns j0..j1 of rows i..i+NR-1, prof[r] holding row i+r's profile rows.
    // RowMask: some lane is past its A in one of the rows (live[r] says which
    // are not); ColMask: some lane is past its B.
    template <int NR, bool RowMask, bool ColMask>
    void columns(int32_t j0, int32_t j1, const T* const (*prof)[W], V* diag_io, V* mf_io, V* e_io, const M* live) {
        // Everything the loop carries is local: the vector stores may alias any
        // memory, so members would be reloaded and stored at every column.
        T* const h_row = rh;
        T* const f_row = rf;
        const V o_a = oa, e_a = ea, o_b = ob, e_b = eb, z = zero, n_b = nb;
        V diag[NR], mf[NR], e[NR], bst[NR];
        const T* p[NR][W];
        for (int r = 0; r < NR; ++r) {
            diag[r] = diag_io[r];
            mf[r] = mf_io[r];
            e[r] = e_io[r];
            bst[r] = best[r];
            for (int l = 0; l < W; ++l) p[r][l] = prof[r][l];
        }
        for (int32_t j = j0; j <= j1; ++j) {
            M cl{};
            if constexpr (ColMask) cl = cmpge(n_b, set1<V>(static_cast<T>(j)));
            const size_t k = static_cast<size_t>(j) * W;
            V up = loadu(h_row + k);
            V uf = loadu(f_row + k);
#pragma GCC unroll 2
            for (int r = 0; r < NR; ++r) {
                V m = add(lane_scores<V>(p[r], k), diag[r]);
                if constexpr (Local) m = max_keep(m, z);
                // (p - e) vs (q - e) picks as p vs q does, the extend being a
                // number (rounding is monotone, and equal differences of
                // unequal operands are never zeros of opposite sign), so the
                // extend is subtracted once, from the winner: the same bits.
                const V y = sub(max_keep(sub(mf[r], o_a), e[r]), e_a);
                const V f = sub(max_keep(sub(up, o_b), uf), e_b);
                const V mfr = max_keep(m, f);
                const V h = max_keep(mfr, y);
                if constexpr (Local) {
                    V c = BestOverH ? h : m;
                    if constexpr (RowMask) c = select(live[r], c, z);
                    if constexpr (ColMask) c = select(cl, c, z);
                    bst[r] = max_keep(bst[r], c);
                }
                diag[r] = up;
                mf[r] = mfr;
                e[r] = y;
                up = h;
                uf = f;
            }
            storeu(h_row + k, up);
            storeu(f_row + k, uf);
        }
        for (int r = 0; r < NR; ++r) {
            diag_io[r] = diag[r];
            mf_io[r] = mf[r];
            e_io[r] = e[r];
            best[r] = bst[r];
        }
    }

    // Rows i..i+NR-1 (NR = 1 or 2).
    template <int NR>
    void rows(int32_t i) {
        const T* prof[NR][W];
        M live[NR];
        const bool masked = block_rows<NR, V>(a, profile, letter_pitch, i, prof, live);
        V diag[NR], mf[NR], e[NR];
        diag[0] = loadu(rh);
        for (int r = 0; r < NR; ++r) {
            e[r] = neg;
            mf[r] = Local ? zero : set1<V>(affine_border<T>(i + r, a.gap_extend_b, a.gap_open_b));
            if (r + 1 < NR) diag[r + 1] = mf[r];
        }
        storeu(rh, mf[NR - 1]);
        storeu(rf, Local ? neg : mf[NR - 1]);
        const int32_t C = a.cols;
        if (!Local || !masked) {
            if constexpr (Local && Ragged) {
                columns<NR, false, false>(1, min_b, prof, diag, mf, e, live);
                columns<NR, false, true>(min_b + 1, C, prof, diag, mf, e, live);
            } else {
                columns<NR, false, false>(1, C, prof, diag, mf, e, live);
            }
        } else {
            if constexpr (Ragged) {
                columns<NR, true, false>(1, min_b, prof, diag, mf, e, live);
                columns<NR, true, true>(min_b + 1, C, prof, diag, mf, e, live);
            } else {
                columns<NR, true, false>(1, C, prof, diag, mf, e, live);
            }
        }
    }

    void run() {
        const int32_t R = a.rows;
        const int32_t C = a.cols;
        for (int32_t j = 0; j <= C; ++j) {
            const T vh = Local || j == 0 ? T(0) : affine_border<T>(j, a.gap_extend_a, a.gap_open_a);
            for (int l = 0; l < W; ++l) {
                rh[j * W + l] = vh;
                rf[j * W + l] = neg_inf<T>();
            }
        }
        if constexpr (!Local) read_global(0);
        int32_t i = 1;
        while (i <= R) {
            // A global lane ending at row i is read before row i + 1 overwrites it.
            if (i < R && (Local || !lane_ends_at(i))) {
                rows<2>(i);
                i += 2;
            } else {
                rows<1>(i);
                i += 1;
            }
            if constexpr (!Local) read_global(i - 1);
        }
        if constexpr (Local) storeu(a.scores, max_keep(best[0], best[1]));
    }
};

template <typename V, bool Local, bool Ragged, bool BestOverH>
void score_two_row(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    TwoRowScores<V, Local, Ragged, BestOverH> k(a, s);
    k.run();
}

// Local linear scores over one rolling row, for finite costs. Every cell is then
// a number of at least zero (column 0 and row 0 are zero, the clamp keeps it
// there, and a finite cost never makes a NaN out of such values), so the cell's
// value is max(diagonal + S, up - e_b, 0, left - e_a) whatever the order of the
// maxima, and every order gives the same bits wherever the value is not zero
// (a zero only changes its sign, which no later sum or comparison with a
// nonzero operand sees, and the best ignores zeros). The clamp is therefore
// taken before the left term, so the chain along a row is one subtraction and
// one maximum, and NR rows run together: row r + 1 takes row r's cell from a
// register, the NR chains overlap, and the rolling row is read and written once
// per NR rows. Each row keeps its own running best (only the value is wanted).
// Substitution scores come from the column profile, one load per lane.
template <typename V, bool Ragged>
struct LinearLocalScores {
    using T = typename V::scalar;
    using M = typename V::Mask;
    static constexpr int W = V::lanes;
    static constexpr int kRows = W == 2 ? 3 : 2;

    const InterGroupArgsT<T>& a;
    T* rh;
    const T* profile = nullptr;
    size_t letter_pitch = 0;
    V best[kRows];
    V nb;
    int32_t nl[W];
    int32_t min_b = 0;

    LinearLocalScores(const InterGroupArgsT<T>& args, const InterSetup<V>& s) : a(args), rh(args.dp_m) {
        for (int r = 0; r < kRows; ++r) best[r] = set1<V>(T(0));
        nb = set1<V>(T(0));
        if constexpr (Ragged) nb = loadu(s.lens_b_real);
        min_b = a.cols;
        for (int l = 0; l < W; ++l) {
            nl[l] = a.lens_b != nullptr ? a.lens_b[l] : a.cols;
            min_b = std::min(min_b, nl[l]);
        }
        profile = column_profile<W>(a, nl, letter_pitch);
    }

    // Columns j0..j1 of rows i..i+NR-1. RowMask: some lane is past its A in one
    // of the rows (live[r] says which are not); ColMask: some lane is past its B.
    template <int NR, bool RowMask, bool ColMask>
    void columns(int32_t j0, int32_t j1, const T* const (*prof)[W], V* diag_io, V* left_io, const M* live) {
        T* const h_row = rh;
        const V e_a = set1<V>(a.gap_extend_a), e_b = set1<V>(a.gap_extend_b), z = set1<V>(T(0)), n_b = nb;
        V diag[NR], left[NR], bst[NR];
        const T* p[NR][W];
        for (int r = 0; r < NR; ++r) {
            diag[r] = diag_io[r];
            left[r] = left_io[r];
            bst[r] = best[r];
            for (int l = 0; l < W; ++l) p[r][l] = prof[r][l];
        }
        for (int32_t j = j0; j <= j1; ++j) {
            M cl{};
            if constexpr (ColMask) cl = cmpge(n_b, set1<V>(static_cast<T>(j)));
            const size_t k = static_cast<size_t>(j) * W;
            V up = loadu(h_row + k);
#pragma GCC unroll 4
            for (int r = 0; r < NR; ++r) {
                V t = max_keep(add(diag[r], lane_scores<V>(p[r], k)), sub(up, e_b));
                // The operands of these maxima are ordered so that no copy is
                // needed; with no NaN about that changes at most a zero's sign,
                // and the clamp gives +0 to every cell that is not above zero.
                t = max_keep(max_keep(z, t), sub(left[r], e_a));
                V c = t;
                if constexpr (RowMask) c = select(live[r], c, z);
                if constexpr (ColMask) c = select(cl, c, z);
                bst[r] = max_keep(c, bst[r]);
                diag[r] = up;
                left[r] = t;
                up = t;
            }
            storeu(h_row + k, up);
        }
        for (int r = 0; r < NR; ++r) {
            diag_io[r] = diag[r];
            left_io[r] = left[r];
            best[r] = bst[r];
        }
    }

    template <int NR>
    void rows(int32_t i) {
        const T* prof[NR][W];
        M live[NR];
        const bool masked = block_rows<NR, V>(a, profile, letter_pitch, i, prof, live);
        // Column 0 is zero in every row: the diagonal of column 1 and the left cell.
        V diag[NR], left[NR];
        for (int r = 0; r < NR; ++r) diag[r] = left[r] = set1<V>(T(0));
        const int32_t jb = Ragged ? min_b : a.cols;
        if (masked) {
            columns<NR, true, false>(1, jb, prof, diag, left, live);
            if constexpr (Ragged) columns<NR, true, true>(jb + 1, a.cols, prof, diag, left, live);
        } else {
            columns<NR, false, false>(1, jb, prof, diag, left, live);
            if constexpr (Ragged) columns<NR, false, true>(jb + 1, a.cols, prof, diag, left, live);
        }
    }

    void run() {
        const int32_t R = a.rows;
        std::fill(rh, rh + (static_cast<size_t>(a.cols) + 1) * W, T(0));
        int32_t i = 1;
        for (; i + kRows - 1 <= R; i += kRows) rows<kRows>(i);
        for (; i <= R; ++i) rows<1>(i);
        V b = best[0];
        for (int r = 1; r < kRows; ++r) b = max_keep(b, best[r]);
        storeu(a.scores, b);
    }
};

template <typename V, bool Ragged>
void score_linear_local(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    LinearLocalScores<V, Ragged> k(a, s);
    k.run();
}

template <typename V, bool Linear, bool Local, bool Ragged, bool Banded>
void fill_pm(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    switch (s.profile_mode) {
        case 0: return fill_body<V, Linear, Local, Ragged, Banded, 0>(a, s);
        case 1: return fill_body<V, Linear, Local, Ragged, Banded, 1>(a, s);
        case 2: return fill_body<V, Linear, Local, Ragged, Banded, 2>(a, s);
        case 3: return fill_body<V, Linear, Local, Ragged, Banded, 3>(a, s);
        default: return fill_body<V, Linear, Local, Ragged, Banded, -1>(a, s);
    }
}

template <typename V, bool Linear, bool Local, bool Ragged>
void score_pm(const InterGroupArgsT<typename V::scalar>& a, const InterSetup<V>& s) {
    switch (s.profile_mode) {
        case 0: return score_body<V, Linear, Local, Ragged, 0>(a, s);
        case 1: return score_body<V, Linear, Local, Ragged, 1>(a, s);
        case 2: return score_body<V, Linear, Local, Ragged, 2>(a, s);
        case 3: return score_body<V, Linear, Local, Ragged, 3>(a, s);
        default: return score_body<V, Linear, Local, Ragged, -1>(a, s);
    }
}


// Whether every lane with letters has a finite banded result: the local best, or
// the global end cell's value as the per-pair banded fill picks it (the first
// state holding the largest value, by greater-or-equal).
template <bool Linear, typename T>
bool banded_results_finite(const InterGroupArgsT<T>& a, int W, bool local) {
    for (int l = 0; l < W; ++l) {
        const int32_t m = a.lens_a[l];
        if (m < 1) continue;
        T v;
        if (local) {
            v = a.scores[l];
        } else {
            const int32_t n = a.lens_b != nullptr ? a.lens_b[l] : a.cols;
            const size_t k = (static_cast<size_t>(m) * (static_cast<size_t>(a.cols) + 1) + n) * W + l;
            if constexpr (Linear) {
                v = a.dp_m[k];
            } else {
                int32_t st;
                v = dp::picked3(dp::AffineCell<T>{a.dp_m[k], a.dp_x[k], a.dp_y[k]}, st);
            }
        }
        if (!std::isfinite(v)) return false;
    }
    return true;
}

template <typename V, bool Linear>
void fill_entry(InterGroupArgsT<typename V::scalar>& a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    InterSetup<V> s;
    inter_setup(s, a);
    const bool local = a.mode == 1;
    if (a.band_lo != nullptr) {
        const auto clear_tables = [&] {
            const size_t cells = (static_cast<size_t>(a.rows) + 1) * (static_cast<size_t>(a.cols) + 1) * W;
            std::fill(a.dp_m, a.dp_m + cells, neg_inf<T>());
            if constexpr (!Linear) {
                std::fill(a.dp_x, a.dp_x + cells, neg_inf<T>());
                std::fill(a.dp_y, a.dp_y + cells, neg_inf<T>());
            }
        };
        const auto fill = [&] {
            if (local)
                fill_pm<V, Linear, true, false, true>(a, s);
            else
                fill_pm<V, Linear, false, false, true>(a, s);
        };
        // Walks under non-finite costs can leave the band: clear the whole tables
        // then, so they read -infinity rather than an earlier group's cells.
        const bool cleared = !costs_finite(a);
        if (cleared) clear_tables();
        fill();
        // Finite costs can still overflow in T: a walk from a lane's non-finite
        // result can reach cells this fill never wrote, so fill once more over
        // cleared tables.
        if (!cleared && !banded_results_finite<Linear>(a, W, local)) {
            clear_tables();
            fill();
        }
    } else if (local && a.lens_b != nullptr) {
        fill_pm<V, Linear, true, true, false>(a, s);
    } else if (local) {
        fill_pm<V, Linear, true, false, false>(a, s);
    } else {
        fill_pm<V, Linear, false, false, false>(a, s);
    }
}

template <typename V>
void fill_dispatch(InterGroupArgsT<typename V::scalar>* a) {
    if (a->linear)
        fill_entry<V, true>(*a);
    else
        fill_entry<V, false>(*a);
}

template <typename V>
void score_dispatch(InterGroupArgsT<typename V::scalar>* ap) {
    auto& a = *ap;
    // Two rows serve when all four costs are finite and both opens at least +0;
    // a negative zero or a non-finite cost takes the three-row form, whose
    // roundings and NaN propagation the two-row one would not repeat.
    const auto plain_open = [](typename V::scalar o) { return std::isfinite(o) && o >= 0 && !std::signbit(o); };
    const bool two_row = !a.linear && plain_open(a.gap_open_a) && plain_open(a.gap_open_b) &&
                         std::isfinite(a.gap_extend_a) && std::isfinite(a.gap_extend_b);
    const bool local = a.mode == 1;
    const bool ragged = a.lens_b != nullptr;
    const bool linear_local_profile = a.linear && local && costs_finite(a);
    InterSetup<V> s;
    // The two-row and the linear local fills read their scores from the column
    // profile, not the lane masks.
    inter_setup(s, a, !two_row && !linear_local_profile);
    if (linear_local_profile) {
        if (ragged) return score_linear_local<V, true>(a, s);
        return score_linear_local<V, false>(a, s);
    }
    if (a.linear) {
        if (!local) return score_pm<V, true, false, false>(a, s);
        if (ragged) return score_pm<V, true, true, true>(a, s);
        return score_pm<V, true, true, false>(a, s);
    }
    if (two_row) {
        if (!local) return score_two_row<V, false, false, false>(a, s);
        // With both extends at least zero the largest M is the largest cell value.
        if (a.gap_extend_a >= 0 && a.gap_extend_b >= 0) {
            if (ragged) return score_two_row<V, true, true, false>(a, s);
            return score_two_row<V, true, false, false>(a, s);
        }
        if (ragged) return score_two_row<V, true, true, true>(a, s);
        return score_two_row<V, true, false, true>(a, s);
    }
    if (!local) return score_pm<V, false, false, false>(a, s);
    if (ragged) return score_pm<V, false, true, true>(a, s);
    score_pm<V, false, true, false>(a, s);
}

}  // namespace

}  // namespace inter

void inter_fill_f64(InterGroupArgsT<double>* args) { inter::fill_dispatch<simd::Vec<double>>(args); }
void inter_fill_f32(InterGroupArgsT<float>* args) { inter::fill_dispatch<simd::Vec<float>>(args); }
void inter_score_only_f64(InterGroupArgsT<double>* args) { inter::score_dispatch<simd::Vec<double>>(args); }
void inter_score_only_f32(InterGroupArgsT<float>* args) { inter::score_dispatch<simd::Vec<float>>(args); }
int32_t inter_lanes_f64() { return simd::Vec<double>::lanes; }
int32_t inter_lanes_f32() { return simd::Vec<float>::lanes; }

}  // namespace varkel
#else
namespace varkel {
void inter_fill_f64(InterGroupArgsT<double>*) {}
void inter_fill_f32(InterGroupArgsT<float>*) {}
void inter_score_only_f64(InterGroupArgsT<double>*) {}
void inter_score_only_f32(InterGroupArgsT<float>*) {}
int32_t inter_lanes_f64() { return 0; }
int32_t inter_lanes_f32() { return 0; }
}  // namespace varkel
#endif
