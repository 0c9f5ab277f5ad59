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
#include <type_traits>
#include <vector>

#include "batch/engine_types.hpp"
#include "model/settings.hpp"

namespace varkel {

// The cost estimates, in units of one column of one row of a group fill (a
// group row spends about the same per column whatever its lanes hold).
struct BandCosts {
    double own_cell = 1.0;     // one band cell of a problem's own fill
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

// The estimates sample every kBandStride-th row (rows 1, 1 + kBandStride, ...),
// each standing for kBandStride rows: bands move little from row to row.
constexpr int32_t kBandStride = 4;
inline size_t band_slots(int32_t m) { return m > 0 ? static_cast<size_t>((m - 1) / kBandStride + 1) : 0; }

// A problem's band as the cutter weighs it: per sampled row the columns a group
// fill computes for it (its band, one more column on each side), and the cost
// of its own fill.
struct BandRows {
    int32_t m = 0;
    int32_t n = 0;
    const int32_t* lo = nullptr;  // band_slots(m) entries each
    const int32_t* hi = nullptr;
    double own = 0.0;
};

// s's band rows into lo and hi (band_slots(s.m) entries each) as the banded
// aligner sets them: row i spans columns max(1, lo0) .. hi with lo0 = guide(i) -
// band and hi = band + max(guide(i), guide(i + 1) - 1), both within 0 .. n, and
// the last row ends at n (global) or band + guide(m) (local).
template <int Mode>
BandRows band_rows(const BandShape& s, const BandCosts& costs, int32_t* lo, int32_t* hi) {
    const int32_t m = s.m;
    const int32_t n = s.n;
    const int32_t b = s.band;
    // A guide's columns are taken within 0 .. n (a guide not yet checked may
    // stray; the aligner refuses it later).
    const auto guide = [&](int32_t i) {
        return s.guide ? std::clamp(s.guide[i], 0, n) : static_cast<int32_t>(static_cast<int64_t>(i) * n / m);
    };
    int64_t own_cells = 0;
    const size_t slots = band_slots(m);
    for (size_t k = 0; k < slots; ++k) {
        const int32_t i = 1 + static_cast<int32_t>(k) * kBandStride;
        const int32_t gi = guide(i);
        const int32_t lo0 = std::max(0, gi - b);
        int32_t h;
        if (i < m)
            h = std::min(n, b + std::max(gi, guide(i + 1) - 1));
        else if constexpr (Mode == kGlobal)
            h = n;
        else
            h = std::min(n, b + gi);
        own_cells += std::max(0, h - std::max(1, lo0) + 1);
        lo[k] = std::max(1, lo0 - 1);
        hi[k] = std::min(n, h + 1);
    }
    BandRows r;
    r.m = m;
    r.n = n;
    r.lo = lo;
    r.hi = hi;
    r.own = costs.own_cell * static_cast<double>(own_cells * kBandStride);
    return r;
}

// Builds one group at a time: fits() and gain() judge a candidate against the
// group so far, take() adds it, worth() judges the whole group.
class BandGroupCutter {
public:
    BandGroupCutter(const BandCosts& costs, uint64_t width, uint64_t table_budget, uint64_t bytes_per_lane_cell)
        : costs_(costs),
          width_(width),
          max_cells_(bytes_per_lane_cell == 0 ? ~uint64_t{0} : table_budget / (bytes_per_lane_cell * width)) {}

    // Starts an empty group.
    void clear() {
        count_ = 0;
        max_a_ = 0;
        max_b_ = 0;
        member_rows_ = 0.0;
        lo_.clear();
        hi_.clear();
        cells_ = 0;
        own_total_ = 0.0;
    }
    uint64_t count() const { return count_; }

    // Whether r can join the group: a lane is free and the group's tables stay
    // within the budget.
    bool fits(const BandRows& r) const {
        if (count_ >= width_) return false;
        const uint64_t ma = static_cast<uint64_t>(std::max(max_a_, r.m));
        const uint64_t mb = static_cast<uint64_t>(std::max(max_b_, r.n));
        return ma < max_cells_ && mb < max_cells_ && (ma + 1) * (mb + 1) <= max_cells_;
    }
    // What r saves by joining the group: its own fill's cost less what it adds
    // to the group's (positive: it pays).
    double gain(const BandRows& r) const {
        return r.own - (static_cast<double>(added_(r) * kBandStride) + costs_.member_row * static_cast<double>(r.m));
    }
    // Adds r (which fits) to the group.
    void take(const BandRows& r) {
        cells_ += added_(r);
        const size_t slots = band_slots(r.m);
        if (slots > lo_.size()) {
            lo_.resize(slots, 1);
            hi_.resize(slots, 0);
        }
        for (size_t k = 0; k < slots; ++k) {
            const bool empty = hi_[k] < lo_[k];
            lo_[k] = empty ? r.lo[k] : std::min(lo_[k], r.lo[k]);
            hi_[k] = empty ? r.hi[k] : std::max(hi_[k], r.hi[k]);
        }
        own_total_ += r.own;
        max_a_ = std::max(max_a_, r.m);
        max_b_ = std::max(max_b_, r.n);
        member_rows_ += static_cast<double>(r.m);
        ++count_;
    }
    // Whether the group's fill costs less than its members' own fills.
    bool worth() const {
        const double group =
            costs_.group_fixed + static_cast<double>(cells_ * kBandStride) + costs_.member_row * member_rows_;
        return count_ >= 1 && group < own_total_;
    }

private:
    // The sampled columns r adds to the group's rows.
    int64_t added_(const BandRows& r) const {
        const size_t slots = band_slots(r.m);
        const size_t shared = std::min(slots, lo_.size());
        int64_t add = 0;
        for (size_t k = 0; k < shared; ++k) {
            const int32_t glo = lo_[k], ghi = hi_[k];
            add += hi_[k] < lo_[k] ? std::max(0, r.hi[k] - r.lo[k] + 1)
                                   : std::max(r.hi[k], ghi) - std::min(r.lo[k], glo) - (ghi - glo);
        }
        for (size_t k = shared; k < slots; ++k) add += std::max(0, r.hi[k] - r.lo[k] + 1);
        return add;
    }

    BandCosts costs_;
    uint64_t width_;
    uint64_t max_cells_;  // lane cells within the budget
    uint64_t count_ = 0;
    int32_t max_a_ = 0;
    int32_t max_b_ = 0;
    double member_rows_ = 0.0;
    std::vector<int32_t> lo_;  // per sampled row of the group: its columns lo .. hi
    std::vector<int32_t> hi_;
    int64_t cells_ = 0;  // sampled columns of the group's rows
    double own_total_ = 0.0;
};

// The cost estimates of banded lane groups against problems realigned one by
// one. Only affine problems are cut into banded groups (banded linear problems
// never share lanes: each runs the linear banded fill alone), so the values
// describe affine fills: own_cell is a band cell of the scalar banded affine
// fill (float) or of the row kernel's (double), a local fill alone also
// tracking its best cell; member_row and group_fixed are a group fill's lane
// set-up and read-out per member row and its cost per fill.
// `python3 bench/band_costs.py` fits them: it times banded_grad on one thread
// at the process-wide level, fill "interpair" (pairs cut into groups, checked
// with _lane_plan()) against fill "striped" (every pair its own fill) on the
// same pairs, over bands of 2 to 32, A of 30 to 150 letters, groups of 2 up to
// all lanes and member guides 0 to 6 columns apart, fits own_cell, member_row
// and group_fixed by least squares per type and mode, beside the costs both
// fills share (traceback, results), and prints the fit beside these. The values
// are that fit, rounded, over four runs at the SSE2 level, where own_cell held
// within 0.02 and member_row within 0.45. Two stay away from it: the double
// global member_row, which the fit puts at 0.6 in some runs and 1.1 in others,
// stays at 0.6; and the double group_fixed, which the fit puts between 160 and
// 245 (only the batches of three groups tell it from the per-call cost), stays
// at 200.
template <typename T, int Mode>
BandCosts banded_lane_costs() {
    BandCosts c;
    if constexpr (std::is_same_v<T, float>) {
        c.own_cell = Mode == kLocal ? 1.15 : 0.9;
        c.member_row = Mode == kLocal ? 1.1 : 1.4;
        c.group_fixed = Mode == kLocal ? 370.0 : 290.0;
    } else {
        c.own_cell = Mode == kLocal ? 1.13 : 1.05;
        c.member_row = Mode == kLocal ? 2.2 : 0.6;
        c.group_fixed = 200.0;
    }
    return c;
}

// How many of the problems left a banded group looks at for each lane.
constexpr size_t kBandLookahead = 8;

// Cuts `count` problems of one kernel level (ids) into banded lane groups of at
// most `width` lanes. They are ordered by where their guides cross the middle
// row of A (the column less half the rows, in steps of half a band), then by
// their lengths, so that neighbours' bands run close row for row. Groups are
// then formed in that order: the first problem left starts a group, which takes
// from the next few problems left the one that saves most (fits the group's
// lanes and budget, and adds less to the group's fill than its own fill would
// cost), lane after lane, until none saves. A group that costs less than its
// members alone is appended to `groups` (its members to `members`); the members
// of the others go to `singles`. shape_of(id) gives a problem's BandShape.
template <int Mode, class ShapeOf>
void cut_banded_groups(const uint64_t* ids, size_t count, ShapeOf&& shape_of, int32_t bandwidth,
                       const BandCosts& costs, uint64_t width, uint64_t table_budget, uint64_t bytes_per_lane_cell,
                       std::vector<uint64_t>& members, std::vector<LaneGroup>& groups, std::vector<uint64_t>& singles) {
    if (count == 0) return;
    const int64_t step = std::max(1, bandwidth / 2);
    std::vector<BandShape> shapes(count);
    std::vector<BandedGroupKey> keys(count);
    for (size_t k = 0; k < count; ++k) {
        const BandShape s = shape_of(ids[k]);
        shapes[k] = s;
        const int32_t half = s.m / 2;
        const int32_t mid = s.guide ? std::clamp(s.guide[half], 0, s.n)
                                    : static_cast<int32_t>(static_cast<int64_t>(half) * s.n / s.m);
        // Floor division: offsets below zero fall in their own steps.
        const int64_t off = static_cast<int64_t>(mid) - half;
        const int64_t bucket = off >= 0 ? off / step : -((-off + step - 1) / step);
        keys[k] = BandedGroupKey{bucket, s.m, s.n, k};
    }
    std::sort(keys.begin(), keys.end());
    // Every problem's band rows, once, in sorted order.
    std::vector<BandRows> rows(count);
    size_t slots = 0;
    for (size_t k = 0; k < count; ++k) slots += band_slots(shapes[k].m);
    std::vector<int32_t> row_lo(slots), row_hi(slots);
    slots = 0;
    for (size_t k = 0; k < count; ++k) {
        const BandShape& s = shapes[keys[k].index];
        rows[k] = band_rows<Mode>(s, costs, row_lo.data() + slots, row_hi.data() + slots);
        slots += band_slots(s.m);
    }
    // The problems not yet placed, in sorted order, as a doubly linked list over
    // positions 0 .. count - 1 (count: the list's end).
    std::vector<size_t> next(count + 1), prev(count + 1);
    for (size_t k = 0; k <= count; ++k) {
        next[k] = k + 1;
        prev[k] = k == 0 ? count : k - 1;
    }
    size_t head = 0;
    const auto unlink = [&](size_t k) {
        if (k == head)
            head = next[k];
        else
            next[prev[k]] = next[k];
        prev[next[k]] = prev[k];
    };
    BandGroupCutter cutter(costs, width, table_budget, bytes_per_lane_cell);
    std::vector<size_t> taken;
    while (head != count) {
        const size_t first = head;
        unlink(first);
        cutter.clear();
        cutter.take(rows[first]);
        taken.assign(1, first);
        while (cutter.count() < width) {
            size_t best = count;
            double best_gain = 0.0;
            size_t seen = 0;
            for (size_t k = head; k != count && seen < kBandLookahead; k = next[k], ++seen) {
                if (!cutter.fits(rows[k])) continue;
                const double g = cutter.gain(rows[k]);
                if (g > best_gain) {
                    best_gain = g;
                    best = k;
                }
            }
            if (best == count) break;
            cutter.take(rows[best]);
            taken.push_back(best);
            unlink(best);
        }
        if (cutter.worth()) {
            const uint64_t begin = members.size();
            for (size_t k : taken) members.push_back(ids[keys[k].index]);
            groups.push_back(LaneGroup{begin, members.size()});
        } else {
            for (size_t k : taken) singles.push_back(ids[keys[k].index]);
        }
    }
}

}  // namespace varkel
