#pragma once
// The lane-group plans of a batch engine: which pairs share one inter-pair
// kernel call (one pair per vector lane) and which run their own fill, for the
// full passes of score_and_grad and for banded_grad. Included at the end of
// batch/engine.hpp.
#include <algorithm>
#include <vector>

#include "kernels/kernel_table.hpp"

namespace varkel {

namespace plan_detail {

// Per-cell bytes of one lane's Viterbi tables (one table linear, three affine).
template <typename T, int Gap>
constexpr uint64_t kHardCellBytes = (Gap == kLinear ? 1u : 3u) * sizeof(T);
// Per-cell bytes of one lane of the soft pass (always float64).
template <int Gap>
constexpr uint64_t kSoftCellBytes = Gap == kLinear ? 16u : 40u;

// A group's Viterbi tables must stay within the second-level cache, and so
// must the soft pass's.
constexpr uint64_t kFillBudget = 0x140000;
constexpr uint64_t kSoftBudget = 0x80000;

// Whether (la + 1) x (lb + 1) cells of bytes_per_cell bytes each stay within
// budget, without overflow for any lengths.
inline bool within_budget(uint64_t la, uint64_t lb, uint64_t bytes_per_cell, uint64_t budget) {
    if (bytes_per_cell == 0) return true;
    const uint64_t max_cells = budget / bytes_per_cell;
    if (la >= max_cells || lb >= max_cells) return false;
    return (la + 1) * (lb + 1) <= max_cells;
}

}  // namespace plan_detail

// The inter-pair fill of the engine's scalar type at a level and its lane count
// (0 when the level has no such fill).
template <typename T, int Gap, int Mode>
int32_t BatchEngine<T, Gap, Mode>::inter_lanes_(const KernelTable* kt) {
    return kt ? kernels_of<T>(*kt).inter_fill_lanes() : 0;
}

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::plan_inter_groups_() {
    banded_plan_last_ = false;
    const int32_t level_now = current_isa_level();
    if (inter_plan_.version == pair_set_version_ && inter_plan_.isa_level == level_now &&
        inter_plan_.hb_cutoff == settings_.hb_cutoff)
        return;
    const uint64_t n = scores_.size();
    const bool soft = grad_mode_ == kGradSoft;
    const bool hb = traceback_ == kTbHirschberg || traceback_ == kTbHirschbergPmax;
    const uint64_t hb_cutoff = settings_.hb_cutoff < 0 ? 0 : static_cast<uint64_t>(settings_.hb_cutoff);
    const int32_t n_letters = alphabet_ ? alphabet_->size() : 0;

    InterPlan plan;
    plan.pair_level.assign(n, -1);
    std::vector<InterCandidate> cands;
    cands.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t la = len_a(i);
        const uint64_t lb = len_b(i);
        const int32_t level = resolve_isa_level(segment_of(i).kernel);
        const KernelTable* kt = kernel_table_for(level);
        const int32_t w = inter_lanes_(kt);
        bool grouped = la != 0 && lb != 0 && level >= 0 && w >= 1;
        if (grouped) {
            grouped = plan_detail::within_budget(la, lb, static_cast<uint64_t>(w) * plan_detail::kHardCellBytes<T, Gap>,
                                                 plan_detail::kFillBudget);
            if (grouped && soft) {
                const uint64_t ws = kt->inter_lanes_f64 < 0 ? 0 : static_cast<uint64_t>(kt->inter_lanes_f64);
                grouped = plan_detail::within_budget(la, lb, ws * plan_detail::kSoftCellBytes<Gap>,
                                                     plan_detail::kSoftBudget);
            } else if (grouped && Gap == kLinear && Mode == kGlobal) {
                grouped = w > 3 && n_letters <= 8;
            }
            if (grouped && hb && la > hb_cutoff) grouped = false;
        }
        if (!grouped) {
            plan.singles.push_back(i);
            continue;
        }
        plan.pair_level[i] = level;
        cands.push_back(InterCandidate{level, lb, la, i});
    }
    std::sort(cands.begin(), cands.end());
    plan.order.reserve(cands.size());
    for (const InterCandidate& c : cands) plan.order.push_back(c.pair);
    for (size_t i = 0; i < cands.size();) {
        const InterCandidate& first = cands[i];
        const uint64_t w = static_cast<uint64_t>(inter_lanes_(kernel_table_for(first.level)));
        const uint64_t limit = 5 * first.len_b + 16;
        size_t j = i + 1;
        uint64_t count = 1;
        while (j < cands.size() && count < w && cands[j].level == first.level && 4 * cands[j].len_b <= limit) {
            ++j;
            ++count;
        }
        plan.groups.push_back(LaneGroup{i, j});
        i = j;
    }
    plan.version = pair_set_version_;
    plan.isa_level = level_now;
    plan.hb_cutoff = settings_.hb_cutoff;
    inter_plan_ = std::move(plan);
}

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::plan_banded_inter_groups_() {
    plan_inter_groups_();
    banded_plan_last_ = true;
    const InterPlan& ip = inter_plan_;
    if (banded_plan_.plan_version == ip.version && banded_plan_.generation == score_generation_ &&
        banded_plan_.isa_level == ip.isa_level && banded_plan_.hb_cutoff == ip.hb_cutoff)
        return;
    BandedInterPlan plan;
    plan.plan_version = ip.version;
    plan.generation = score_generation_;
    plan.isa_level = ip.isa_level;
    plan.hb_cutoff = ip.hb_cutoff;
    plan.singles = ip.singles;
    if (grad_mode_ == kGradSoft) {
        plan.singles.insert(plan.singles.end(), ip.order.begin(), ip.order.end());
        std::sort(plan.singles.begin(), plan.singles.end());
    } else {
        plan.members = ip.order;
    }
    // Within a level, the pairs of one B length are ordered by the column where
    // their guides cross the middle row of A, so that neighbours' bands overlap;
    // the level's pairs are then cut into groups of W lanes, across B lengths
    // (the banded fill takes per-lane B lengths).
    std::vector<BandedGroupKey> keys;
    std::vector<uint64_t>& mem = plan.members;
    for (size_t i = 0; i < mem.size();) {
        const int32_t level = ip.pair_level[mem[i]];
        size_t run_end = i + 1;
        while (run_end < mem.size() && ip.pair_level[mem[run_end]] == level) ++run_end;
        for (size_t b = i; b < run_end;) {
            const uint64_t lb = len_b(mem[b]);
            size_t e = b + 1;
            while (e < run_end && len_b(mem[e]) == lb) ++e;
            keys.clear();
            for (size_t k = b; k < e; ++k) {
                const uint64_t q = mem[k];
                const uint64_t la = len_a(q);
                keys.push_back(BandedGroupKey{guide_slot(q)[la / 2], static_cast<int32_t>(la), q});
            }
            std::sort(keys.begin(), keys.end());
            for (size_t k = b; k < e; ++k) mem[k] = keys[k - b].pair;
            b = e;
        }
        const int32_t lanes = inter_lanes_(kernel_table_for(level));
        const size_t w = lanes > 1 ? static_cast<size_t>(lanes) : 1;
        for (size_t s = i; s < run_end; s += w) plan.groups.push_back(LaneGroup{s, std::min(s + w, run_end)});
        i = run_end;
    }
    banded_plan_ = std::move(plan);
}

}  // namespace varkel
