#pragma once
// Planning of the cost-ordered schedules: the task order of the sorted schedule
// (ascending cost) with its reserve and chunk bounds, and the order of the
// longest-first banded schedule (descending cost).
//
// Costs come from user settings that are stored unchecked, so they may be NaN or
// infinite. The orders are therefore total: NaN costs come after every other
// cost, and equal costs (NaN ones included) keep ascending task index.
#include <cstdint>
#include <vector>

namespace varkel {

struct SortedPlan {
    std::vector<uint64_t> order;   // task indices by ascending cost
    uint64_t reserve = 0;          // positions [0, reserve) of order are the reserve
    std::vector<uint64_t> bounds;  // nchunks + 1 positions; chunk c is [bounds[c], bounds[c + 1])
};

// The sorted schedule's plan for tasks of the given costs cut into nchunks (at
// least 1) chunks, holding back the cheapest tasks up to reserve_frac (clamped to
// [0, 0.5]; NaN holds nothing) of the total cost.
SortedPlan plan_sorted_run(const std::vector<double>& costs, int32_t nchunks, double reserve_frac);

// Task indices by descending cost (NaN costs last, ties by ascending index).
std::vector<uint64_t> longest_first_order(const std::vector<double>& costs);

}  // namespace varkel
