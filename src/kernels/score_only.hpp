#pragma once
// Striped score-only fills: the Viterbi score of one pair over rolling rows, no
// table and no path. Linear gaps come here as affine costs with both opens 0.
//
// Three forms of the same recurrence, all equal to the scalar fill bit for bit:
// - default (H/E/F): the best state H, the vertical state E and the horizontal
//   state F; taken when both open costs are >= 0;
// - "fused3": M, X and Y, the horizontal chain in the same sweep as M and X;
// - "twopass": M, X and Y, the horizontal chain in a second sweep (the row of the
//   full fills).
// The one-sweep forms seed the carry with the candidate of the lane below, which
// gives the scalar bits only for finite inputs: a problem whose profile or costs
// hold a non-finite value runs the twopass form, which follows the scalar
// maxima step by step.
#include <algorithm>
#include <limits>

#include "kernels/fill_args.hpp"
#include "kernels/striped_core.hpp"
#include "kernels/striped_fill.hpp"
#include "recurrence/dp_common.hpp"

namespace varkel::kern {

template <typename T>
inline bool finite_value(T v) {
    return v - v == T(0);
}

// Rolling-row storage of the score-only forms: `rows` rows of W * S values.
template <typename T>
inline T* score_only_rows(DpWorkspace<T>& ws, size_t seg_len, int rows) {
    grow_to(ws.score_only_aux, static_cast<size_t>(rows) * std::max<size_t>(seg_len, 1));
    return ws.score_only_aux.data();
}

// 0 at positions within B, -infinity past the end.
template <typename T, int W>
inline void fill_mask(T* mask, int32_t n, int32_t S) {
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k) mask[static_cast<size_t>(s) * W + k] = column_of(s, k, S) <= n ? T(0) : ninf<T>();
}

// The local score from the lanes' best values: lane 0 when positive, else +0,
// then each further lane when strictly greater.
template <class V>
inline typename V::scalar reduce_best(V best) {
    using T = typename V::scalar;
    T r = extract(best, 0) > T(0) ? extract(best, 0) : T(0);
    for (int k = 1; k < V::lanes; ++k)
        if (extract(best, k) > r) r = extract(best, k);
    return r;
}

// The rolling rows of the three-state forms: prev (holding row 0, striped,
// -infinity past the end) and cur, then `extra` rows of scratch and the local
// mask.
template <typename T>
struct ThreeStateRows {
    StripedRows<T> prev;
    StripedRows<T> cur;
    T* scratch;
    T* mask;
};
template <typename T, int W, int Mode>
inline ThreeStateRows<T> three_state_rows(DpWorkspace<T>& ws, size_t seg, int32_t n, int32_t S, T oa, T ea,
                                          int extra) {
    T* buf = score_only_rows(ws, seg, 7 + extra);
    ThreeStateRows<T> r{{buf, buf + seg, buf + 2 * seg}, {buf + 3 * seg, buf + 4 * seg, buf + 5 * seg}, buf + 6 * seg,
                        buf + (6 + extra) * seg};
    if constexpr (Mode == kLocal) fill_mask<T, W>(r.mask, n, S);
    striped_row0<T, W>(r.prev, n, S, [&](int32_t c) { return border_row0<T, Mode>(c, oa, ea); });
    return r;
}

// The lazy carry of the one-sweep forms: the chain out of each lane's last
// segment raised into the next lane, pass by pass (at most W); the first pass
// also brings in k_last, the candidate of the lane below. With WithH the raised
// values lift H as well (the H/E/F form); with Best they are offered to `best`
// through the mask.
template <class V, bool WithH, bool Best>
inline void raise_chain(int32_t S, typename V::scalar* y, typename V::scalar* h, V k_last, V ea,
                        const typename V::scalar* mask, V& best) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const size_t seg = static_cast<size_t>(S) * W;
    for (int pass = 0; pass < W; ++pass) {
        const V chain = sub(shift_in(loadu(y + seg - W), ninf<T>()), ea);
        V carry = pass == 0 ? max_keep(shift_in(k_last, ninf<T>()), chain) : chain;
        int32_t s = 0;
        for (; s < S; ++s) {
            const size_t o = static_cast<size_t>(s) * W;
            const V yv = loadu(y + o);
            const auto up = cmpgt(carry, yv);
            if (!any(up)) break;
            const V raised = select(up, carry, yv);
            storeu(y + o, raised);
            if constexpr (WithH) storeu(h + o, max_keep(loadu(h + o), raised));
            if constexpr (Best) best = max_keep(best, add(raised, loadu(mask + o)));
            carry = sub(raised, ea);
        }
        // A pass that stopped early cannot change the last segment.
        if (s < S) break;
    }
}

// The result of the three-state forms: the lanes' best (local) or cell (m, n)
// of the last row (global).
template <class V, int Mode>
inline double three_state_score(V best, const StripedRows<typename V::scalar>& last, int32_t n, int32_t S) {
    using T = typename V::scalar;
    if constexpr (Mode == kLocal) {
        return static_cast<double>(reduce_best(best));
    } else {
        const int64_t p = position_of<V::lanes>(n, S);
        return static_cast<double>(dp::max3(dp::AffineCell<T>{last.m[p], last.x[p], last.y[p]}));
    }
}

// What every score-only form starts from: the lengths, the striped row length
// and the gap costs, as scalars and as vectors.
template <class V>
struct ScoreOnlyFrame {
    int32_t m, n;
    size_t seg;
    typename V::scalar oa, ea, ob, eb;
    VGaps<V> g;
};
template <class V>
inline ScoreOnlyFrame<V> score_only_frame(const ScoreOnlyArgsT<typename V::scalar>& a, int32_t S) {
    const auto oa = a.gap_open_a, ea = a.gap_extend_a, ob = a.gap_open_b, eb = a.gap_extend_b;
    return {a.len_a, a.len_b, static_cast<size_t>(S) * V::lanes, oa, ea, ob, eb, VGaps<V>(oa, ea, ob, eb)};
}

// twopass: the row of the full fills over rolling rows.
template <class V, int Mode>
double score_only_twopass(ScoreOnlyArgsT<typename V::scalar>* a, const typename V::scalar* prof, int32_t S) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const auto [m, n, seg, oa, ea, ob, eb, g] = score_only_frame<V>(*a, S);
    auto [prev, cur, cand, mask] = three_state_rows<T, W, Mode>(*a->workspace, seg, n, S, oa, ea, 1);
    V best = set1<V>(T(0));
    dp::AffineCell<T> p0 = border_row0<T, Mode>(0, oa, ea);
    for (int32_t i = 1; i <= m; ++i) {
        const dp::AffineCell<T> c0 = border_col0<T, Mode>(i, ob, eb);
        const T* P = prof + static_cast<size_t>(a->codes_a[i - 1]) * seg;
        const T cand0 = col0_candidate(c0, oa, ea);
        row_m_x_cand<V, Mode, false>(S, P, prev, cur, p0, g, cand);
        y_chain_and_carry<V, false>(S, cand, cand0, cur.y, g.ea);
        if constexpr (Mode == kLocal) {
            for (int32_t s = 0; s < S; ++s) {
                const size_t o = static_cast<size_t>(s) * W;
                const V v = max3v(loadu(cur.m + o), loadu(cur.x + o), loadu(cur.y + o));
                best = max_keep(best, add(v, loadu(mask + o)));
            }
        }
        p0 = c0;
        std::swap(prev, cur);
    }
    return three_state_score<V, Mode>(best, prev, n, S);
}

// fused3: M, X and Y in one sweep; the carry's first pass brings in the
// candidate of the lane below.
template <class V, int Mode>
double score_only_fused3(ScoreOnlyArgsT<typename V::scalar>* a, const typename V::scalar* prof, int32_t S) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const auto [m, n, seg, oa, ea, ob, eb, g] = score_only_frame<V>(*a, S);
    const V vinf = set1<V>(ninf<T>());
    const V zero = set1<V>(T(0));
    auto [prev, cur, scratch, mask] = three_state_rows<T, W, Mode>(*a->workspace, seg, n, S, oa, ea, 0);
    V best = zero;
    dp::AffineCell<T> p0 = border_row0<T, Mode>(0, oa, ea);
    for (int32_t i = 1; i <= m; ++i) {
        const dp::AffineCell<T> c0 = border_col0<T, Mode>(i, ob, eb);
        const T* P = prof + static_cast<size_t>(a->codes_a[i - 1]) * seg;
        const T cand0 = col0_candidate(c0, oa, ea);
        V y = max_keep(shift_in(vinf, cand0), sub(vinf, g.ea));
        V k_prev = vinf;
        for (int32_t s = 0; s < S; ++s) {
            const size_t o = static_cast<size_t>(s) * W;
            const V dm = diag_in<V>(prev.m, s, S, p0.m);
            const V dx = diag_in<V>(prev.x, s, S, p0.x);
            const V dy = diag_in<V>(prev.y, s, S, p0.y);
            V mv = add(loadu(P + o), max3v(dm, dx, dy));
            if constexpr (Mode == kLocal) mv = max_keep(mv, zero);
            const V xv = dp::affine_x(dp::AffineCell<V>{loadu(prev.m + o), loadu(prev.x + o), loadu(prev.y + o)}, g);
            if (s > 0) y = max_keep(k_prev, sub(y, g.ea));
            storeu(cur.m + o, mv);
            storeu(cur.x + o, xv);
            storeu(cur.y + o, y);
            k_prev = sub(sub(max_keep(mv, xv), g.oa), g.ea);
            if constexpr (Mode == kLocal) best = max_keep(best, add(max3v(mv, xv, y), loadu(mask + o)));
        }
        raise_chain<V, false, Mode == kLocal>(S, cur.y, nullptr, k_prev, g.ea, mask, best);
        p0 = c0;
        std::swap(prev, cur);
    }
    return three_state_score<V, Mode>(best, prev, n, S);
}

// default: H, E and F. BestOverM: the local best over M alone (all four costs
// >= 0, where no gap state exceeds the M it descends from).
template <class V, int Mode, bool BestOverM>
double score_only_hef(ScoreOnlyArgsT<typename V::scalar>* a, const typename V::scalar* prof, int32_t S) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const auto [m, n, seg, oa, ea, ob, eb, g] = score_only_frame<V>(*a, S);
    const V vinf = set1<V>(ninf<T>());
    const V zero = set1<V>(T(0));
    T* buf = score_only_rows(*a->workspace, seg, 6);
    T* hp = buf;
    T* ep = buf + seg;
    T* h = buf + 2 * seg;
    T* e = buf + 3 * seg;
    T* f = buf + 4 * seg;
    T* mask = buf + 5 * seg;
    constexpr bool kMasked = Mode == kLocal && !BestOverM;
    if constexpr (kMasked) fill_mask<T, W>(mask, n, S);
    for (int32_t s = 0; s < S; ++s)
        for (int32_t k = 0; k < W; ++k) {
            const int64_t c = column_of(s, k, S);
            const size_t p = static_cast<size_t>(s) * W + k;
            T hv = ninf<T>();
            if (c <= n) hv = dp::max3(border_row0<T, Mode>(static_cast<int32_t>(c), oa, ea));
            hp[p] = hv;
            ep[p] = ninf<T>();
        }
    V best = zero;
    T h0_prev = dp::max3(border_row0<T, Mode>(0, oa, ea));
    for (int32_t i = 1; i <= m; ++i) {
        const dp::AffineCell<T> c0 = border_col0<T, Mode>(i, ob, eb);
        const T* P = prof + static_cast<size_t>(a->codes_a[i - 1]) * seg;
        const T cand0 = col0_candidate(c0, oa, ea);
        V fv = max_keep(shift_in(vinf, cand0), sub(vinf, g.ea));
        V k_prev = vinf;
        for (int32_t s = 0; s < S; ++s) {
            const size_t o = static_cast<size_t>(s) * W;
            const V hd = diag_in<V>(hp, s, S, h0_prev);
            V mv = add(loadu(P + o), hd);
            if constexpr (Mode == kLocal) mv = max_keep(mv, zero);
            const V ev = max_keep(sub(sub(loadu(hp + o), g.ob), g.eb), sub(loadu(ep + o), g.eb));
            if (s > 0) fv = max_keep(k_prev, sub(fv, g.ea));
            const V gv = max_keep(mv, ev);
            const V hv = max_keep(gv, fv);
            storeu(h + o, hv);
            storeu(e + o, ev);
            storeu(f + o, fv);
            k_prev = sub(sub(gv, g.oa), g.ea);
            if constexpr (BestOverM && Mode == kLocal) best = max_keep(best, mv);
            if constexpr (kMasked) best = max_keep(best, add(hv, loadu(mask + o)));
        }
        raise_chain<V, true, kMasked>(S, f, h, k_prev, g.ea, mask, best);
        h0_prev = dp::max3(c0);
        std::swap(hp, h);
        std::swap(ep, e);
    }
    if constexpr (Mode == kLocal) {
        return static_cast<double>(reduce_best(best));
    } else {
        return static_cast<double>(hp[position_of<W>(n, S)]);
    }
}

template <class V, int Mode>
double score_only_body(ScoreOnlyArgsT<typename V::scalar>* a) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const int32_t m = a->len_a, n = a->len_b;
    const T oa = a->gap_open_a, ea = a->gap_extend_a, ob = a->gap_open_b, eb = a->gap_extend_b;
    if (n == 0) {
        if constexpr (Mode == kLocal) return 0.0;
        if (m == 0) return 0.0;
        // The end cell's maximum over M = -inf, the X border and Y = -inf, by
        // the cell rule: a NaN border leaves -inf, as the scalar fill does.
        const T inf = std::numeric_limits<T>::infinity();
        return static_cast<double>(dp::max3<T>({-inf, dp::affine_border<T>(m, eb, ob), -inf}));
    }
    const int32_t S = segments_of<W>(n);
    const size_t seg = static_cast<size_t>(S) * W;
    DpWorkspace<T>& ws = *a->workspace;
    grow_to(ws.kernel_profile, static_cast<size_t>(a->alphabet_size) * seg);
    T* prof = ws.kernel_profile.data();
    const bool finite = build_profile<T, W>(prof, a->matrix, a->alphabet_size, a->codes_b, 0, 1, n, S) &&
                        finite_value(oa) && finite_value(ea) && finite_value(ob) && finite_value(eb);
    if (a->variant == 1 || !finite) {
        a->form = 1;
        return score_only_twopass<V, Mode>(a, prof, S);
    }
    if (a->variant != 0 || !(oa >= T(0)) || !(ob >= T(0))) {
        a->form = 2;
        return score_only_fused3<V, Mode>(a, prof, S);
    }
    a->form = 3;
    if constexpr (Mode == kLocal) {
        if (ea >= T(0) && eb >= T(0)) return score_only_hef<V, Mode, true>(a, prof, S);
    }
    return score_only_hef<V, Mode, false>(a, prof, S);
}

template <class V>
void striped_score_only(ScoreOnlyArgsT<typename V::scalar>* a) {
    a->score = a->mode == kGlobal ? score_only_body<V, kGlobal>(a) : score_only_body<V, kLocal>(a);
}

}  // namespace varkel::kern
