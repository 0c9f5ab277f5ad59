#pragma once
// Cutting banded problems into lane groups. A banded lane group computes, row by
// row, every column from the leftmost to the rightmost band of its members (one
// vector per column, whatever the lanes hold), over lane tables of W x (max A +
// 1) x (max B + 1) cells; a problem realigned by itself computes only its own
// band. A group pays off where its members' bands run close together, row for
// row; the cutter below estimates both costs from the members' guides and keeps a
// group only when it costs less than its members' own fills, and only while its
// tables stay within the lane budget.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/settings.hpp"

namespace varkel {

// The cost estimates, in units of one column of one row of a group fill (a
// group row spends about the same per column whatever its lanes hold).
struct BandCosts {
    double own_cell = 1.0;     // one band cell of a problem's own fill
    double own_row = 0.0;      // per row of a problem's own fill
    double own_fixed = 0.0;    // per problem alone
    double group_row = 0.0;    // per row of a group fill
    double member_row = 0.0;   // per row of a member's lane set-up and read-out
    double group_fixed = 0.0;  // per group fill
};

// One banded problem as the cutter sees it: its lengths, its band half-width
// (already at most n) and its guide (m + 1 columns), or none for the straight
// line from (0, 0) to (m, n).
struct BandShape {
    int32_t m = 0;
    int32_t n = 0;
    int32_t band = 0;
    const int32_t* guide = nullptr;
};

// Builds one group at a time: fits() and pays() judge a candidate against the
// group so far, take() adds it, worth() judges the whole group.
template <int Mode>
class BandGroupCutter {
public:
    BandGroupCutter(const BandCosts& costs, uint64_t width, uint64_t table_budget, uint64_t bytes_per_lane_cell)
        : costs_(costs), width_(width), budget_(table_budget), lane_bytes_(bytes_per_lane_cell * width) {}

    // Starts an empty group with the candidate measured last as its first
    // member (to be taken next).
    void restart() {
        clear();
        delta_ = alone_;
    }
    // Starts an empty group.
    void clear() {
        count_ = 0;
        max_a_ = 0;
        max_b_ = 0;
        member_rows_ = 0.0;
        lo_.clear();
        hi_.clear();
        cells_ = 0.0;
        own_total_ = 0.0;
    }
    uint64_t count() const { return count_; }

    // Whether s can join the group: a lane is free and the group's tables stay
    // within the budget. Measures s for pays() and take().
    bool fits(const BandShape& s) {
        if (count_ >= width_) return false;
        const uint64_t ma = static_cast<uint64_t>(std::max(max_a_, s.m));
        const uint64_t mb = static_cast<uint64_t>(std::max(max_b_, s.n));
        if (lane_bytes_ != 0) {
            const uint64_t cells = budget_ / lane_bytes_;
            if (ma >= cells || mb >= cells || (ma + 1) * (mb + 1) > cells) return false;
        }
        measure_(s);
        return true;
    }
    // Whether s (measured by fits) adds less to the group's cost than its own
    // fill costs; any problem may start a group.
    bool pays(const BandShape& s) const {
        if (count_ == 0) return true;
        const double rows = static_cast<double>(std::max(0, s.m - max_a_));
        return delta_ + costs_.group_row * rows + costs_.member_row * static_cast<double>(s.m) < own_;
    }
    // Adds s (measured by fits) to the group.
    void take(const BandShape& s) {
        const size_t rows = static_cast<size_t>(s.m) + 1;
        if (rows > lo_.size()) {
            lo_.resize(rows, 1);
            hi_.resize(rows, 0);
        }
        for (size_t i = 1; i < rows; ++i) {
            const int32_t glo = lo_[i];
            const int32_t ghi = hi_[i];
            const bool empty = ghi < glo;
            lo_[i] = empty ? cand_lo_[i] : std::min(glo, cand_lo_[i]);
            hi_[i] = empty ? cand_hi_[i] : std::max(ghi, cand_hi_[i]);
        }
        cells_ += delta_;
        own_total_ += own_;
        max_a_ = std::max(max_a_, s.m);
        max_b_ = std::max(max_b_, s.n);
        member_rows_ += static_cast<double>(s.m);
        ++count_;
    }
    // Whether the group's fill costs less than its members' own fills.
    bool worth() const {
        const double group = costs_.group_fixed + cells_ + costs_.group_row * static_cast<double>(max_a_) +
                             costs_.member_row * member_rows_;
        return count_ >= 1 && group < own_total_;
    }

private:
    // Row i's band of s as the banded aligner sets it, columns max(1, lo0) ..
    // hi, and the columns the group fill computes for it, one more on each
    // side; into cand_lo_ and cand_hi_, with own_ (s alone) and delta_ (the
    // columns s adds to the group's rows).
    void measure_(const BandShape& s) {
        const size_t rows = static_cast<size_t>(s.m) + 1;
        if (cand_lo_.size() < rows) {
            cand_lo_.resize(rows);
            cand_hi_.resize(rows);
            line_.resize(rows);
        }
        const int32_t* g = s.guide;
        if (!g) {
            for (size_t i = 0; i < rows; ++i)
                line_[i] = static_cast<int32_t>(static_cast<int64_t>(i) * s.n / std::max(s.m, 1));
            g = line_.data();
        }
        const int32_t b = s.band;
        const int32_t n = s.n;
        int64_t own_cells = 0;
        int64_t delta = 0;
        int64_t alone = 0;
        const size_t group_rows = lo_.size();
        for (size_t i = 1; i < rows; ++i) {
            const int32_t lo0 = std::max(0, g[i] - b);
            int32_t hi;
            if (i + 1 < rows)
                hi = std::min(n, b + std::max(g[i], g[i + 1] - 1));
            else if constexpr (Mode == kGlobal)
                hi = n;
            else
                hi = std::min(n, b + g[i]);
            own_cells += std::max(0, hi - std::max(1, lo0) + 1);
            const int32_t plo = std::max(1, lo0 - 1);
            const int32_t phi = std::min(n, hi + 1);
            cand_lo_[i] = plo;
            cand_hi_[i] = phi;
            int32_t width = std::max(0, phi - plo + 1);
            if (i < group_rows && hi_[i] >= lo_[i])
                width = std::max(phi, hi_[i]) - std::min(plo, lo_[i]) + 1 - (hi_[i] - lo_[i] + 1);
            delta += width;
            alone += std::max(0, phi - plo + 1);
        }
        alone_ = static_cast<double>(alone);
        own_ = costs_.own_fixed + costs_.own_cell * static_cast<double>(own_cells) +
               costs_.own_row * static_cast<double>(s.m);
        delta_ = static_cast<double>(delta);
    }

    BandCosts costs_;
    uint64_t width_;
    uint64_t budget_;
    uint64_t lane_bytes_;
    uint64_t count_ = 0;
    int32_t max_a_ = 0;
    int32_t max_b_ = 0;
    double member_rows_ = 0.0;
    std::vector<int32_t> lo_;  // per row of the group: its padded columns lo .. hi
    std::vector<int32_t> hi_;
    std::vector<int32_t> cand_lo_;  // per row of the candidate measured last
    std::vector<int32_t> cand_hi_;
    std::vector<int32_t> line_;  // the straight guide of a candidate without one
    double cells_ = 0.0;
    double own_total_ = 0.0;
    double own_ = 0.0;
    double delta_ = 0.0;
    double alone_ = 0.0;  // the columns of the candidate alone
};

}  // namespace varkel
