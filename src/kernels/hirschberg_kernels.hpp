#pragma once
// Linear-memory sweeps of the Hirschberg traceback over striped rows: the half
// sweeps (exact Y chain or prefix-max Y), the local box finders (forward local
// pass and reverse anchored pass) and the base-case pointers fill. Every value,
// byte, best cell and exit score equals the scalar sweeps' bit for bit.
#include <algorithm>

#include "kernels/hirschberg_args.hpp"
#include "kernels/striped_core.hpp"
#include "kernels/striped_fill.hpp"
#include "recurrence/dp_common.hpp"

namespace varkel::kern {

using dp::AffineCell;

// The candidate the scalar base fill keeps (ties M, then X, then Y) and its state.
template <typename T>
inline T picked(const AffineCell<T>& c, uint8_t& code) {
    code = static_cast<uint8_t>(dp::argmax3(c.m, c.x, c.y));
    return code == 0 ? c.m : (code == 1 ? c.x : c.y);
}

template <typename T>
inline dp::GapCosts<T> dp_gaps(T oa, T ea, T ob, T eb) {
    return dp::GapCosts<T>(oa, ea, ob, eb);
}

// Rolling striped rows of a sweep and their column-0 cells.
template <typename T>
struct SweepRows {
    StripedRows<T> prev, cur;
    T* cand;
    T* ramp;
    T* prof;
};

template <typename T, int W>
SweepRows<T> sweep_rows(DpWorkspace<T>& ws, int32_t N, int32_t S, bool pmax) {
    const size_t seg = std::max<size_t>(static_cast<size_t>(S) * W, 1);
    grow_to(ws.hb_kernel_a, 8 * seg);
    grow_to(ws.hb_kernel_b, static_cast<size_t>(N) * seg);
    T* b = ws.hb_kernel_a.data();
    SweepRows<T> r;
    r.prev = {b, b + seg, b + 2 * seg};
    r.cur = {b + 3 * seg, b + 4 * seg, b + 5 * seg};
    r.cand = b + 6 * seg;
    r.ramp = pmax ? b + 7 * seg : nullptr;
    r.prof = ws.hb_kernel_b.data();
    return r;
}

// Stores a striped row's first `cols` columns (and its column 0) into plain rows.
template <typename T, int W>
inline void unstripe(const StripedRows<T>& row, const AffineCell<T>& c0, int32_t cols, int32_t S, T* om, T* ox,
                     T* oy) {
    om[0] = c0.m;
    ox[0] = c0.x;
    oy[0] = c0.y;
    for (int32_t c = 1; c <= cols; ++c) {
        const int64_t p = position_of<W>(c, S);
        om[c] = row.m[p];
        ox[c] = row.x[p];
        oy[c] = row.y[p];
    }
}

// The row-0 cells of an anchored sweep written into striped rows: from the
// corner `left`, a running subtraction along Y over columns 1..cols; positions
// past the end -infinity.
template <typename T, int W>
inline void anchored_row0(const StripedRows<T>& row, AffineCell<T> left, int32_t cols, int32_t S,
                          const dp::GapCosts<T>& gaps) {
    const T NI = ninf<T>();
    for (int32_t c = 1; c <= cols; ++c) {
        const AffineCell<T> v{NI, NI, dp::max3(dp::y_candidates(left, gaps))};
        const int64_t p = position_of<W>(c, S);
        row.m[p] = v.m;
        row.x[p] = v.x;
        row.y[p] = v.y;
        left = v;
    }
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k)
            if (column_of(s, k, S) > cols) {
                const size_t p = static_cast<size_t>(s) * W + k;
                row.m[p] = row.x[p] = row.y[p] = NI;
            }
}

// The prefix-max Y of a row: Y(c) = P(c) - R(c) with P the running maximum of
// C(k - 1) + R(k), R(c) = T(c - 1) * extend. kc: the candidates
// (max(M, X) - open) - extend of every position, cand0 the one of column 0.
template <class V>
inline void pmax_row_y(int32_t S, const typename V::scalar* kc, typename V::scalar cand0,
                       const typename V::scalar* ramp, typename V::scalar* Y) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    V p = set1<V>(ninf<T>());
    for (int32_t s = 0; s < S; ++s) {
        const V c = s == 0 ? shift_in(loadu(kc + static_cast<size_t>(S - 1) * W), cand0)
                           : loadu(kc + static_cast<size_t>(s - 1) * W);
        p = max_keep(p, add(c, loadu(ramp + static_cast<size_t>(s) * W)));
        storeu(Y + static_cast<size_t>(s) * W, p);
    }
    // Exclusive prefix maximum of the lanes' totals, lane 0 first.
    T tot[W];
    storeu(tot, p);
    T before[W];
    T run = ninf<T>();
    for (int k = 0; k < W; ++k) {
        before[k] = run;
        if (tot[k] > run) run = tot[k];
    }
    const V carry = loadu(before);
    for (int32_t s = 0; s < S; ++s) {
        T* ys = Y + static_cast<size_t>(s) * W;
        storeu(ys, sub(max_keep(carry, loadu(ys)), loadu(ramp + static_cast<size_t>(s) * W)));
    }
}

// M, X and the pmax candidates (max(M, X) - open) - extend of one row.
template <class V, bool Clamp>
inline void row_m_x_kcand(int32_t S, const typename V::scalar* prof, StripedRows<typename V::scalar> prev,
                          StripedRows<typename V::scalar> cur, const AffineCell<typename V::scalar>& p0,
                          const VGaps<V>& g, typename V::scalar* kc) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const V zero = set1<V>(T(0));
    for (int32_t s = 0; s < S; ++s) {
        const size_t o = static_cast<size_t>(s) * W;
        V m = add(loadu(prof + o), max3v(diag_in<V>(prev.m, s, S, p0.m), diag_in<V>(prev.x, s, S, p0.x),
                                         diag_in<V>(prev.y, s, S, p0.y)));
        if constexpr (Clamp) m = max_keep(m, zero);
        const V x = dp::affine_x(dp::AffineCell<V>{loadu(prev.m + o), loadu(prev.x + o), loadu(prev.y + o)}, g);
        storeu(cur.m + o, m);
        storeu(cur.x + o, x);
        storeu(kc + o, sub(sub(max_keep(m, x), g.oa), g.ea));
    }
}

// One row of a sweep after its column 0: M, X and Y of every position.
template <class V, bool Clamp, bool Pmax>
inline void sweep_row(int32_t S, const typename V::scalar* P, const SweepRows<typename V::scalar>& r,
                      const AffineCell<typename V::scalar>& p0, const AffineCell<typename V::scalar>& c0,
                      const VGaps<V>& g, typename V::scalar oa, typename V::scalar ea) {
    using T = typename V::scalar;
    if constexpr (Pmax) {
        row_m_x_kcand<V, Clamp>(S, P, r.prev, r.cur, p0, g, r.cand);
        const T k0 = ((c0.x > c0.m ? c0.x : c0.m) - oa) - ea;
        pmax_row_y<V>(S, r.cand, k0, r.ramp, r.cur.y);
    } else {
        if constexpr (Clamp)
            row_m_x_cand<V, kLocal, false>(S, P, r.prev, r.cur, p0, g, r.cand);
        else
            row_m_x_cand<V, kGlobal, false>(S, P, r.prev, r.cur, p0, g, r.cand);
        const T cand0 = col0_candidate(c0, oa, ea);
        y_chain_and_carry<V, false>(S, r.cand, cand0, r.cur.y, g.ea);
    }
}

template <typename T, int W>
inline void build_ramp(T* ramp, int32_t S, T ea) {
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k)
            ramp[static_cast<size_t>(s) * W + k] = static_cast<T>(static_cast<int32_t>(column_of(s, k, S) - 1)) * ea;
}

// Half sweep: the last row of the global recurrences from the block's corner.
template <class V, bool Pmax>
void half_sweep(HalfSweepArgsT<typename V::scalar>* a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const int32_t R = a->row_count, w = a->col_count;
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    const VGaps<V> g(oa, ea, ob, eb);
    const T NI = ninf<T>();
    const bool flag = a->start_flag != 0;
    const int32_t S = segments_of<W>(w);
    const size_t seg = static_cast<size_t>(S) * W;
    SweepRows<T> r = sweep_rows<T, W>(*a->ws, a->alphabet_size, S, Pmax);
    build_profile<T, W>(r.prof, a->matrix, a->alphabet_size, a->codes_b, a->first_col, a->col_step, w, S);
    if constexpr (Pmax) build_ramp<T, W>(r.ramp, S, ea);

    // Row 0: a running subtraction along Y (all -infinity with the flag).
    AffineCell<T> p0{flag ? NI : T(0), NI, NI};
    anchored_row0<T, W>(r.prev, p0, w, S, dp_gaps(oa, ea, ob, eb));
    for (int32_t i = 1; i <= R; ++i) {
        const AffineCell<T> c0{NI, flag && i == 1 ? -eb : dp::max3(dp::x_candidates(p0, dp_gaps(oa, ea, ob, eb))),
                               NI};
        if (S > 0) {
            const uint8_t x = a->codes_a[a->first_row + static_cast<int64_t>(i - 1) * a->row_step];
            sweep_row<V, false, Pmax>(S, r.prof + static_cast<size_t>(x) * seg, r, p0, c0, g, oa, ea);
        }
        p0 = c0;
        std::swap(r.prev, r.cur);
    }
    unstripe<T, W>(r.prev, p0, w, S, a->out_m, a->out_x, a->out_y);
}

// Local box finder: the forward local pass or the reverse anchored pass, the
// best cell searched row by row (first cell in row-major order holding the
// strict maximum above 0). The column travels as an integer.
template <class V, bool Forward, bool Pmax>
void local_box_pass(LocalBoxArgsT<typename V::scalar>* a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    a->score = T(0);
    a->cell_i = 0;
    a->cell_j = 0;
    const int32_t R = a->row_count, w = a->col_count;
    if (R <= 0 || w <= 0) return;
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    const VGaps<V> g(oa, ea, ob, eb);
    const T NI = ninf<T>();
    const int32_t S = segments_of<W>(w);
    const size_t seg = static_cast<size_t>(S) * W;
    SweepRows<T> r = sweep_rows<T, W>(*a->ws, a->alphabet_size, S, Pmax);
    build_profile<T, W>(r.prof, a->matrix, a->alphabet_size, a->codes_b, a->first_col, a->col_step, w, S);
    if constexpr (Pmax) build_ramp<T, W>(r.ramp, S, ea);
    const auto gaps = dp_gaps(oa, ea, ob, eb);

    AffineCell<T> p0{T(0), NI, NI};
    if constexpr (Forward) {
        striped_row0<T, W>(r.prev, w, S, [&](int32_t) { return AffineCell<T>{T(0), NI, NI}; });
    } else {
        anchored_row0<T, W>(r.prev, p0, w, S, gaps);
    }
    T best = T(0);
    for (int32_t i = 1; i <= R; ++i) {
        const AffineCell<T> c0{Forward ? T(0) : NI, dp::max3(dp::x_candidates(p0, gaps)), NI};
        const uint8_t x = a->codes_a[a->first_row + static_cast<int64_t>(i - 1) * a->row_step];
        sweep_row<V, Forward, Pmax>(S, r.prof + static_cast<size_t>(x) * seg, r, p0, c0, g, oa, ea);
        // Best cell: the first column of the row holding a new strict maximum.
        T value;
        const int64_t c = row_best_column<V>(S, w, r.cur, best, value);
        if (c != 0) {
            best = value;
            a->cell_i = i;
            a->cell_j = static_cast<int32_t>(c);
        }
        p0 = c0;
        std::swap(r.prev, r.cur);
    }
    a->score = best;
}

// The value and state that the scalar base fill takes from three candidates:
// the first (M, then X) that is at least both later ones, else the last.
template <class V>
inline V picked3(V a, V b, V c, int& first, int& second) {
    const auto m0 = mask_and(cmpge(a, b), cmpge(a, c));
    const auto m1 = cmpge(b, c);
    first = mask_bits(m0);
    second = mask_bits(m1);
    return select(m0, a, select(m1, b, c));
}

// Base-case pointers fill of a block: the scalar leaf's values and direction
// bytes in the striped layout, planes M, X, Y one after another in hb_leaf.
// A candidate keeps a tie against a later one (the chain wins only when the
// candidate is not at least it).
template <class V>
void base_pointers(BaseFillArgsT<typename V::scalar>* a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    constexpr int kAll = (1 << W) - 1;
    const int32_t R = a->row_count, w = a->col_count;
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    const VGaps<V> g(oa, ea, ob, eb);
    const auto gaps = dp_gaps(oa, ea, ob, eb);
    const T NI = ninf<T>();
    const V vinf = set1<V>(NI);
    const bool flag = a->start_flag != 0;
    const int32_t S = segments_of<W>(w);
    const size_t seg = static_cast<size_t>(S) * W;
    const size_t row_len = static_cast<size_t>(W) * (static_cast<size_t>(S) + 1);
    const size_t plane = (static_cast<size_t>(R) + 1) * row_len;
    DpWorkspace<T>& ws = *a->ws;
    SweepRows<T> r = sweep_rows<T, W>(ws, a->alphabet_size, S, false);
    build_profile<T, W>(r.prof, a->matrix, a->alphabet_size, a->codes_b, a->first_col, a->col_step, w, S);
    grow_tables(3 * plane + static_cast<size_t>(S) + 1, ws.hb_leaf);
    uint8_t* DM = ws.hb_leaf.data();
    uint8_t* DX = DM + plane;
    uint8_t* DY = DX + plane;
    uint8_t* srcbits = DY + plane;
    T* cc = r.ramp == nullptr ? ws.hb_kernel_a.data() + 7 * std::max<size_t>(seg, 1) : r.ramp;

    // Row 0.
    AffineCell<T> p0{flag ? NI : T(0), NI, NI};
    std::fill(DM, DM + row_len, uint8_t{3});
    std::fill(DX, DX + row_len, uint8_t{3});
    std::fill(DY, DY + row_len, uint8_t{3});
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k) {
            const size_t p = static_cast<size_t>(s) * W + k;
            r.prev.m[p] = r.prev.x[p] = r.prev.y[p] = NI;
        }
    {
        AffineCell<T> left = p0;
        for (int32_t c = 1; c <= w; ++c) {
            uint8_t code;
            const AffineCell<T> v{NI, NI, picked(dp::y_candidates(left, gaps), code)};
            const int64_t p = position_of<W>(c, S);
            r.prev.y[p] = v.y;
            DY[W + p] = code;
            left = v;
        }
    }
    for (int32_t i = 1; i <= R; ++i) {
        const size_t base = static_cast<size_t>(i) * row_len;
        AffineCell<T> c0{NI, NI, NI};
        uint8_t cx0 = 1;
        if (flag && i == 1)
            c0.x = -eb;
        else
            c0.x = picked(dp::x_candidates(p0, gaps), cx0);
        std::fill(DM + base, DM + base + W, uint8_t{3});
        std::fill(DX + base, DX + base + W, cx0);
        std::fill(DY + base, DY + base + W, uint8_t{3});
        if (S > 0) {
            const uint8_t xl = a->codes_a[a->first_row + static_cast<int64_t>(i - 1) * a->row_step];
            const T* P = r.prof + static_cast<size_t>(xl) * seg;
            for (int32_t s = 0; s < S; ++s) {
                const size_t o = static_cast<size_t>(s) * W;
                int f, sc;
                const V d = picked3(diag_in<V>(r.prev.m, s, S, p0.m), diag_in<V>(r.prev.x, s, S, p0.x),
                                    diag_in<V>(r.prev.y, s, S, p0.y), f, sc);
                const V m = add(loadu(P + o), d);
                store_codes<W>(DM + base + W + o, f, sc, 0);
                const V x = picked3(sub(sub(loadu(r.prev.m + o), g.ob), g.eb), sub(loadu(r.prev.x + o), g.eb),
                                    sub(sub(loadu(r.prev.y + o), g.ob), g.eb), f, sc);
                store_codes<W>(DX + base + W + o, f, sc, 0);
                storeu(r.cur.m + o, m);
                storeu(r.cur.x + o, x);
                const V cm = sub(sub(m, g.oa), g.ea);
                const V cx = sub(sub(x, g.oa), g.ea);
                const auto from_m = cmpge(cm, cx);
                storeu(cc + o, select(from_m, cm, cx));
                srcbits[s] = static_cast<uint8_t>(mask_bits(mask_not(from_m)) & kAll);
            }
            // Y within lanes, then the carry; codes ride along.
            const T cm0 = (c0.m - oa) - ea;
            const T cx0v = (c0.x - oa) - ea;
            const int src0 = cm0 >= cx0v ? 0 : 1;
            const T cand0 = src0 ? cx0v : cm0;
            uint8_t* yc = DY + base + W;
            V y = vinf;
            for (int32_t s = 0; s < S; ++s) {
                V c;
                int src;
                if (s == 0) {
                    c = shift_in(loadu(cc + seg - W), cand0);
                    src = ((srcbits[S - 1] << 1) | src0) & kAll;
                } else {
                    c = loadu(cc + static_cast<size_t>(s - 1) * W);
                    src = srcbits[s - 1];
                }
                const V chain = sub(y, g.ea);
                const auto win = cmpge(c, chain);
                y = select(win, c, chain);
                storeu(r.cur.y + static_cast<size_t>(s) * W, y);
                const int wb = mask_bits(win);
                store_codes<W>(yc + static_cast<size_t>(s) * W, wb & ~src, wb & src, 0);
            }
            for (int pass = 0; pass < W; ++pass) {
                V carry = sub(shift_in(loadu(r.cur.y + seg - W), NI), g.ea);
                int32_t s = 0;
                for (; s < S; ++s) {
                    T* ys = r.cur.y + static_cast<size_t>(s) * W;
                    const V yv = loadu(ys);
                    const auto up = mask_not(cmpge(yv, carry));
                    if (!any(up)) break;
                    const V raised = select(up, carry, yv);
                    storeu(ys, raised);
                    raise_codes<W>(yc + static_cast<size_t>(s) * W, mask_bits(up));
                    carry = sub(raised, g.ea);
                }
                if (s < S) break;
            }
        }
        p0 = c0;
        std::swap(r.prev, r.cur);
    }
    if (w == 0) {
        a->exit_m = p0.m;
        a->exit_x = p0.x;
        a->exit_y = p0.y;
    } else {
        const int64_t p = position_of<W>(w, S);
        a->exit_m = r.prev.m[p];
        a->exit_x = r.prev.x[p];
        a->exit_y = r.prev.y[p];
    }
    a->segment_length = S;
    a->segment_lanes = W;
}

template <class V>
void local_box(LocalBoxArgsT<typename V::scalar>* a) {
    if (a->prefix_max) {
        if (a->direction)
            local_box_pass<V, true, true>(a);
        else
            local_box_pass<V, false, true>(a);
    } else {
        if (a->direction)
            local_box_pass<V, true, false>(a);
        else
            local_box_pass<V, false, false>(a);
    }
}

}  // namespace varkel::kern
