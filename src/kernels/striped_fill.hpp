#pragma once
// Striped full fills of one affine pair: the score-table fill keeps VM, VX, VY in
// the striped layout; the pointers fill keeps six rolling rows and writes one
// MoveCode byte per cell and state into ptr_m, ptr_x, ptr_y (same layout).
// Scores, end cells, tables and pointer bytes equal the scalar fills' bit for bit.
#include <algorithm>

#include "kernels/fill_args.hpp"
#include "kernels/striped_core.hpp"
#include "recurrence/dp_common.hpp"

namespace varkel::kern {

// Row 0 and column 0 of the scalar fills, from the costs in T.
template <typename T, int Mode>
inline dp::AffineCell<T> border_row0(int32_t j, T oa, T ea) {
    if constexpr (Mode == kGlobal)
        return {j == 0 ? T(0) : ninf<T>(), ninf<T>(), j == 0 ? ninf<T>() : dp::affine_border<T>(j, ea, oa)};
    else
        return {T(0), ninf<T>(), ninf<T>()};
}
template <typename T, int Mode>
inline dp::AffineCell<T> border_col0(int32_t i, T ob, T eb) {
    if constexpr (Mode == kGlobal)
        return {ninf<T>(), dp::affine_border<T>(i, eb, ob), ninf<T>()};
    else
        return {T(0), ninf<T>(), ninf<T>()};
}

// The column-0 horizontal candidate of a row and its source code (the scalar
// fills compare the two subtraction pairs: M wins ties).
template <typename T>
inline T col0_candidate(const dp::AffineCell<T>& c0, T oa, T ea, T& code_cand, int& src) {
    const T cm = (c0.m - oa) - ea;
    const T cx = (c0.x - oa) - ea;
    src = cm >= cx ? 0 : 1;
    code_cand = src ? cx : cm;
    return cx > cm ? cx : cm;
}
// The candidate alone, for the fills that keep no codes.
template <typename T>
inline T col0_candidate(const dp::AffineCell<T>& c0, T oa, T ea) {
    T code_cand;
    int src;
    return col0_candidate(c0, oa, ea, code_cand, src);
}

// Three striped rows (M, X, Y) of W * S values each.
template <typename T>
struct StripedRows {
    T* m;
    T* x;
    T* y;
};

// Row-0 cells written into striped rows: column c >= 1 takes
// cell(c), positions past the end -infinity.
template <typename T, int W, typename CellOf>
inline void striped_row0(const StripedRows<T>& row, int32_t cols, int32_t S, CellOf cell) {
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k) {
            const int64_t c = column_of(s, k, S);
            dp::AffineCell<T> v{ninf<T>(), ninf<T>(), ninf<T>()};
            if (c <= cols) v = cell(static_cast<int32_t>(c));
            const size_t p = static_cast<size_t>(s) * W + k;
            row.m[p] = v.m;
            row.x[p] = v.x;
            row.y[p] = v.y;
        }
}

// M, X and the horizontal candidates of one row. prev/cur: the striped rows
// without column 0; p0: the previous row's column 0. With Codes the M and X
// bytes go to pm_code / px_code (W per segment) and the candidates' compared
// values and source bits to ccode / srcbits.
template <class V, int Mode, bool Codes>
inline void row_m_x_cand(int32_t S, const typename V::scalar* prof, StripedRows<typename V::scalar> prev,
                         StripedRows<typename V::scalar> cur, const dp::AffineCell<typename V::scalar>& p0,
                         const VGaps<V>& g, typename V::scalar* cand, typename V::scalar* ccode = nullptr,
                         uint8_t* srcbits = nullptr, uint8_t* pm_code = nullptr, uint8_t* px_code = nullptr) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const V zero = set1<V>(T(0));
    for (int32_t s = 0; s < S; ++s) {
        const size_t o = static_cast<size_t>(s) * W;
        const V dm = diag_in<V>(prev.m, s, S, p0.m);
        const V dx = diag_in<V>(prev.x, s, S, p0.x);
        const V dy = diag_in<V>(prev.y, s, S, p0.y);
        V m = add(loadu(prof + o), max3v(dm, dx, dy));
        if constexpr (Mode == kLocal) m = max_keep(m, zero);
        const dp::AffineCell<V> xc =
            dp::x_candidates(dp::AffineCell<V>{loadu(prev.m + o), loadu(prev.x + o), loadu(prev.y + o)}, g);
        const V xm = xc.m, xx = xc.x, xy = xc.y;
        const V x = dp::max3(xc);
        storeu(cur.m + o, m);
        storeu(cur.x + o, x);
        // The candidates from M and X of the horizontal step (the chain term is
        // the Y pass's).
        const V cm = sub(sub(m, g.oa), g.ea);
        const V cx = sub(sub(x, g.oa), g.ea);
        storeu(cand + o, max_keep(cm, cx));
        if constexpr (Codes) {
            const auto src_m = cmpge(cm, cx);
            storeu(ccode + o, select(src_m, cm, cx));
            srcbits[s] = static_cast<uint8_t>(mask_bits(mask_not(src_m)) & ((1 << W) - 1));
            const int dm_first = mask_bits(mask_and(cmpge(dm, dx), cmpge(dm, dy)));
            const int dm_second = mask_bits(cmpge(dx, dy));
            const int stop = Mode == kLocal ? mask_bits(cmpge(zero, m)) : 0;
            store_codes<W>(pm_code + o, dm_first, dm_second, stop);
            const int x_first = mask_bits(mask_and(cmpge(xm, xx), cmpge(xm, xy)));
            const int x_second = mask_bits(cmpge(xx, xy));
            store_codes<W>(px_code + o, x_first, x_second, 0);
        }
    }
}

// The first column (in column order) of a finished row whose largest state
// value is the row's maximum, when that maximum is strictly greater than `best`:
// where a cell-by-cell search with strict improvement ends within the row.
// Returns 0 when no cell of the row beats `best`. The maximum is found with
// vectors; a maximum that only a position past the end of B holds sends the
// search through the cells one by one.
template <class V>
inline int64_t row_best_column(int32_t S, int32_t n, StripedRows<typename V::scalar> row, typename V::scalar best,
                               typename V::scalar& value) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    V top = set1<V>(ninf<T>());
    for (int32_t s = 0; s < S; ++s) {
        const size_t o = static_cast<size_t>(s) * W;
        top = max_keep(top, max3v(loadu(row.m + o), loadu(row.x + o), loadu(row.y + o)));
    }
    T lanes[W];
    storeu(lanes, top);
    T rmax = lanes[0];
    for (int k = 1; k < W; ++k)
        if (lanes[k] > rmax) rmax = lanes[k];
    if (!(rmax > best)) return 0;
    const V target = set1<V>(rmax);
    int64_t col = static_cast<int64_t>(n) + 1;
    for (int32_t s = 0; s < S; ++s) {
        const size_t o = static_cast<size_t>(s) * W;
        int bits = mask_bits(cmpeq(max3v(loadu(row.m + o), loadu(row.x + o), loadu(row.y + o)), target));
        for (int k = 0; bits != 0; ++k, bits >>= 1) {
            if (!(bits & 1)) continue;
            const int64_t c = column_of(s, k, S);
            if (c <= n && c < col) col = c;
        }
    }
    if (col <= n) {
        value = rmax;
        return col;
    }
    // Column order: lane by lane, segment by segment within a lane.
    T b = best;
    col = 0;
    for (int32_t k = 0; k < W; ++k)
        for (int32_t s = 0; s < S; ++s) {
            const int64_t c = column_of(s, k, S);
            if (c > n) break;
            const size_t p = static_cast<size_t>(s) * W + k;
            const T v = dp::max3(dp::AffineCell<T>{row.m[p], row.x[p], row.y[p]});
            if (v > b) {
                b = v;
                col = c;
            }
        }
    value = b;
    return col;
}

// The local end search of one finished row: the first cell in column order
// whose largest state value beats the best so far.
template <class V>
inline void offer_row(int32_t S, int32_t n, int32_t i, StripedRows<typename V::scalar> row,
                      dp::LocalBest<typename V::scalar>& best) {
    using T = typename V::scalar;
    T value;
    const int64_t c = row_best_column<V>(S, n, row, best.value, value);
    if (c == 0) return;
    const size_t p = static_cast<size_t>(position_of<V::lanes>(static_cast<int32_t>(c), S));
    best.offer(dp::AffineCell<T>{row.m[p], row.x[p], row.y[p]}, i, static_cast<int32_t>(c));
}

// The global end: cell (m, n) in the state of its largest value.
template <typename T>
inline void global_end(StripedFillArgsT<T>* a, const dp::AffineCell<T>& c) {
    int32_t st;
    a->score = static_cast<double>(dp::max3_state(c, st));
    a->end_i = a->len_a;
    a->end_j = a->len_b;
    a->end_state = st;
}

// The score-table fill (Pointers false) and the pointers fill (Pointers true).
template <class V, int Mode, bool Pointers>
void striped_fill_body(StripedFillArgsT<typename V::scalar>* a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const int32_t m = a->len_a;
    const int32_t n = a->len_b;
    const int32_t S = segments_of<W>(n);
    const size_t row_len = static_cast<size_t>(W) * (static_cast<size_t>(S) + 1);
    const size_t seg_len = static_cast<size_t>(W) * static_cast<size_t>(S);
    const size_t cells = (static_cast<size_t>(m) + 1) * row_len;
    DpWorkspace<T>& ws = *a->workspace;
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    const VGaps<V> g(oa, ea, ob, eb);

    grow_to(ws.kernel_profile, static_cast<size_t>(a->alphabet_size) * seg_len);
    grow_to(ws.stripe_aux, 2 * seg_len);
    T* prof = ws.kernel_profile.data();
    T* cand = ws.stripe_aux.data();
    T* ccode = cand + seg_len;
    build_profile<T, W>(prof, a->matrix, a->alphabet_size, a->codes_b, 0, 1, n, S);

    // Tables (score fill) or planes (pointers fill), and the row storage.
    T *VM = nullptr, *VX = nullptr, *VY = nullptr;
    uint8_t *PM = nullptr, *PX = nullptr, *PY = nullptr;
    StripedRows<T> prev{}, cur{};
    if constexpr (Pointers) {
        grow_tables(cells, ws.ptr_m, ws.ptr_x, ws.ptr_y);
        PM = ws.ptr_m.data();
        PX = ws.ptr_x.data();
        PY = ws.ptr_y.data();
        for (AlignedVector<T>* r : {&ws.roll_m, &ws.roll_x, &ws.roll_y, &ws.roll_pm, &ws.roll_px, &ws.roll_py})
            grow_to(*r, std::max<size_t>(seg_len, 1));
        prev = {ws.roll_pm.data(), ws.roll_px.data(), ws.roll_py.data()};
        cur = {ws.roll_m.data(), ws.roll_x.data(), ws.roll_y.data()};
        grow_to(ws.hb_leaf, static_cast<size_t>(S) + 1);
    } else {
        grow_tables(cells, ws.vm, ws.vx, ws.vy);
        VM = ws.vm.data();
        VX = ws.vx.data();
        VY = ws.vy.data();
        prev = {VM + W, VX + W, VY + W};
    }
    uint8_t* srcbits = ws.hb_leaf.data();

    // Row 0.
    const dp::AffineCell<T> c00 = border_row0<T, Mode>(0, oa, ea);
    striped_row0<T, W>(prev, n, S, [&](int32_t c) { return border_row0<T, Mode>(c, oa, ea); });
    if constexpr (Pointers) {
        for (int32_t s = 0; s < S; ++s)
            for (int32_t k = 0; k < W; ++k) {
                const size_t p = static_cast<size_t>(s) * W + k;
                PM[W + p] = kMoveStop;
                PX[W + p] = kMoveM;
                PY[W + p] = column_of(s, k, S) < 2 ? kMoveM : kMoveY;
            }
        std::fill(PM, PM + W, uint8_t{kMoveStop});
        std::fill(PX, PX + W, uint8_t{kMoveM});
        std::fill(PY, PY + W, uint8_t{kMoveM});
    } else {
        std::fill(VM, VM + W, ninf<T>());
        std::fill(VX, VX + W, ninf<T>());
        std::fill(VY, VY + W, ninf<T>());
        VM[0] = c00.m;
        VX[0] = c00.x;
        VY[0] = c00.y;
    }

    dp::LocalBest<T> best;
    dp::AffineCell<T> p0 = c00;
    for (int32_t i = 1; i <= m; ++i) {
        const size_t base = static_cast<size_t>(i) * row_len;
        const dp::AffineCell<T> c0 = border_col0<T, Mode>(i, ob, eb);
        if constexpr (Pointers) {
            std::fill(PM + base, PM + base + W, uint8_t{kMoveStop});
            std::fill(PX + base, PX + base + W, uint8_t{i == 1 ? kMoveM : kMoveX});
            std::fill(PY + base, PY + base + W, uint8_t{kMoveM});
        } else {
            std::fill(VM + base, VM + base + W, ninf<T>());
            std::fill(VX + base, VX + base + W, ninf<T>());
            std::fill(VY + base, VY + base + W, ninf<T>());
            VM[base] = c0.m;
            VX[base] = c0.x;
            VY[base] = c0.y;
            cur = {VM + base + W, VX + base + W, VY + base + W};
        }
        if (S > 0) {
            const T* P = prof + static_cast<size_t>(a->codes_a[i - 1]) * seg_len;
            T cc0;
            int src0;
            const T cand0 = col0_candidate(c0, oa, ea, cc0, src0);
            if constexpr (Pointers) {
                row_m_x_cand<V, Mode, true>(S, P, prev, cur, p0, g, cand, ccode, srcbits, PM + base + W,
                                            PX + base + W);
                y_chain_and_carry<V, true>(S, cand, cand0, cur.y, g.ea, ccode, cc0, srcbits, src0, PY + base + W);
            } else {
                row_m_x_cand<V, Mode, false>(S, P, prev, cur, p0, g, cand);
                y_chain_and_carry<V, false>(S, cand, cand0, cur.y, g.ea);
            }
            if constexpr (Mode == kLocal) offer_row<V>(S, n, i, cur, best);
        }
        p0 = c0;
        std::swap(prev, cur);
    }

    a->seg_len = S;
    a->lanes = W;
    if constexpr (Mode == kGlobal) {
        // The last row computed (row 0 when m = 0), at column n (column 0 when n = 0).
        if (n == 0) {
            global_end<T>(a, p0);
        } else {
            const int64_t p = position_of<W>(n, S);
            global_end<T>(a, {prev.m[p], prev.x[p], prev.y[p]});
        }
    } else {
        a->score = static_cast<double>(best.value);
        a->end_i = best.i;
        a->end_j = best.j;
        a->end_state = best.state;
    }
}

template <class V>
void striped_fill_scores(StripedFillArgsT<typename V::scalar>* a) {
    if (a->mode == kGlobal)
        striped_fill_body<V, kGlobal, false>(a);
    else
        striped_fill_body<V, kLocal, false>(a);
}

template <class V>
void striped_fill_pointers(StripedFillArgsT<typename V::scalar>* a) {
    if (a->mode == kGlobal)
        striped_fill_body<V, kGlobal, true>(a);
    else
        striped_fill_body<V, kLocal, true>(a);
}

}  // namespace varkel::kern
