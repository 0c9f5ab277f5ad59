/*
 * Orders tasks by cost and cuts the sorted order into a reserve and contiguous chunks of roughly
 * equal cost. CostOrder gives both sort directions a total order that tolerates NaN.
 * plan_sorted_run sorts ascending, then takes cheapest tasks into the reserve, then places chunk
 * bounds where the running cost crosses each equal share of what remains. longest_first_order only
 * sorts descending.
 */
#include "batch/schedule.hpp"

#include <algorithm>
#include <cmath>

namespace varkel {

namespace {

// A strict weak order on task indices: by cost in the given direction, NaN costs
// after all others, equal costs by ascending index.
template <bool Ascending>
struct CostOrder {
    const double* cost;
    bool operator()(uint64_t a, uint64_t b) const {
        const double ca = cost[a];
        const double cb = cost[b];
        const bool na = std::isnan(ca);
        const bool nb = std::isnan(cb);
        // When exactly one cost is NaN, a comes first only if b is the NaN one. This keeps NaN
        // last in both directions.
        if (na != nb) return nb;
        if (!na && ca != cb) return Ascending ? ca < cb : ca > cb;
        // Ties and NaN pairs fall back to the index, so the sort result is deterministic.
        return a < b;
    }
};

std::vector<uint64_t> identity_order(size_t n) {
    std::vector<uint64_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    return order;
}

}  // namespace

SortedPlan plan_sorted_run(const std::vector<double>& costs, int32_t nchunks, double reserve_frac) {
    const uint64_t n = costs.size();
    const uint64_t chunks = nchunks < 1 ? 1 : static_cast<uint64_t>(nchunks);
    SortedPlan plan;
    plan.order = identity_order(costs.size());
    std::sort(plan.order.begin(), plan.order.end(), CostOrder<true>{costs.data()});
    const std::vector<uint64_t>& order = plan.order;

    double total = 0.0;
    for (double c : costs) total = total + c;

    double f = reserve_frac;
    if (f < 0.0) f = 0.0;
    if (f > 0.5) f = 0.5;
    const double target = f * total;
    uint64_t j = 0;
    double reserved = 0.0;
    // A NaN total makes target NaN, and the comparison is then false, so nothing is reserved. j +
    // chunks < n leaves at least one task per chunk after the reserve.
    while (target > reserved && j + chunks < n) {
        reserved = reserved + costs[order[j]];
        ++j;
    }
    plan.reserve = j;

    double rest = 0.0;
    for (uint64_t k = j; k < n; ++k) rest = rest + costs[order[k]];

    // Example: costs {1,2,3,4}, 2 chunks, reserve_frac 0.25. The target is 2.5, so the reserve is
    // 2 and rest is 7. The first share, 3.5, is crossed only at p = 4, which gives bounds {2,4,4},
    // and chunk 1 is empty.
    plan.bounds.assign(chunks + 1, j);
    uint64_t b = 1;
    if (j < n) {
        uint64_t p = j;
        double running = 0.0;
        while (b < chunks && p < n) {
            running = running + costs[order[p]];
            ++p;
            if ((static_cast<double>(b) * rest) / static_cast<double>(chunks) <= running) {
                plan.bounds[b] = p;
                ++b;
            }
        }
    }
    // Bounds that were never reached close at n, so the last chunk always ends at n.
    for (uint64_t k = b; k <= chunks; ++k) plan.bounds[k] = n;
    return plan;
}

std::vector<uint64_t> longest_first_order(const std::vector<double>& costs) {
    std::vector<uint64_t> order = identity_order(costs.size());
    std::sort(order.begin(), order.end(), CostOrder<false>{costs.data()});
    return order;
}

}  // namespace varkel
