/*
 * Plans how a batch's pairs are grouped for inter-pair kernels and runs each group with one vector
 * lane per pair. plan_ keeps non-empty pairs whose per-lane tables fit the cache budgets, sorts
 * them and cuts contiguous runs of the same ISA level and similar B length into LaneGroup ranges;
 * every other pair becomes a single. It rebuilds only when the pair-set version, the current ISA
 * level or hb_cutoff changes. plan_banded_ builds on that plan and recuts each level's pairs by
 * band shape. The runners queue groups first and singles after; group runners load lanes, make one
 * kernel call, then commit each member with lane_commit_, falling back to per-pair jobs wherever a
 * group cannot be served.
 */
#pragma once
// The definitions of LaneRoad (batch/lane_road.hpp); included by the units that
// instantiate it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "batch/band_groups.hpp"
#include "batch/lane_road.hpp"
#include "kernels/isa_level.hpp"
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
// kSoftBudget is checked only in soft grad mode, against the level's float64 lane count instead of
// its fill lane count.
constexpr uint64_t kSoftBudget = 0x80000;

// Whether (la + 1) x (lb + 1) cells of bytes_per_cell bytes each stay within
// budget, without overflow for any lengths.
inline bool within_budget(uint64_t la, uint64_t lb, uint64_t bytes_per_cell, uint64_t budget) {
    // A zero cell size always fits, and this test keeps the division below from dividing by zero.
    if (bytes_per_cell == 0) return true;
    const uint64_t max_cells = budget / bytes_per_cell;
    // Testing each length first keeps both factors below max_cells, so the product cannot
    // overflow. Example: budget 1000 at 10 bytes per cell gives max_cells 100; la = lb = 9 needs
    // 100 cells and fits, while la = 9, lb = 10 needs 110 and does not.
    if (la >= max_cells || lb >= max_cells) return false;
    return (la + 1) * (lb + 1) <= max_cells;
}

}  // namespace plan_detail

// ---- plans ---------------------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::plan_() {
    // Cleared on every call, cached or not; plan_banded_ sets it back after its own call to plan_,
    // so it tells which plan was built last.
    plans_.banded_last = false;
    const int32_t level_now = current_isa_level();
    if (plans_.inter.version == pair_set_version_ && plans_.inter.isa_level == level_now &&
        plans_.inter.hb_cutoff == settings_.hb_cutoff)
        return;
    const uint64_t n = store_.scores.size();
    const bool soft = grad_mode_ == kGradSoft;
    const bool hb = traceback_ == kTbHirschberg || traceback_ == kTbHirschbergPmax;
    // A negative cutoff counts as 0, so under a Hirschberg traceback every pair with a non-empty A
    // stays single.
    const uint64_t hb_cutoff = settings_.hb_cutoff < 0 ? 0 : static_cast<uint64_t>(settings_.hb_cutoff);
    // Without an alphabet the count is 0, which passes the at-most-8-letters test below.
    const int32_t n_letters = store_.alphabet ? store_.alphabet->size() : 0;

    InterPlan plan;
    // -1 marks a pair that is not in any group; grouped pairs get their resolved level.
    plan.pair_level.assign(n, -1);
    std::vector<InterCandidate> cands;
    cands.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t la = store_.len_a(i);
        const uint64_t lb = store_.len_b(i);
        const int32_t level = resolve_isa_level(store_.segment_of(i).kernel);
        const KernelTable* kt = kernel_table_for(level);
        const int32_t w = Kit::lanes(kt);
        // Empty sequences, an unresolved level (negative) or a table with no lanes make the pair
        // single.
        bool grouped = la != 0 && lb != 0 && level >= 0 && w >= 1;
        if (grouped) {
            // The budget covers all w lanes' tables at once, so a level with more lanes admits
            // smaller pairs.
            grouped = plan_detail::within_budget(la, lb, static_cast<uint64_t>(w) * plan_detail::kHardCellBytes<T, Gap>,
                                                 plan_detail::kFillBudget);
            if (grouped && soft) {
                // A negative float64 lane count becomes 0, which makes the soft cell size 0 and
                // passes within_budget.
                const uint64_t ws = kt->inter_lanes_f64 < 0 ? 0 : static_cast<uint64_t>(kt->inter_lanes_f64);
                grouped = plan_detail::within_budget(la, lb, ws * plan_detail::kSoftCellBytes<Gap>,
                                                     plan_detail::kSoftBudget);
            } else if (grouped && Gap == kLinear && Mode == kGlobal) {
                // Linear global hard fills group only with more than 3 lanes and at most 8
                // letters, the same test score_and_grad_group_ and score_only_group_ repeat before
                // using the lanes.
                grouped = w > 3 && n_letters <= 8;
            }
            if (grouped && hb && la > hb_cutoff) grouped = false;
        }
        if (!grouped) {
            plan.singles.push_back(i);
            continue;
        }
        plan.pair_level[i] = level;
        // Candidates carry level, B length, A length and pair index; the sort below uses
        // InterCandidate's own ordering.
        cands.push_back(InterCandidate{level, lb, la, i});
    }
    std::sort(cands.begin(), cands.end());
    // order lists the grouped pairs in sorted order; each group is a half-open index range into
    // it.
    plan.order.reserve(cands.size());
    for (const InterCandidate& c : cands) plan.order.push_back(c.pair);
    for (size_t i = 0; i < cands.size();) {
        const InterCandidate& first = cands[i];
        const uint64_t w = static_cast<uint64_t>(Kit::lanes(kernel_table_for(first.level)));
        // Greedy cut: a group grows from its first candidate while it has fewer than w members,
        // the level matches and 4 * len_b <= 5 * first.len_b + 16. Example: first.len_b 100 gives
        // limit 516, so len_b up to 129 joins and 130 (520) starts a new group.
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
    // The stamps compared by the cache check at the top of plan_.
    plan.version = pair_set_version_;
    plan.isa_level = level_now;
    plan.hb_cutoff = settings_.hb_cutoff;
    plans_.inter = std::move(plan);
}

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::plan_banded_(int32_t bandwidth)
    requires(Gap == kAffine)
{
    // The inter plan must be current first: its singles, order and per-pair levels are what this
    // plan recuts.
    plan_();
    plans_.banded_last = true;
    const InterPlan& ip = plans_.inter;
    // The score generation is part of the key as well, since the band shapes below read the stored
    // guides.
    if (plans_.banded.plan_version == ip.version && plans_.banded.generation == score_generation_ &&
        plans_.banded.isa_level == ip.isa_level && plans_.banded.hb_cutoff == ip.hb_cutoff &&
        plans_.banded.bandwidth == bandwidth)
        return;
    BandedInterPlan plan;
    plan.plan_version = ip.version;
    plan.generation = score_generation_;
    plan.isa_level = ip.isa_level;
    plan.hb_cutoff = ip.hb_cutoff;
    plan.bandwidth = bandwidth;
    plan.singles = ip.singles;
    // In soft grad mode no banded groups are formed: every pair, grouped before or not, runs as a
    // single, in ascending index order.
    if (grad_mode_ == kGradSoft) {
        plan.singles.insert(plan.singles.end(), ip.order.begin(), ip.order.end());
        std::sort(plan.singles.begin(), plan.singles.end());
        plans_.banded = std::move(plan);
        return;
    }
    // Each level's pairs are cut into groups by their bands (batch/band_groups.hpp).
    const BandCosts costs = banded_lane_costs<T, Mode>();
    const std::vector<uint64_t>& order = ip.order;
    const auto shape_of = [&](uint64_t q) {
        BandShape shape;
        shape.m = static_cast<int32_t>(store_.len_a(q));
        shape.n = static_cast<int32_t>(store_.len_b(q));
        // The band is clipped to the B length, so it never claims more columns than B has.
        shape.band = std::min(bandwidth, shape.n);
        // A pending guide is not computed yet: the straight line stands in.
        shape.guide = (store_.flags[q] & kGuidePending) ? nullptr : store_.guide_slot(q);
        return shape;
    };
    plan.members.reserve(order.size());
    for (size_t i = 0; i < order.size();) {
        // Each maximal run of equal level in order is cut on its own, with that level's lane
        // count.
        const int32_t level = ip.pair_level[order[i]];
        size_t run_end = i + 1;
        while (run_end < order.size() && ip.pair_level[order[run_end]] == level) ++run_end;
        const int32_t lanes = Kit::lanes(kernel_table_for(level));
        // A level reporting fewer than 1 lane is treated as 1 lane.
        const uint64_t w = lanes > 1 ? static_cast<uint64_t>(lanes) : 1;
        // cut_banded_groups appends to plan.members, adds groups as ranges into members, and adds
        // to plan.singles the pairs it leaves ungrouped.
        cut_banded_groups<Mode>(order.data() + i, run_end - i, shape_of, bandwidth, costs, w, plan_detail::kFillBudget,
                                plan_detail::kHardCellBytes<T, Gap>, plan.members, plan.groups, plan.singles);
        i = run_end;
    }
    // Singles are sorted so their tasks run in pair index order, whichever run added them.
    std::sort(plan.singles.begin(), plan.singles.end());
    plans_.banded = std::move(plan);
}

// Whether every member of a group shares the first member's interned parameters.
template <typename T, int Gap, int Mode>
bool LaneRoad<T, Gap, Mode>::group_params_shared_(const uint64_t* members, uint64_t count) const {
    // Parameters are compared by their interned pointer; count must be at least 1, as members[0]
    // is read.
    const ParamsEntry* p0 = store_.segment_of(members[0]).params;
    for (uint64_t k = 1; k < count; ++k)
        if (store_.segment_of(members[k]).params != p0) return false;
    return true;
}

// Lane arrays of W lanes over the group's members; spare lanes repeat the last
// member. Returns whether some lane's B length differs from lane 0's.
template <typename T, int Gap, int Mode>
bool LaneRoad<T, Gap, Mode>::load_lanes_(LaneBuffers<T>& lb, const uint64_t* members, uint64_t count, int32_t W,
                                         int32_t& max_a, int32_t& max_b) const {
    // Called by point_lanes for member x and lane l; the lanes point into the store's sequences
    // without copying codes.
    const auto member = [&](size_t x, size_t l) {
        const uint64_t q = members[x];
        lb.codes_a[l] = store_.seq_a(q);
        lb.codes_b[l] = store_.seq_b(q);
        lb.lens_a[l] = static_cast<int32_t>(store_.len_a(q));
        lb.lens_b[l] = static_cast<int32_t>(store_.len_b(q));
    };
    return lb.point_lanes(W, count, member, max_a, max_b);
}

// A usable soft lane's result for the member on lane i.
template <typename T, int Gap, int Mode>
SoftLaneResult LaneRoad<T, Gap, Mode>::soft_lane_result_(const LaneBuffers<T>& lb, int32_t i, int32_t Ws, int32_t max_a,
                                                         bool posterior) const {
    const size_t nn = static_cast<size_t>(store_.matrix_size);
    const size_t li = static_cast<size_t>(i);
    SoftLaneResult r;
    r.log_z = lb.log_z[li];
    // Each lane has matrix_size gradient doubles and 4 gap-gradient doubles in the lane buffers.
    r.grad_row = lb.grad.data() + li * nn;
    r.gap_grad = lb.gap_grad.data() + 4 * li;
    if (posterior) {
        const size_t ws = static_cast<size_t>(Ws);
        // Posteriors lie in blocks of Ws lanes, each block holding max_a + 1 rows with the lanes
        // interleaved, hence stride Ws. Example: Ws 4, max_a 9, lane 6: block 1 starts at 40, lane
        // offset 2, so row k is read at 42 + 4k.
        r.posterior = lb.posterior.data() + (li / ws) * ws * (static_cast<size_t>(max_a) + 1) + li % ws;
        r.posterior_stride = Ws;
    }
    return r;
}

// Pair p's soft score, gradient record and (posterior guides) guide from a lane.
template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::commit_soft_lane_(uint64_t p, const SoftLaneResult& r) {
    const size_t nn = static_cast<size_t>(store_.matrix_size);
    double* rec = store_.grad_record(p);
    std::copy(r.grad_row, r.grad_row + nn, rec);
    // The gradient record holds matrix_size substitution gradients followed by the 4 gap
    // gradients.
    std::copy(r.gap_grad, r.gap_grad + 4, rec + nn);
    if (settings_.soft_guide_posterior && r.posterior) {
        const int32_t m = static_cast<int32_t>(store_.len_a(p));
        const int32_t n = static_cast<int32_t>(store_.len_b(p));
        int32_t* g = store_.guide_slot(p);
        int32_t run = 0;
        // The guide takes each row's posterior column, clamped to [0, n], and keeps a running
        // maximum so it never decreases. Example: n 6 and values 2, 1, 5, 9 give guide 2, 2, 5, 6.
        for (int32_t k = 0; k <= m; ++k) {
            int32_t v = r.posterior[static_cast<int64_t>(k) * r.posterior_stride];
            if (v < 0) v = 0;
            if (v > n) v = n;
            if (v > run) run = v;
            g[k] = run;
        }
    }
    // The soft score is log Z scaled by the soft temperature.
    store_.scores[p] = canonical_score(r.log_z * settings_.soft_temperature);
}

// ---- score_and_grad ----------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::score_and_grad(bool keep_paths) {
    plan_();
    const uint64_t groups = plans_.inter.groups.size();
    const uint64_t tasks = groups + plans_.inter.singles.size();
    // Task ids below groups run groups; the rest index the singles.
    run_tasks_(tasks, [&](uint64_t t, Work& w) {
        if (t >= groups)
            pair_.score_and_grad(plans_.inter.singles[t - groups], w, keep_paths);
        else
            score_and_grad_group_(plans_.inter.groups[t], w, keep_paths);
    });
}

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::score_and_grad_group_(const LaneGroup& g, Work& w, bool keep_paths) {
    const uint64_t* members = plans_.inter.order.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) pair_.score_and_grad(members[k], w, keep_paths);
    };
    const KernelTable* kt = kernel_table_for(plans_.inter.pair_level[members[0]]);
    const int32_t W = Kit::lanes(kt);
    // The group falls back to per-pair jobs when its level has no lanes, it has more members than
    // lanes, or its members' parameters differ.
    if (W < 1 || count > static_cast<uint64_t>(W) || !group_params_shared_(members, count)) return per_pair();

    const bool soft = grad_mode_ == kGradSoft;
    // With no path to keep and a guide that is lazy or comes from the posterior, no Viterbi fill
    // is needed at all.
    const bool skip_viterbi = soft && !keep_paths && (settings_.soft_guide_lazy || settings_.soft_guide_posterior);
    const bool lane_posterior = soft && !keep_paths && settings_.soft_guide_posterior;
    LaneBuffers<T>& lb = w.lanes;
    DpWorkspace<T>& ws = w.workspace;
    int32_t max_a, max_b;
    // ragged tells the kernels that the lanes' B lengths differ, so they are given per-lane B
    // lengths.
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    const AlignParams& params = *store_.segment_of(members[0]).params;

    bool hard = !skip_viterbi;
    if constexpr (Gap == kLinear && Mode == kGlobal) hard = hard && W > 3 && params.alphabet->size() <= 8;
    // A lane's path is walked over its score tables, while the pair's own fill
    // keeps pointer planes under a non-finite cost unless the traceback is
    // "scores"; with NaN about the two walks may part, so such groups run pair
    // by pair.
    if (hard && traceback_ != kTbScores && !params_all_finite<T>(params)) return per_pair();
    const int32_t pitch = max_b + 1;
    if (hard) {
        InterGroupArgsT<T> a{};
        Kit::fill_group_args(a, lb, params, max_a, max_b, ragged);
        // The tables hold every lane's full (max_a + 1) x (max_b + 1) grid, rows pitched at max_b
        // + 1.
        Kit::lane_tables(a, ws, static_cast<size_t>(W) * (static_cast<size_t>(max_a) + 1) * static_cast<size_t>(pitch));
        a.scores = lb.scores.data();
        a.end_rows = lb.end_rows.data();
        a.end_cols = lb.end_cols.data();
        kernels_of<T>(*kt).inter_fill()(&a);
    }
    bool soft_ran = false;
    // soft_ran stays false when the kernel table has no soft kernel, the log implementation is
    // chosen, the lane counts do not tile, or the weights cannot be prepared; then every soft
    // member has no usable lane.
    if (soft)
        soft_ran = Kit::soft_lane_pass(settings_, lb, *kt, params, count, W, max_a, max_b, ragged, lane_posterior);
    const int32_t Ws = kt->inter_lanes_f64;

    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        const int32_t lane = static_cast<int32_t>(k);
        // usable needs both a soft pass that ran and the kernel marking this member's lane as
        // good.
        const LaneCommit how = lane_commit_(hard, soft_ran && lb.usable[k] != 0, keep_paths);
        if (how == LaneCommit::own_job) {
            pair_.score_and_grad(p, w, keep_paths);
            continue;
        }
        store_.begin_job(p);
        Aligner& al = w.aligner;
        if (hard) {
            // The aligner is loaded with this pair and then given the lane's end cell, state and
            // score, so the walks below read the group's tables.
            pair_.load_pair(al, p);
            Kit::lane_end(al, ws, lb, W, lane, pitch);
        }
        switch (how) {
            case LaneCommit::own_job:
                break;
            case LaneCommit::soft_lane_guide_pending:
                commit_soft_lane_(p, soft_lane_result_(lb, lane, Ws, max_a, lane_posterior));
                // The guide is left pending with its parameters recorded; a later ensure_guide
                // computes it.
                store_.finish_job_guide_pending(p, JobResult::scored_with_grad, store_.segment_of(p).params);
                break;
            case LaneCommit::soft_lane_posterior_guide:
                commit_soft_lane_(p, soft_lane_result_(lb, lane, Ws, max_a, lane_posterior));
                store_.finish_job(p, JobResult::scored_with_grad);
                break;
            case LaneCommit::soft_lane_own_viterbi_guide: {
                const SoftLaneResult r = soft_lane_result_(lb, lane, Ws, max_a, lane_posterior);
                // No Viterbi lanes ran, so the pair's own fill supplies its guide and path.
                pair_.load_pair(al, p);
                al.compute_viterbi(ws);
                store_guide_and_path_(p, al, ws, keep_paths);
                commit_soft_lane_(p, r);
                store_.finish_job(p, JobResult::scored_with_grad);
                break;
            }
            case LaneCommit::hard_lane:
                pair_.store_hard_results(p, al, w, keep_paths);
                store_.finish_job(p, JobResult::scored_with_grad);
                break;
            case LaneCommit::viterbi_lane_score:
                store_.finish_job(p, pair_.store_guide_and_score(p, al, w, keep_paths));
                break;
            case LaneCommit::soft_lane_viterbi_guide:
                // The guide comes from the walk over this member's lane of the group tables.
                store_.store_guide(p, al.guide_from_path(ws));
                commit_soft_lane_(p, soft_lane_result_(lb, lane, Ws, max_a, false));
                if (keep_paths) pair_.store_path(p, al, ws);
                store_.finish_job(p, JobResult::scored_with_grad);
                break;
            case LaneCommit::own_soft_pass_viterbi_guide:
                store_guide_and_path_(p, al, ws, keep_paths);
                // The pair's own soft pass over its own tables, not the lanes.
                al.lane_width = 0;
                pair_.soft_score_and_grad(p, al, w, false);
                store_.finish_job(p, JobResult::scored_with_grad);
                break;
        }
    }
}

// How a member is committed: from the soft lanes alone when the group ran no
// Viterbi lanes (its guide pending, from the lane's posterior, or from the
// pair's own Viterbi fill), else from its Viterbi lane under the grad mode
// (grad mode soft: with the soft lane's gradient, or the pair's own soft pass
// when the soft lanes could not serve it). usable: the member's soft lane
// holds its result.
template <typename T, int Gap, int Mode>
typename LaneRoad<T, Gap, Mode>::LaneCommit LaneRoad<T, Gap, Mode>::lane_commit_(bool hard, bool usable,
                                                                                 bool keep_paths) const {
    const bool soft = grad_mode_ == kGradSoft;
    if (!hard) {
        // Without Viterbi lanes, a member with no usable soft lane is run as its own job.
        if (!usable) return LaneCommit::own_job;
        if (settings_.soft_guide_lazy && !keep_paths) return LaneCommit::soft_lane_guide_pending;
        if (soft && !keep_paths && settings_.soft_guide_posterior) return LaneCommit::soft_lane_posterior_guide;
        return LaneCommit::soft_lane_own_viterbi_guide;
    }
    // Hard grad mode always commits from the Viterbi lane, whether or not a soft lane exists.
    if (grad_mode_ == kGradHard) return LaneCommit::hard_lane;
    if (!soft) return LaneCommit::viterbi_lane_score;
    return usable ? LaneCommit::soft_lane_viterbi_guide : LaneCommit::own_soft_pass_viterbi_guide;
}

// Pair p's guide from the aligner's last fill, and its path when keep_paths is set.
template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::store_guide_and_path_(uint64_t p, Aligner& al, DpWorkspace<T>& ws, bool keep_paths) {
    store_.store_guide(p, al.guide_from_path(ws));
    if (keep_paths) pair_.store_path(p, al, ws);
}

// ---- score-only pass ------------------------------------------------------------------------

// The score-only pass over the plan: groups by the score-only kernel, singles
// by their own fill.
template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::score_only() {
    plan_();
    const uint64_t groups = plans_.inter.groups.size();
    const uint64_t tasks = groups + plans_.inter.singles.size();
    // Groups take the first task ids and singles the rest, as in score_and_grad.
    run_tasks_(tasks, [&](uint64_t t, Work& w) {
        if (t >= groups)
            pair_.score_only(plans_.inter.singles[t - groups], w);
        else
            score_only_group_(plans_.inter.groups[t], w);
    });
}

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::score_only_group_(const LaneGroup& g, Work& w) {
    const uint64_t* members = plans_.inter.order.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) pair_.score_only(members[k], w);
    };
    // A single member needs no parameter check.
    if (count >= 2 && !group_params_shared_(members, count)) return per_pair();
    const KernelTable* kt = kernel_table_for(plans_.inter.pair_level[members[0]]);
    // A level with no table or no score-only kernel runs its members by their own fills.
    if (!kt || !kernels_of<T>(*kt).inter_score_only()) return per_pair();
    const int32_t W = Kit::lanes(kt);
    const AlignParams& params = *store_.segment_of(members[0]).params;
    if constexpr (Gap == kLinear && Mode == kGlobal) {
        if (W <= 3 || params.alphabet->size() > 8) return per_pair();
    }
    if (W < 1 || count > static_cast<uint64_t>(W)) return per_pair();
    LaneBuffers<T>& lb = w.lanes;
    int32_t max_a, max_b;
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    InterGroupArgsT<T> a{};
    Kit::fill_group_args(a, lb, params, max_a, max_b, ragged);
    // The score-only kernel is given one row of max_b + 1 cells per lane, far less than the full
    // fill's grid.
    Kit::lane_tables(a, w.workspace, static_cast<size_t>(W) * (static_cast<size_t>(max_b) + 1));
    a.scores = lb.scores.data();
    kernels_of<T>(*kt).inter_score_only()(&a);
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        store_.begin_job(p);
        store_.scores[p] = canonical_score(static_cast<double>(lb.scores[k]));
        // The guide is left pending with the parameters recorded, for ensure_guide to compute when
        // a later pass needs it.
        store_.finish_job_guide_pending(p, JobResult::scored, store_.segment_of(p).params);
    }
}

// ---- banded_grad ------------------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::banded_grad(int32_t bandwidth) {
    // Linear gaps have no banded groups: every pair in the store runs its own banded job.
    if constexpr (Gap == kLinear) {
        plan_();
        run_tasks_(store_.size(), [&](uint64_t i, Work& w) { pair_.banded_grad(i, w, bandwidth, false); });
    } else {
        // Guides left pending by a score-only pass are computed first (each
        // pair's realignment would compute it anyway), so that the plan sees
        // where every band runs.
        plan_();
        // Pending guides come only from grouped pairs here; each is computed before the banded
        // plan is built, since the plan reads guides to shape bands.
        std::vector<uint64_t> pending;
        for (uint64_t q : plans_.inter.order)
            if (store_.flags[q] & kGuidePending) pending.push_back(q);
        run_tasks_(pending.size(), [&](uint64_t t, Work& w) { pair_.ensure_guide(pending[t], w); });
        plan_banded_(bandwidth);
        const BandedInterPlan& bp = plans_.banded;
        const uint64_t groups = bp.groups.size();
        run_tasks_(groups + bp.singles.size(), [&](uint64_t t, Work& w) {
            if (t >= groups)
                pair_.banded_grad(bp.singles[t - groups], w, bandwidth, false);
            else
                banded_group_(bp.groups[t], w, bandwidth);
        });
    }
}

template <typename T, int Gap, int Mode>
void LaneRoad<T, Gap, Mode>::banded_group_(const LaneGroup& g, Work& w, int32_t bandwidth)
    requires(Gap == kAffine)
{
    // Members come from the banded plan, while the level is still read from the inter plan's
    // per-pair levels.
    const uint64_t* members = plans_.banded.members.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) pair_.banded_grad(members[k], w, bandwidth, false);
    };
    const KernelTable* kt = kernel_table_for(plans_.inter.pair_level[members[0]]);
    const int32_t W = Kit::lanes(kt);
    if (W < 1 || count > static_cast<uint64_t>(W) || !group_params_shared_(members, count)) return per_pair();

    LaneBuffers<T>& lb = w.lanes;
    DpWorkspace<T>& ws = w.workspace;
    BandedAligner& al = w.banded_aligner;
    const size_t wl = static_cast<size_t>(W);
    int32_t max_a, max_b;
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    // Spare lanes keep the reset empty bands, so the fill does no work for them.
    Kit::reset_band_lanes(lb, wl, max_a, max_b);

    const ParamsSegment& seg0 = store_.segment_of(members[0]);
    auto set_member = [&](uint64_t q) { pair_.load_banded_pair(al, q, bandwidth); };
    // Each member's guide must exist before its band is loaded, as the band follows the guide.
    for (size_t l = 0; l < count; ++l) {
        const uint64_t q = members[l];
        pair_.ensure_guide(q, w);
        set_member(q);
        Kit::band_lane(lb, al, l, wl);
    }
    // One banded fill computes every lane of the group.
    Kit::banded_lane_fill(lb, ws, *seg0.params, wl, max_a, max_b, ragged, *kt);

    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        // The aligner holds the last member loaded, so each member is reloaded before its lane is
        // read.
        set_member(p);
        store_.begin_job(p);
        require_problem_set(al.problem_set);
        Kit::lane_end(al, ws, lb, W, static_cast<int32_t>(k), max_b + 1);
        // Outside hard grad mode the banded pass stores only guide and score, and the job ends as
        // scored without a gradient.
        if (grad_mode_ == kGradHard) {
            pair_.store_hard_results(p, al, w, false);
            store_.finish_job(p, JobResult::scored_with_grad);
        } else {
            store_.store_guide(p, al.guide_from_path(ws));
            store_.scores[p] = al.score();
            store_.finish_job(p, JobResult::scored);
        }
    }
}

}  // namespace varkel
