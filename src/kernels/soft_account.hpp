#pragma once
// The accounting of the scaled soft forward-backward passes, written once for
// the per-pair passes (one pair: double) and the two-lane bodies (one pair per
// lane of the two-lane vector): the range tests, the row rescaling rule, the
// partition function, the count scales with their tests, the underflow-loss
// bound, and the count formulas. Both kinds of pass close every row here, so a
// mend to one reaches the other.
//
// Two settings tell the passes apart (AccountPolicy): the loss constant (the
// linear lane bodies use half the others'), and whether the pass rescales its
// row sums with the row (the lanes: their counts take the scales after the
// rescaling, and that rescaling is one more rounding of each sum) or keeps them
// in the row's units before it (the per-pair passes: the scales before the
// rescaling are tested too).
//
// Inline code here is compiled into the plain routines and into the kernel
// copies built for another instruction set: each copy in its own namespace.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernels/simd/isa_ns.hpp"

namespace varkel::soft_detail {
inline namespace VARKEL_ISA_NS {

// ---- rules ----------------------------------------------------------------------

constexpr double kWindowHi = 0x1p256;
constexpr double kWindowLo = 0x1p-256;
constexpr double kLossLimit = 0x1p-45;
constexpr double kLn2 = 0.6931471805599453;

// The floor every computed backward cell carries on top of its value (see the
// loss bound below), in the units of the row it is computed in: at least
// DBL_MIN, 2^53 times the largest rounding error (2^-1075) of one operation
// whose result lies below DBL_MIN (at most 8 such operations go into a cell).
// A pass whose backward recurrence rounds a product of a backward value and a
// weight w on its own (not inside a fused multiply-add) takes DBL_MIN / w for
// its smallest such weight, so that a cell at the floor never yields a result
// below DBL_MIN, which is slow to compute; at most 2^-1000 (the bound grows
// with the floor), beyond which such products just take their time. The end
// mass of a local row, when at least DBL_MIN, needs no floor (with_floor).
inline double backward_floor(double w_min) {
    if (!(w_min > 0.0) || w_min >= 1.0) return DBL_MIN;
    const double f = DBL_MIN / w_min;
    return f < 0x1p-1000 ? f : 0x1p-1000;
}

// The end mass t of a backward row with the floor: t itself when t >= DBL_MIN
// (every cell of the row is then at least DBL_MIN, and the rounding of its
// operations relative), else t + floor.
inline double with_floor(double t, double floor) { return t >= DBL_MIN ? t : t + floor; }

// A shrinking rescaling adds DBL_MIN: it covers the rounding of the values it
// pushes below DBL_MIN and leaves every value above 2^-969 as it was.
constexpr double kShrinkFloor = DBL_MIN;

// Row exponents stay within +-2^29: every exponent expression of the passes adds
// or subtracts at most three of them (and a rescaling step of about a thousand),
// which then cannot overflow 32 bits. A pair whose scale leaves that range (a log
// Z beyond about 3.7e8) fails like any other pair out of range.
constexpr int32_t kExponentLimit = 1 << 29;
inline bool exponent_out_of_range(int32_t e) { return e > kExponentLimit || e < -kExponentLimit; }

// Row maximum that remembers a NaN: once a NaN has been seen the result stays NaN,
// so the range test that follows (!(r <= DBL_MAX)) catches it.
inline double max_sticky(double r, double v) { return (v > r || v != v) ? v : r; }

// The maximum of 0 and p[lo..hi] by max_sticky (a NaN stays).
inline double row_max_sticky(const double* p, int32_t lo, int32_t hi) {
    double r = 0.0;
    for (int32_t j = lo; j <= hi; ++j) r = max_sticky(r, p[j]);
    return r;
}

// Whether a row maximum is out of range: infinite, NaN, or a nonzero value below
// the smallest normal double (its row has already lost precision to underflow).
inline bool row_max_out_of_range(double r) { return !(r <= DBL_MAX) || (r != 0.0 && r < DBL_MIN); }

// The power of two that brings a row's maximum r back near 1, or 0 when r is 0 or
// inside the window [2^-256, 2^256].
inline int32_t rescale_exponent(double r) {
    if (r == 0.0 || (r >= kWindowLo && r <= kWindowHi)) return 0;
    return static_cast<int32_t>(std::ilogb(r));
}

// ---- lanes ------------------------------------------------------------------------
// A pair is one lane of a double; the lane bodies' rows hold one pair per lane
// of their vector.

template <class N>
struct LaneOf {
    static constexpr int count = N::lanes;
    static double get(const N& v, int l) { return extract(v, l); }
};
template <>
struct LaneOf<double> {
    static constexpr int count = 1;
    static double get(double v, int) { return v; }
};

// ---- partition function ------------------------------------------------------------

// Z = mant * 2^E and log Z; ok false when Z is 0, infinite or NaN (then Z is
// taken as 1 in the units of E0, so that log_z still holds a number).
struct Partition {
    double mant = 1.0;
    int32_t E = 0;
    double log_z = 0.0;
    bool ok = false;
};

// The partition function after the forward pass: in global mode from the end
// cell's value (in the units of row m), in local mode from the row sums of rows
// 0..m, each brought to the largest row exponent. Row i's exponent and sum are
// exps[i * stride] and sums[i * stride].
inline Partition partition_of(bool local, double end_value, const int32_t* exps, const double* sums, int64_t stride,
                              int32_t m) {
    double v;
    int32_t E0;
    if (!local) {
        v = end_value;
        E0 = exps[m * stride];
    } else {
        E0 = exps[0];
        for (int32_t i = 1; i <= m; ++i)
            if (exps[i * stride] > E0) E0 = exps[i * stride];
        v = 0.0;
        for (int32_t i = 0; i <= m; ++i) v = v + std::ldexp(sums[i * stride], exps[i * stride] - E0);
    }
    Partition z;
    z.ok = v > 0.0 && v <= DBL_MAX;
    if (!z.ok) v = 1.0;
    const int32_t kz = std::ilogb(v);
    z.mant = std::ldexp(v, -kz);
    z.E = E0 + kz;
    z.log_z = std::fma(static_cast<double>(z.E), kLn2, std::log(z.mant));
    return z;
}

// ---- the backward account ------------------------------------------------------------

struct AccountPolicy {
    double K;            // the loss constant (see the bound)
    bool sums_rescaled;  // the row sums are rescaled with the row (lanes)
};
constexpr AccountPolicy kPairPolicy{32.0, false};
constexpr AccountPolicy kLaneLinearPolicy{16.0, true};
constexpr AccountPolicy kLaneAffinePolicy{32.0, true};

// What the counts of a row weigh in the bound of their own products: h, the
// weights that multiply the horizontal sums (plus one per further sum of the
// row); v, the weight of the vertical sum; letters, the number of per-letter
// sums of diagonal products.
struct CountWeights {
    double h;
    double v;
    double letters;
};

// The factors that turn a row's products of stored values into expected counts:
// u (forward row i times backward row i before its rescaling), l (after it), dq
// and d (forward row i - 1 times backward row i, before and after; 0 in row 0).
struct RowScales {
    double u = 0.0, l = 0.0, dq = 0.0, d = 0.0;
};

// The backward pass's running account of one pair: 1 / mant and E of Z, the
// loss bound L and its unit, whether a count factor overflowed, and the backward
// exponent of the row closed last.
//
// The loss bound. The forward pass computes F', the backward pass B+; F and B
// are the exact forward and backward weights of the pair (cells c, stored values
// times 2^e or 2^f of their row; local mode's start and end masses are part of
// the recurrences). Apart from rounding relative to a value (the passes' error
// of about 1e-12), every operation whose result lies below the smallest normal
// double (DBL_MIN) may lose up to 2^-1075 in its row's units:
//   - a forward cell can lose mass, delta_c <= DBL_MIN per cell and state in the
//     units it is computed in (a lost late start mass of a local row included),
//     and that loss reaches Z through B(c): Z - Z' = sum_c delta_c B(c);
//   - the backward pass never loses mass: every cell takes a floor
//     (backward_floor, with_floor) where its row is formed and kShrinkFloor when
//     a shrinking rescaling pushes it below DBL_MIN, each above the rounding
//     losses of the operations it covers, and a late local end mass that stays
//     out is replaced by DBL_MIN per cell. So B+ >= B cell by cell, and B+ - B is
//     junk of at most floor per cell and state (times cF in the units of a row
//     that grew), carried back by the exact recurrence.
// Hence, with r_i and q_i the forward and backward row maxima (state sums),
// l_i = 2^(e_i + f_i) / Z and J = floor / DBL_MIN:
//   - forward losses: sum_c delta_c B(c) <= sum_c delta_c B+(c)
//       <= Z sum_i (n + 1) DBL_MIN cB q_i l_i (cB: the forward row grew from
//       the units it was computed in);
//   - junk: sum_c j_c F(c), with F(c) <= F'(c) + the forward losses carried to
//       c; the first part is <= Z sum_i (n + 1) DBL_MIN J cF r_i l_i, the second
//       is sum_c1 delta_c1 (junk carried back to c1) <= the forward term again,
//       since B+(c1) holds that junk.
// Every term is first order: a path that both passes drop (its start lost in
// F', its end lost to B's rounding) still reaches B+ through the floor, so the
// forward term of the row where F' lost it sees it, whatever the rows between.
// Z and every count (a count sums at most m + n steps of a path) are thus within
// L and (m + n) L of the exact ones, L the sum of these terms over Z; K >= 2
// covers the factor 2, and the per-operation loss is 2^-53 of DBL_MIN. The count
// products round too: each sum of n + 1 products loses at most (n + 1) 2^-1075
// in its scale (bounded with the same unit), and a sum rescaled with its row once
// more 2^-1075 in the scale after the rescaling; the last two terms bound that.
struct BackwardAccount {
    double inv = 1.0;
    int32_t E = 0;
    double unit = 0.0;
    double junk = 1.0;  // the floor over DBL_MIN
    double L = 0.0;
    bool bad = false;
    int32_t f = 0;

    BackwardAccount() = default;
    BackwardAccount(int32_t cols, double K, const Partition& z, double floor)
        : inv(1.0 / z.mant), E(z.E), unit(((static_cast<double>(cols) + 1.0) * K) * DBL_MIN), junk(floor / DBL_MIN) {}

    // Closes backward row i of a pair that rescaled it by 2^-k: e_i and e_prev
    // (e_(i-1), or e_i in row 0) the forward row exponents, r the forward row
    // maximum, q_pre and q the backward row maximum before and after rescaling,
    // b0 a local band's out-of-band column-0 backward value (rescaled, 0
    // otherwise), units the row's exponent before its rescaling (the previous
    // row's, unless a late end mass moved it). False when the row's exponent
    // leaves the range (the pass stops); a count factor above DBL_MAX sets bad.
    bool close_row(int32_t i, int32_t e_i, int32_t e_prev, double r, double q_pre, double q, double b0, int32_t units,
                   int32_t k, const CountWeights& w, const AccountPolicy& pol, RowScales& s) {
        const int32_t f_i = units + k;
        if (exponent_out_of_range(f_i)) return false;
        const int32_t k_eff = f_i - f;
        s.u = std::ldexp(inv, e_i + units - E);
        s.l = std::ldexp(inv, e_i + f_i - E);
        s.dq = i >= 1 ? std::ldexp(inv, e_prev + units - E) : 0.0;
        s.d = i >= 1 ? std::ldexp(inv, e_prev + f_i - E) : 0.0;
        if (pol.sums_rescaled) {
            if (!(s.l <= DBL_MAX) || !(s.d <= DBL_MAX)) bad = true;
        } else {
            if (!(s.u <= DBL_MAX) || !(s.l <= DBL_MAX) || !(s.dq <= DBL_MAX)) bad = true;
        }
        const double cF = k_eff < 0 ? std::ldexp(1.0, -k_eff) : 1.0;
        const double cB = (i >= 1 && e_prev > e_i) ? std::ldexp(1.0, e_prev - e_i) : 1.0;
        L = std::fma(s.l, std::fma(cB, max_sticky(q, b0), r * cF * junk) * unit, L);
        L = L + unit * (s.u * w.h + s.dq * ((w.v + q_pre) + 3.0));
        // Sums rescaled with the row round once more, by at most 2^-1075 each.
        if (pol.sums_rescaled) L = L + (s.l * w.h + s.d * (w.v + w.letters)) * 0x1p-1074;
        f = f_i;
        return true;
    }

    // Whether the finished pass kept its factors finite and its loss in bounds.
    bool within_bounds() const { return !bad && L <= kLossLimit; }
};

// The per-lane range test and rescaling rule of a row maximum: k, and failed
// set when the maximum is out of range (then k = 0).
inline int32_t row_rule(double r, bool& failed) {
    if (row_max_out_of_range(r)) {
        failed = true;
        return 0;
    }
    return rescale_exponent(r);
}

// The same for every lane of N (lanes already failed keep k = 0 in the forward
// pass, where sticky marks that).
template <class N>
inline bool row_rules(const N& rmax, bool* failed, int32_t* k, bool sticky) {
    bool any = false;
    for (int l = 0; l < LaneOf<N>::count; ++l) {
        k[l] = 0;
        bool out = false;
        const int32_t kl = row_rule(LaneOf<N>::get(rmax, l), out);
        if (out) failed[l] = true;
        if (!out && !(sticky && failed[l])) k[l] = kl;
        any = any || k[l] != 0;
    }
    return any;
}

// ---- counts -------------------------------------------------------------------------

// The expected gap steps of a linear pass: ext_a = sum of u H ga over the rows
// with horizontal steps, ext_b = sum of d V gb over the rows i >= 1.
struct LinearCounts {
    double ext_a = 0.0, ext_b = 0.0;
    void add_row(bool h_row, bool inner, double H, double V, double ga, double gb, double s_h, double s_v) {
        if (h_row) ext_a = std::fma(H * ga, s_h, ext_a);
        if (inner) ext_b = std::fma(V * gb, s_v, ext_b);
    }
    bool finite() const { return std::isfinite(ext_a) && std::isfinite(ext_b); }
};

// The expected gap steps and openings of an affine pass: steps Hy (horizontal)
// and Vx (vertical, rows i >= 1) times the row's scale, openings Hoy goa (rows
// with horizontal steps) times the row's scale and Vox gob (rows i >= 1) times
// the cross-row scale.
struct AffineCounts {
    double ext_a = 0.0, open_a = 0.0, ext_b = 0.0, open_b = 0.0;
    void add_row(bool open_row, bool inner, double Hy, double Hoy, double Vx, double Vox, double goa, double gob,
                 double s_row, double s_cross) {
        if (inner) ext_b = std::fma(Vx, s_row, ext_b);
        ext_a = std::fma(Hy, s_row, ext_a);
        if (open_row) open_a = std::fma(Hoy * goa, s_row, open_a);
        if (inner) open_b = std::fma(Vox * gob, s_cross, open_b);
    }
    bool finite() const {
        return std::isfinite(ext_a) && std::isfinite(open_a) && std::isfinite(ext_b) && std::isfinite(open_b);
    }
};

// The scales a row's counts take: before the row's rescaling when its sums keep
// the row's units (per pair), after it when they were rescaled with the row.
inline double row_scale(const RowScales& s, const AccountPolicy& pol) { return pol.sums_rescaled ? s.l : s.u; }
inline double cross_scale(const RowScales& s, const AccountPolicy& pol) { return pol.sums_rescaled ? s.d : s.dq; }

// The gap counts of row i in every lane of N whose rows hold it (counted[l]),
// from the row's sums in N.
template <class N>
inline void add_linear_rows(LinearCounts* c, const bool* counted, bool h_row, bool inner, const N& H, const N& V,
                            double ga, double gb, const RowScales* s, const AccountPolicy& pol) {
    for (int l = 0; l < LaneOf<N>::count; ++l)
        if (counted[l])
            c[l].add_row(h_row, inner, LaneOf<N>::get(H, l), LaneOf<N>::get(V, l), ga, gb, row_scale(s[l], pol),
                         cross_scale(s[l], pol));
}
template <class N>
inline void add_affine_rows(AffineCounts* c, const bool* counted, bool open_row, bool inner, const N& Hy,
                            const N& Hoy, const N& Vx, const N& Vox, double goa, double gob, const RowScales* s,
                            const AccountPolicy& pol) {
    for (int l = 0; l < LaneOf<N>::count; ++l)
        if (counted[l])
            c[l].add_row(open_row, inner, LaneOf<N>::get(Hy, l), LaneOf<N>::get(Hoy, l), LaneOf<N>::get(Vx, l),
                         LaneOf<N>::get(Vox, l), goa, gob, row_scale(s[l], pol), cross_scale(s[l], pol));
}

// The expected substitutions of a row: each letter's sum of diagonal products
// times the cross-row scale d, added into the gradient row of the row's letter.
template <class Sums>
inline void add_letter_sums(double* grow, int32_t N, Sums&& sum_of, double d) {
    for (int32_t x = 0; x < N; ++x) grow[x] = std::fma(d, sum_of(x), grow[x]);
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::soft_detail
