#pragma once
// The Viterbi cell, written once: the value step and the "value + direction"
// step for linear and affine gaps, over a number type N. Every scalar fill,
// pointers fill, Hirschberg pass and score-table walk computes its cells here,
// so that all of them round the same operations in the same order. A vector of
// lanes instantiates the value steps by providing its own max_keep and zero_like
// (and + and -); the direction steps run on plain numbers only.
#include <cstdint>

#include "model/move_code.hpp"
#include "model/settings.hpp"

namespace varkel::dp {

// ---- comparison rules --------------------------------------------------------
// For a plain number a mask is a bool.

// Whether a later candidate replaces the kept one: only when strictly greater,
// so a tie and a NaN in the later candidate keep the earlier one.
template <typename N>
inline bool later_wins(N kept, N later) {
    return later > kept;
}

// Whether a >= b (false when either is NaN).
template <typename N>
inline bool at_least(N a, N b) {
    return a >= b;
}

inline bool both(bool a, bool b) { return a && b; }

// if_true where the mask is set, else if_false.
template <typename V>
inline V choose(bool mask, V if_true, V if_false) {
    return mask ? if_true : if_false;
}

// The larger of two candidates, the earlier (kept) one winning ties and NaN.
template <typename N>
inline N max_keep(N kept, N later) {
    return choose(later_wins(kept, later), later, kept);
}

// ---- affine candidates and the two maximum rules -------------------------------

// The M, X and Y values of one affine cell, or three candidates in the order
// M, X, Y (also used for the three direction codes of a cell).
template <typename N>
struct AffineCell {
    N m, x, y;
};

// The largest of three candidates by max_keep in the order M, X, Y: an earlier
// candidate wins a tie, and a NaN in M stays.
template <typename N>
inline N max3(const AffineCell<N>& c) {
    return max_keep(max_keep(c.m, c.x), c.y);
}

// The same maximum and the state that holds it.
template <typename N, typename D>
inline N max3_state(const AffineCell<N>& c, D& state) {
    const auto x_wins = later_wins(c.m, c.x);
    const N t = choose(x_wins, c.x, c.m);
    const D s = choose(x_wins, D(kMoveX), D(kMoveM));
    const auto y_wins = later_wins(t, c.y);
    state = choose(y_wins, D(kMoveY), s);
    return choose(y_wins, c.y, t);
}

// The direction rule of pointer codes, end states and re-derived predecessors:
// M when M >= X and M >= Y, else X when X >= Y, else Y. On numbers it names the
// state of max3; with a NaN among the candidates it may name another one.
template <typename N, typename D = int32_t>
inline D argmax3(N m, N x, N y) {
    return choose(both(at_least(m, x), at_least(m, y)), D(kMoveM), choose(at_least(x, y), D(kMoveX), D(kMoveY)));
}

// The candidate argmax3 names and its state: value and direction always agree.
template <typename N, typename D>
inline N picked3(const AffineCell<N>& c, D& state) {
    const auto m_wins = both(at_least(c.m, c.x), at_least(c.m, c.y));
    const auto x_wins = at_least(c.x, c.y);
    state = choose(m_wins, D(kMoveM), choose(x_wins, D(kMoveX), D(kMoveY)));
    return choose(m_wins, c.m, choose(x_wins, c.x, c.y));
}

// ---- gap costs -----------------------------------------------------------------

// The four gap costs in N: gaps in A (open, extend), gaps in B (open, extend).
template <typename N>
struct GapCosts {
    N oa, ea, ob, eb;
    GapCosts(N open_a, N extend_a, N open_b, N extend_b) : oa(open_a), ea(extend_a), ob(open_b), eb(extend_b) {}
    // Converted once from a parameter record's float64 costs (round to nearest).
    template <typename P>
    explicit GapCosts(const P& p)
        : oa(static_cast<N>(p.gap_open_a)),
          ea(static_cast<N>(p.gap_extend_a)),
          ob(static_cast<N>(p.gap_open_b)),
          eb(static_cast<N>(p.gap_extend_b)) {}
};

// ---- linear gaps ---------------------------------------------------------------
// Candidates: diagonal (diag + s), vertical (up - e_b), horizontal (left - e_a).

template <typename N>
inline N diag_step(N diag, N s) {
    return diag + s;
}
template <typename N>
inline N up_step(N up, const GapCosts<N>& g) {
    return up - g.eb;
}
template <typename N>
inline N left_step(N left, const GapCosts<N>& g) {
    return left - g.ea;
}

// A linear cell from its diagonal, upper and left neighbours (s: the letters'
// substitution score), ties to the diagonal, then to the vertical step. Not clamped.
template <typename N>
inline N linear_cell(N s, N diag, N up, N left, const GapCosts<N>& g) {
    return max_keep(max_keep(diag_step(diag, s), up_step(up, g)), left_step(left, g));
}

// The same cell and the move it came from (M, X or Y).
template <typename N, typename D>
inline N linear_cell_dir(N s, N diag, N up, N left, const GapCosts<N>& g, D& dir) {
    const N d = diag_step(diag, s);
    const N u = up_step(up, g);
    const auto up_wins = later_wins(d, u);
    const N t = choose(up_wins, u, d);
    const D c = choose(up_wins, D(kMoveX), D(kMoveM));
    const N l = left_step(left, g);
    const auto left_wins = later_wins(t, l);
    dir = choose(left_wins, D(kMoveY), c);
    return choose(left_wins, l, t);
}

// ---- affine gaps ---------------------------------------------------------------

// The candidates of X from the cell above (M and Y open a gap, X extends one)
// and of Y from the cell to the left (M and X open, Y extends); the open cost
// is subtracted before the extend cost.
template <typename N>
inline AffineCell<N> x_candidates(const AffineCell<N>& up, const GapCosts<N>& g) {
    return {(up.m - g.ob) - g.eb, up.x - g.eb, (up.y - g.ob) - g.eb};
}
template <typename N>
inline AffineCell<N> y_candidates(const AffineCell<N>& left, const GapCosts<N>& g) {
    return {(left.m - g.oa) - g.ea, (left.x - g.oa) - g.ea, left.y - g.ea};
}

// X from the cell above, Y from the cell to the left (border runs and sweeps).
template <typename N>
inline N affine_x(const AffineCell<N>& up, const GapCosts<N>& g) {
    return max3(x_candidates(up, g));
}
template <typename N>
inline N affine_y(const AffineCell<N>& left, const GapCosts<N>& g) {
    return max3(y_candidates(left, g));
}

// An affine cell from its diagonal, upper and left neighbours (s: the letters'
// substitution score): M = s + max(diagonal M, X, Y) (not clamped), X and Y the
// largest of their candidates.
template <typename N>
inline AffineCell<N> affine_cell(N s, const AffineCell<N>& diag, const AffineCell<N>& up,
                                 const AffineCell<N>& left, const GapCosts<N>& g) {
    return {s + max3(diag), affine_x(up, g), affine_y(left, g)};
}

// The same cell with the three direction codes of a pointers fill: the values
// by max3, each code by argmax3 over the same candidates.
template <typename N, typename D>
inline AffineCell<N> affine_cell_dirs(N s, const AffineCell<N>& diag, const AffineCell<N>& up,
                                      const AffineCell<N>& left, const GapCosts<N>& g, AffineCell<D>& dirs) {
    const AffineCell<N> xc = x_candidates(up, g);
    const AffineCell<N> yc = y_candidates(left, g);
    dirs.m = argmax3<N, D>(diag.m, diag.x, diag.y);
    dirs.x = argmax3<N, D>(xc.m, xc.x, xc.y);
    dirs.y = argmax3<N, D>(yc.m, yc.x, yc.y);
    return {s + max3(diag), max3(xc), max3(yc)};
}

// The same cell where each value is the candidate its code names (picked3), so
// that a walk over the codes always reproduces the values.
template <typename N, typename D>
inline AffineCell<N> affine_cell_picked(N s, const AffineCell<N>& diag, const AffineCell<N>& up,
                                        const AffineCell<N>& left, const GapCosts<N>& g, AffineCell<D>& dirs) {
    AffineCell<N> c;
    c.m = s + picked3(diag, dirs.m);
    c.x = picked3(x_candidates(up, g), dirs.x);
    c.y = picked3(y_candidates(left, g), dirs.y);
    return c;
}

// ---- local mode ----------------------------------------------------------------

// Zero in N; a vector of lanes provides its own (argument-dependent lookup).
template <typename N>
inline N zero_like(N) {
    return N(0);
}

// Local mode clamps a cell value (affine: M) at 0: 0 replaces it only when
// strictly greater, so a NaN and a -0 stay. Global mode keeps it.
template <int Mode, typename N>
inline N clamp_local(N v) {
    if constexpr (Mode == kLocal) return max_keep(v, zero_like(v));
    return v;
}

}  // namespace varkel::dp
