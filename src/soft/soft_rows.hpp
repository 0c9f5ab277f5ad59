#pragma once
// Per-row column ranges of the soft passes, for a full aligner (the whole row) or
// a banded one (its band by the mode's last-row rule; in global mode row 0 runs
// from column 0, as the border the forward pass writes there always does), and
// the log-space sum.
#include <cmath>
#include <cstdint>
#include <limits>

#include "model/pair_aligner.hpp"

namespace varkel::soft_detail {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// log(e^a + e^b), with -infinity as the neutral element: the larger argument
// enters unchanged and only the difference goes through exp and log1p.
inline double log_add(double a, double b) {
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    if (a > b) return a + std::log1p(std::exp(b - a));
    return b + std::log1p(std::exp(a - b));
}

template <typename A>
struct SoftRows {
    const A& al;

    explicit SoftRows(const A& aligner) : al(aligner) {}

    int32_t m() const { return al.rows; }
    // Global band: row 0's border run from column 0 to the band's last column is
    // part of every path that leaves row 0 right of the band's first column.
    bool row0_border(int32_t i) const { return A::kMode == kGlobal && i == 0; }
    // First column of row i's band.
    int32_t lo0(int32_t i) const {
        if constexpr (A::kBanded)
            return row0_border(i) ? 0 : al.band_lo0(i);
        else
            return (void)i, 0;
    }
    // First column >= 1 of row i's band.
    int32_t lo1(int32_t i) const {
        if constexpr (A::kBanded)
            return row0_border(i) ? 1 : al.band_lo(i);
        else
            return (void)i, 1;
    }
    // Last column of row i's band.
    int32_t hi(int32_t i) const {
        if constexpr (A::kBanded)
            return al.band_hi(i);
        else
            return (void)i, al.cols;
    }
    // Padded range of row i: every cell a pass reads in row i lies in it.
    void pad(int32_t i, int32_t& lo, int32_t& hi_) const {
        if constexpr (A::kBanded) {
            al.band_pad_range(i, lo, hi_);
            if (row0_border(i)) lo = 0;
        } else {
            (void)i;
            lo = 0;
            hi_ = al.cols;
        }
    }
    // The last row whose band holds column 0 (the rows 1..K reached down column 0).
    int32_t col0_last_row() const {
        if constexpr (A::kBanded) {
            int32_t k = 0;
            while (k < al.rows && al.guide[k + 1] <= al.band) ++k;
            return k;
        } else {
            return al.rows;
        }
    }
};

}  // namespace varkel::soft_detail
