#pragma once
// The definitions of StreamRoad (batch/stream_road.hpp); included by the units
// that instantiate it.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/band_groups.hpp"
#include "batch/problem_steps.hpp"
#include "batch/stream_road.hpp"
#include "batch/workers.hpp"
#include "kernels/isa_level.hpp"
#include "kernels/kernel_table.hpp"
#include "model/table_alloc.hpp"
#include "model/text.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
void StreamRoad<T, Gap, Mode>::encode_sequence_(const Alphabet& alphabet, std::string_view seq,
                                                std::vector<uint8_t>& out, uint64_t problem, char side) {
    out.clear();
    out.reserve(seq.size());
    const int16_t* code = alphabet.code_table();
    for (size_t p = 0; p < seq.size(); ++p) {
        const unsigned char c = static_cast<unsigned char>(seq[p]);
        const int16_t v = code[c];
        if (v < 0)
            throw std::invalid_argument("varkel: pair " + std::to_string(problem) + ", sequence " +
                                        std::string(1, side) + ": character '" + quote_byte(c) + "' at position " +
                                        std::to_string(p) + " is not in alphabet " + dquote(alphabet.symbols()));
        out.push_back(static_cast<uint8_t>(v));
    }
}

// The hard step of one problem set up in an aligner: its Viterbi fill, its score
// into result.scores[i] and the hard counts of its best path into acc. No guide
// is derived.
template <typename Al, typename T>
void stream_hard_accumulate(Al& al, uint64_t i, DpWorkspace<T>& ws, BatchResult& result, AlignParams& acc) {
    al.compute_viterbi(ws);
    result.scores[i] = al.score();
    al.add_hard_counts(ws, acc);
}

template <typename T, int Gap, int Mode>
BatchResult StreamRoad<T, Gap, Mode>::align(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                                            int32_t band, int32_t kernel) const {
    BatchResult result(*params.alphabet);
    const uint64_t n = problems.size();
    result.scores.assign(n, 0.0);
    if (n == 0) return result;
    if (batch_alphabet_ && batch_alphabet_ != params.alphabet)
        throw std::invalid_argument("varkel: align() params over alphabet " + dquote(params.alphabet->symbols()) +
                                    " in a batch over alphabet " + dquote(batch_alphabet_->symbols()));
    if (band < 0) throw std::invalid_argument("varkel: band must be >= 0, got " + std::to_string(band));
    bool banded = band > 0;
    if (!banded) {
        const bool first_guided = !problems[0].guide_j.empty();
        for (const ProblemInstance& p : problems)
            if (p.guide_j.empty() == first_guided)
                throw std::invalid_argument(
                    "varkel: mixed batch with band == 0 \u2014 some problems carry a guide_j and others don't. All "
                    "problems in one align() call must either all supply a guide_j or none of them; split into "
                    "separate align() calls, or set band > 0 so an unguided problem gets an automatic diagonal "
                    "guide instead.");
        banded = first_guided;
    }
    if (settings_.fill_interpair) {
        const int32_t level = resolve_isa_level(kernel);
        if (lane_road_runs_(level, banded, params)) {
            if (banded)
                lanes_<1>(problems, params, band, kernel, result, level);
            else
                lanes_<0>(problems, params, band, kernel, result, level);
            return result;
        }
    }
    if (banded)
        workers_<1>(problems, params, band, kernel, result);
    else
        workers_<0>(problems, params, band, kernel, result);
    return result;
}

// Whether the lane-group road runs: the level has the inter-pair kernels the
// run needs, with enough lanes for the engine's problem type.
template <typename T, int Gap, int Mode>
bool StreamRoad<T, Gap, Mode>::lane_road_runs_(int32_t level, bool banded, const AlignParams& params) const {
    const KernelTable* kt = kernel_table_for(level);
    if (!kt) return false;
    if (grad_mode_ == kGradSoft)
        return kt->inter_soft != nullptr && kt->inter_lanes_f64 > 0 && !banded && settings_.soft_impl != kSoftLog;
    const int32_t lanes = Kit::lanes(kt);
    if constexpr (Gap == kLinear && Mode == kGlobal) return lanes > 3 && !banded && params.alphabet->size() <= 8;
    if constexpr (Gap == kLinear) return lanes > 0 && !banded;
    return lanes > 0;
}

// The lane-group road: the problems are planned into lane groups and singles
// (batch/stream_plan.hpp), and the workers take the groups, then the singles, as
// numbered tasks from one counter, each worker summing its gradients in its own
// accumulator, merged into the result under one mutex when it runs out of tasks.
template <typename T, int Gap, int Mode>
template <int AlignBand>
void StreamRoad<T, Gap, Mode>::lanes_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                                      int32_t band, int32_t kernel, BatchResult& result, int32_t level) const {
    const KernelTable& table = kernel_tables[level];
    const StreamLaneRules rules = lane_rules_<AlignBand>(table);
    StreamLanePlan plan = plan_stream_lanes(
        problems.size(), [&](uint64_t i) -> uint64_t { return problems[i].seq_a.size(); },
        [&](uint64_t i) -> uint64_t { return problems[i].seq_b.size(); }, rules);
    if constexpr (AlignBand != 0 && Gap == kAffine) {
        // Banded groups (hard or none) share lanes only where their bands run
        // close: the lane candidates are cut again by their bands, around their
        // guides (the straight line without one).
        if (grad_mode_ != kGradSoft) {
            const auto shape_of = [&](uint64_t q) {
                const ProblemInstance& p = problems[q];
                BandShape shape;
                shape.m = static_cast<int32_t>(p.seq_a.size());
                shape.n = static_cast<int32_t>(p.seq_b.size());
                shape.band = std::min(band, shape.n);
                if (p.guide_j.size() == p.seq_a.size() + 1) shape.guide = p.guide_j.data();
                return shape;
            };
            std::vector<uint64_t> order;
            std::vector<LaneGroup> groups;
            cut_banded_groups<Mode>(plan.lane_order.data(), plan.lane_order.size(), shape_of, band,
                                    banded_lane_costs<T, Mode>(), plan.width, kLaneHardBudget, rules.hard_bytes,
                                    order, groups, plan.singles);
            std::sort(plan.singles.begin(), plan.singles.end());
            plan.lane_order.swap(order);
            plan.groups.swap(groups);
        }
    }
    const uint64_t groups = plan.groups.size();
    const uint64_t tasks = groups + plan.singles.size();
    std::mutex merge_mutex;
    run_task_loop(
        worker_count(settings_.n_threads, tasks), tasks,
        [&] { return Work(settings_, *params.alphabet, kernel, &workspaces_); },
        [&](uint64_t t, Work& w) {
            if (t < groups)
                lane_group_<AlignBand>(w, problems, plan, plan.groups[t], params, band, result, table);
            else
                single_<AlignBand>(w, problems, plan.singles[t - groups], params, band, result);
        },
        [&](Work& w) { merge_grad_(merge_mutex, result, w); });
}

// A worker's gradient into the result, under the call's mutex (nothing in grad
// mode none).
template <typename T, int Gap, int Mode>
void StreamRoad<T, Gap, Mode>::merge_grad_(std::mutex& merge_mutex, BatchResult& result, const Work& w) const {
    if (grad_mode_ == kGradNone) return;
    std::lock_guard<std::mutex> lock(merge_mutex);
    result.grad += w.grad_acc;
}

// The planning rules of a level's lane kernels for this engine and run.
template <typename T, int Gap, int Mode>
template <int AlignBand>
StreamLaneRules StreamRoad<T, Gap, Mode>::lane_rules_(const KernelTable& table) const {
    const int32_t hard_lanes = Kit::lanes(&table);
    const bool soft = grad_mode_ == kGradSoft;
    StreamLaneRules rules;
    const int32_t width = soft ? table.inter_lanes_f64 : hard_lanes;
    rules.width = width > 0 ? static_cast<uint64_t>(width) : 1;
    if (hard_lanes > 0) {
        rules.hard_lanes = static_cast<uint64_t>(hard_lanes);
        rules.hard_bytes = sizeof(T) * (Gap == kAffine ? 3 : 1);
    }
    if (soft && table.inter_lanes_f64 > 0) {
        rules.soft_lanes = static_cast<uint64_t>(table.inter_lanes_f64);
        rules.soft_bytes = Gap == kAffine ? 40 : 16;
    }
    // A banded group's tables span the longest A and the longest B of its
    // members, which may be different members.
    rules.group_budget = AlignBand != 0;
    if (AlignBand == 0 && !soft && (traceback_ == kTbHirschberg || traceback_ == kTbHirschbergPmax))
        rules.max_rows = static_cast<uint64_t>(settings_.hb_cutoff);
    return rules;
}

// Encodes the group's members into the Work's lane buffers (all of them
// before any kernel runs, so a bad letter leaves the group unscored) and points
// W lanes at them; spare lanes repeat the last member. Returns whether some
// lane's B length differs from lane 0's.
template <typename T, int Gap, int Mode>
bool StreamRoad<T, Gap, Mode>::load_lanes_(Work& w, const std::vector<ProblemInstance>& problems,
                                           const uint64_t* members, uint64_t count, int32_t W,
                                           const AlignParams& params, int32_t& max_a, int32_t& max_b) const {
    if (w.lane_codes_a.size() < count) {
        w.lane_codes_a.resize(count);
        w.lane_codes_b.resize(count);
    }
    for (uint64_t k = 0; k < count; ++k) {
        const ProblemInstance& p = problems[members[k]];
        encode_sequence_(*params.alphabet, p.seq_a, w.lane_codes_a[k], members[k], 'a');
        encode_sequence_(*params.alphabet, p.seq_b, w.lane_codes_b[k], members[k], 'b');
    }
    LaneBuffers<T>& lb = w.lanes;
    const auto member = [&](size_t x, size_t l) {
        lb.codes_a[l] = w.lane_codes_a[x].data();
        lb.codes_b[l] = w.lane_codes_b[x].data();
        lb.lens_a[l] = static_cast<int32_t>(w.lane_codes_a[x].size());
        lb.lens_b[l] = static_cast<int32_t>(w.lane_codes_b[x].size());
    };
    return lb.point_lanes(W, count, member, max_a, max_b);
}

// One lane group of the plan, its members filled together by the level's
// inter-pair kernels, one per vector lane: the score-only kernel (grad mode
// none, when the level has it), the shared soft pass (grad mode soft; a lane it
// cannot serve runs as a single), else the Viterbi fill, whose tables each
// member's aligner then reads in its lane for the score and the hard counts.
// Banded groups (affine, hard or none) run the banded fill, each lane in a band
// around its own guide; other banded groups run their members one after another
// as singles, with the same results.
template <typename T, int Gap, int Mode>
template <int AlignBand>
void StreamRoad<T, Gap, Mode>::lane_group_(Work& w, const std::vector<ProblemInstance>& problems,
                                           const StreamLanePlan& plan, const LaneGroup& group,
                                           const AlignParams& params, int32_t band, BatchResult& result,
                                           const KernelTable& table) const {
    const uint64_t* members = plan.lane_order.data() + group.begin;
    const uint64_t count = group.end - group.begin;
    const int32_t W = static_cast<int32_t>(plan.width);
    auto one_by_one = [&] {
        for (uint64_t k = 0; k < count; ++k)
            single_<AlignBand>(w, problems, members[k], params, band, result);
    };
    if (count == 0 || count > plan.width) return one_by_one();
    DpWorkspace<T>& ws = w.workspace;
    LaneBuffers<T>& lb = w.lanes;
    int32_t max_a, max_b;
    if constexpr (AlignBand != 0) {
        // The banded fill serves affine engines (any B lengths).
        if (Gap != kAffine || grad_mode_ == kGradSoft) return one_by_one();
        const bool ragged = load_lanes_(w, problems, members, count, W, params, max_a, max_b);
        const size_t wl = static_cast<size_t>(W);
        Kit::reset_band_lanes(lb, wl, max_a, max_b);
        BandedAligner& al = w.banded_aligner;
        auto set_member = [&](uint64_t k) {
            al.set_problem(w.lane_codes_a[k].data(), w.lane_codes_a[k].size(), w.lane_codes_b[k].data(),
                           w.lane_codes_b[k].size(), params, band, std::vector<int32_t>(problems[members[k]].guide_j));
        };
        for (uint64_t k = 0; k < count; ++k) {
            set_member(k);
            Kit::band_lane(lb, al, static_cast<size_t>(k), wl);
        }
        Kit::banded_lane_fill(lb, ws, params, wl, max_a, max_b, ragged, table);
        for (uint64_t k = 0; k < count; ++k) {
            set_member(k);
            Kit::lane_end(al, ws, lb, W, static_cast<int32_t>(k), max_b + 1);
            result.scores[members[k]] = al.score();
            if (grad_mode_ == kGradHard) al.add_hard_counts(ws, w.grad_acc);
        }
        return;
    }
    // Hard counts are walked over a lane's score tables, while a problem's own
    // fill keeps pointer planes under a non-finite cost unless the traceback is
    // "scores"; with NaN about the two walks may part, so such groups run alone.
    if (grad_mode_ == kGradHard && traceback_ != kTbScores && !params_all_finite<T>(params)) return one_by_one();
    const bool ragged = load_lanes_(w, problems, members, count, W, params, max_a, max_b);

    if (grad_mode_ == kGradSoft) {
        const bool ran = Kit::soft_lane_pass(settings_, lb, table, params, count, W, max_a, max_b, ragged, false);
        const size_t nn = params.matrix.size();
        const double tau = settings_.soft_temperature;
        for (uint64_t k = 0; k < count; ++k) {
            if (!ran || lb.usable[k] == 0) {
                single_<AlignBand>(w, problems, members[k], params, band, result);
                continue;
            }
            result.scores[members[k]] = canonical_score(lb.log_z[k] * tau);
            AlignParams& acc = w.grad_acc;
            const double* g = lb.grad.data() + k * nn;
            for (size_t e = 0; e < nn; ++e) acc.matrix[e] = acc.matrix[e] + g[e];
            const double* gg = lb.gap_grad.data() + 4 * k;
            acc.gap_open_a = acc.gap_open_a + gg[0];
            acc.gap_extend_a = acc.gap_extend_a + gg[1];
            acc.gap_open_b = acc.gap_open_b + gg[2];
            acc.gap_extend_b = acc.gap_extend_b + gg[3];
        }
        return;
    }

    InterGroupArgsT<T> a{};
    Kit::fill_group_args(a, lb, params, max_a, max_b, ragged);
    const size_t pitch = static_cast<size_t>(max_b) + 1;
    if (grad_mode_ == kGradNone && kernels_of<T>(table).inter_score_only()) {
        Kit::lane_tables(a, ws, static_cast<size_t>(W) * pitch);
        a.scores = lb.scores.data();
        kernels_of<T>(table).inter_score_only()(&a);
        for (uint64_t k = 0; k < count; ++k) result.scores[members[k]] = canonical_score(static_cast<double>(lb.scores[k]));
        return;
    }
    Kit::lane_tables(a, ws, static_cast<size_t>(W) * (static_cast<size_t>(max_a) + 1) * pitch);
    a.scores = lb.scores.data();
    a.end_rows = lb.end_rows.data();
    a.end_cols = lb.end_cols.data();
    kernels_of<T>(table).inter_fill()(&a);
    Aligner& al = w.aligner;
    for (uint64_t k = 0; k < count; ++k) {
        al.set_problem(lb.codes_a[k], static_cast<uint64_t>(lb.lens_a[k]), lb.codes_b[k],
                       static_cast<uint64_t>(lb.lens_b[k]), params, band);
        Kit::lane_end(al, ws, lb, W, static_cast<int32_t>(k), static_cast<int32_t>(pitch));
        result.scores[members[k]] = al.score();
        if (grad_mode_ == kGradHard) al.add_hard_counts(ws, w.grad_acc);
    }
}

// The per-problem road: every worker claims problems from one counter, aligns
// each on its own Work (full tables, or a band around the problem's guide) into
// its own accumulator, then adds the accumulator into the result's gradient
// under one mutex. A worker that fails merges nothing.
template <typename T, int Gap, int Mode>
template <int AlignBand>
void StreamRoad<T, Gap, Mode>::workers_(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                                        int32_t band, int32_t kernel, BatchResult& result) const {
    const uint64_t n = problems.size();
    std::mutex merge_mutex;
    run_task_loop(
        worker_count(settings_.n_threads, n), n,
        [&] { return Work(settings_, *params.alphabet, kernel, &workspaces_); },
        [&](uint64_t i, Work& w) { single_<AlignBand>(w, problems, i, params, band, result); },
        [&](Work& w) { merge_grad_(merge_mutex, result, w); });
}

// Problem i alone on the worker's Work: encoded, set up in full (AlignBand 0)
// or in a band around its guide (AlignBand 1; the diagonal without one),
// aligned under the grad mode; its score goes to result.scores[i], its gradient
// into the Work's accumulator.
template <typename T, int Gap, int Mode>
template <int AlignBand>
void StreamRoad<T, Gap, Mode>::single_(Work& w, const std::vector<ProblemInstance>& problems, uint64_t i,
                                       const AlignParams& params, int32_t band, BatchResult& result) const try {
    const ProblemInstance& p = problems[i];
    encode_sequence_(*params.alphabet, p.seq_a, w.codes_a, i, 'a');
    encode_sequence_(*params.alphabet, p.seq_b, w.codes_b, i, 'b');
    if constexpr (AlignBand == 0) {
        Aligner& al = w.aligner;
        al.set_problem(w.codes_a.data(), w.codes_a.size(), w.codes_b.data(), w.codes_b.size(), params, band);
        if (grad_mode_ == kGradHard)
            stream_hard_accumulate(al, i, w.workspace, result, w.grad_acc);
        else
            result.scores[i] = problem_steps::full_problem(grad_mode_, al, w.workspace, w.grad_acc);
    } else {
        BandedAligner& al = w.banded_aligner;
        al.set_problem(w.codes_a.data(), w.codes_a.size(), w.codes_b.data(), w.codes_b.size(), params, band,
                       std::vector<int32_t>(p.guide_j));
        if (grad_mode_ == kGradHard)
            stream_hard_accumulate(al, i, w.workspace, result, w.grad_acc);
        else
            result.scores[i] = problem_steps::banded_problem(grad_mode_, al, w.workspace, w.grad_acc);
    }
} catch (const TableAllocError& e) {
    rethrow_naming_pair(e, "pair " + std::to_string(i), problems[i].seq_a.size(), problems[i].seq_b.size());
}

}  // namespace varkel
