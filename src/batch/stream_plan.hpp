#pragma once
// The lane-group plan of a streaming align: which problems run alone and which
// are aligned several at a time, one per vector lane, in groups of similar
// length. It reads only the problems' lengths.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "batch/engine_types.hpp"

namespace varkel {

// Budgets of one lane group's DP tables: a problem whose tables for `lanes`
// lanes of `bytes` per cell would exceed the budget runs alone.
constexpr uint64_t kLaneHardBudget = 0x140000;  // 1.25 MiB: Viterbi score tables
constexpr uint64_t kLaneSoftBudget = 0x80000;   // 512 KiB: the shared soft pass

struct StreamLaneRules {
    uint64_t width = 1;       // most members of a group
    uint64_t hard_lanes = 0;  // lanes of the hard budget; 0: no hard budget
    uint64_t hard_bytes = 0;  // bytes per cell and lane of the hard budget
    uint64_t soft_lanes = 0;  // lanes of the soft budget; 0: no soft budget
    uint64_t soft_bytes = 0;
    // Problems with more rows than this run alone (Hirschberg would split them).
    uint64_t max_rows = std::numeric_limits<uint64_t>::max();
    // Whether a group's own tables (hard_lanes x (max m + 1) x (max n_b + 1)
    // cells over its members) must stay within the hard budget too, as every
    // member's do alone.
    bool group_budget = false;
};

struct StreamLanePlan {
    std::vector<uint64_t> singles;     // problems that run alone, ascending
    std::vector<uint64_t> lane_order;  // lane candidates in group order
    std::vector<LaneGroup> groups;     // consecutive ranges of lane_order
    uint64_t width = 1;                // most members of a group
};

namespace detail {

// Whether lanes x cells x bytes exceeds budget, without forming the product
// (which can pass 64 bits for huge problems).
inline bool over_lane_budget(uint64_t cells, uint64_t lanes, uint64_t bytes, uint64_t budget) {
    if (lanes == 0 || bytes == 0) return false;
    if (lanes > budget / bytes) return cells > 0;
    return cells > budget / (lanes * bytes);
}

// A stable counting sort of idx by key(idx), keys in [0, max_key]; a stable
// comparison sort (the same order) when the keys span far more than idx holds.
template <typename Key>
void counting_sort(std::vector<uint64_t>& idx, uint64_t max_key, Key key) {
    if (max_key / 4 > idx.size() + 4096) {
        std::stable_sort(idx.begin(), idx.end(), [&](uint64_t x, uint64_t y) { return key(x) < key(y); });
        return;
    }
    std::vector<uint64_t> counter(static_cast<size_t>(max_key) + 2, 0);
    for (uint64_t p : idx) ++counter[static_cast<size_t>(key(p)) + 1];
    for (size_t k = 1; k < counter.size(); ++k) counter[k] += counter[k - 1];
    std::vector<uint64_t> out(idx.size());
    for (uint64_t p : idx) out[static_cast<size_t>(counter[static_cast<size_t>(key(p))]++)] = p;
    idx.swap(out);
}

}  // namespace detail

// The plan of n problems with the lengths len_a(i) (m) and len_b(i) (n_b): a
// problem runs alone when a sequence is empty, when m exceeds max_rows, or when
// its (m + 1)(n_b + 1) cells exceed a budget; the others are ordered by n_b, then
// m, then index, and cut greedily into groups of at most `width` members whose
// n_b stays within 1.25 times the first member's plus 4 (and, under
// group_budget, whose shared tables stay within the hard budget).
template <typename LenA, typename LenB>
StreamLanePlan plan_stream_lanes(uint64_t n, LenA len_a, LenB len_b, const StreamLaneRules& rules) {
    StreamLanePlan plan;
    uint64_t max_m = 0;
    uint64_t max_n = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t m = len_a(i);
        const uint64_t nb = len_b(i);
        const uint64_t cells = (m + 1) * (nb + 1);
        const bool alone = m == 0 || nb == 0 || m > rules.max_rows ||
                           detail::over_lane_budget(cells, rules.hard_lanes, rules.hard_bytes, kLaneHardBudget) ||
                           detail::over_lane_budget(cells, rules.soft_lanes, rules.soft_bytes, kLaneSoftBudget);
        if (alone) {
            plan.singles.push_back(i);
            continue;
        }
        plan.lane_order.push_back(i);
        if (m > max_m) max_m = m;
        if (nb > max_n) max_n = nb;
    }
    detail::counting_sort(plan.lane_order, max_m, len_a);
    detail::counting_sort(plan.lane_order, max_n, len_b);
    const uint64_t c = plan.lane_order.size();
    const uint64_t width = rules.width > 0 ? rules.width : 1;
    plan.width = width;
    for (uint64_t s = 0; s < c;) {
        const uint64_t first = len_b(plan.lane_order[s]);
        uint64_t rows = len_a(plan.lane_order[s]);
        uint64_t cols = first;
        uint64_t e = s + 1;
        while (e < c && e - s < width && 4 * len_b(plan.lane_order[e]) <= 5 * first + 16) {
            if (rules.group_budget) {
                const uint64_t r = std::max(rows, len_a(plan.lane_order[e]));
                const uint64_t k = std::max(cols, len_b(plan.lane_order[e]));
                if (detail::over_lane_budget((r + 1) * (k + 1), rules.hard_lanes, rules.hard_bytes, kLaneHardBudget))
                    break;
                rows = r;
                cols = k;
            }
            ++e;
        }
        plan.groups.push_back(LaneGroup{s, e});
        s = e;
    }
    return plan;
}

}  // namespace varkel
