#pragma once
// The lane-group runners of a batch engine: score_and_grad with gradients or
// kept paths, its score-only pass, the soft lane pass and banded_grad. One
// inter-pair kernel call aligns a whole group, one pair per vector lane; each
// member's path, guide and counts are then read from its lane of the shared
// tables by the pair aligner's own walks, so every result equals the per-pair
// job's. Included at the end of batch/engine.hpp.
#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "recurrence/dp_common.hpp"
#include "kernels/inter_args.hpp"
#include "kernels/kernel_table.hpp"
#include "kernels/soft_inter_args.hpp"
#include "soft/soft_weights.hpp"

namespace varkel {

// Whether every member of a group shares the first member's interned parameters.
template <typename T, int Gap, int Mode>
bool BatchEngine<T, Gap, Mode>::group_params_shared_(const uint64_t* members, uint64_t count) const {
    const ParamsEntry* p0 = segment_of(members[0]).params;
    for (uint64_t k = 1; k < count; ++k)
        if (segment_of(members[k]).params != p0) return false;
    return true;
}

// Lane arrays of W lanes over the group's members; spare lanes repeat the last
// member. Returns whether some lane's B length differs from lane 0's.
template <typename T, int Gap, int Mode>
bool BatchEngine<T, Gap, Mode>::load_lanes_(LaneBuffers<T>& lb, const uint64_t* members, uint64_t count, int32_t W,
                                            int32_t& max_a, int32_t& max_b) const {
    const auto member = [&](size_t x, size_t l) {
        const uint64_t q = members[x];
        lb.codes_a[l] = codes_a_.data() + offsets_a_[q];
        lb.codes_b[l] = codes_b_.data() + offsets_b_[q];
        lb.lens_a[l] = static_cast<int32_t>(len_a(q));
        lb.lens_b[l] = static_cast<int32_t>(len_b(q));
    };
    return lb.point_lanes(W, count, member, max_a, max_b);
}

// The group's record: lanes, lengths, parameters in T, mode and gap model.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::fill_group_args_(InterGroupArgsT<T>& a, LaneBuffers<T>& lb, const AlignParams& p,
                                                 int32_t max_a, int32_t max_b, bool ragged) const {
    const size_t nn = p.matrix.size();
    lb.matrix.resize(nn);
    for (size_t k = 0; k < nn; ++k) lb.matrix[k] = static_cast<T>(p.matrix[k]);
    a.codes_a = lb.codes_a.data();
    a.lens_a = lb.lens_a.data();
    a.codes_b = lb.codes_b.data();
    a.cols = max_b;
    a.rows = max_a;
    a.matrix = lb.matrix.data();
    a.alphabet_size = p.alphabet->size();
    a.gap_open_a = static_cast<T>(p.gap_open_a);
    a.gap_extend_a = static_cast<T>(p.gap_extend_a);
    a.gap_open_b = static_cast<T>(p.gap_open_b);
    a.gap_extend_b = static_cast<T>(p.gap_extend_b);
    a.mode = Mode == kLocal ? 1 : 0;
    a.linear = Gap == kLinear ? 1 : 0;
    a.lens_b = ragged ? lb.lens_b.data() : nullptr;
}

// Points a's tables at the worker's lane tables, grown to `cells` lane cells.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::lane_tables_(InterGroupArgsT<T>& a, DpWorkspace<T>& ws, size_t cells) {
    if constexpr (Gap == kLinear) {
        grow_to(ws.v, cells);
        a.dp_m = ws.v.data();
    } else {
        grow_to(ws.vm, cells);
        grow_to(ws.vx, cells);
        grow_to(ws.vy, cells);
        a.dp_m = ws.vm.data();
        a.dp_x = ws.vx.data();
        a.dp_y = ws.vy.data();
    }
}

// Reads the aligner's end cell, end state and score from lane `lane` of the
// tables the last group fill left (the aligner holds the lane's pair).
template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::lane_end_(Al& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W,
                                          int32_t lane, int32_t pitch) {
    al.striped = 0;
    al.pointers_kept = 0;
    al.moves_kept = 0;
    al.lane_width = W;
    al.lane = lane;
    al.lane_stride = pitch;
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    T score;
    if constexpr (Mode == kGlobal) {
        if constexpr (Gap == kLinear) {
            score = al.cell_at(ws.v.data(), m, n);
            al.end_i = 0;
            al.end_j = 0;
        } else {
            const dp::AffineCell<T> c{al.cell_at(ws.vm.data(), m, n), al.cell_at(ws.vx.data(), m, n),
                                  al.cell_at(ws.vy.data(), m, n)};
            // The end rule of the aligner's own fill: the full fills keep a NaN
            // in M (strict comparisons), the banded fill lets X or Y win over it.
            int32_t st;
            if constexpr (Al::kBanded) {
                st = dp::argmax3(c.m, c.x, c.y);
                score = st == kMoveM ? c.m : st == kMoveX ? c.x : c.y;
            } else {
                score = dp::max3_state(c, st);
            }
            al.end_i = m;
            al.end_j = n;
            al.end_state = st;
        }
    } else {
        score = lb.scores[static_cast<size_t>(lane)];
        al.end_i = lb.end_rows[static_cast<size_t>(lane)];
        al.end_j = lb.end_cols[static_cast<size_t>(lane)];
        if constexpr (Gap == kAffine) {
            int32_t st = kMoveM;
            if (al.end_i > 0) {
                const dp::AffineCell<T> c{al.cell_at(ws.vm.data(), al.end_i, al.end_j),
                                      al.cell_at(ws.vx.data(), al.end_i, al.end_j),
                                      al.cell_at(ws.vy.data(), al.end_i, al.end_j)};
                dp::max3_state(c, st);
            }
            al.end_state = st;
        }
    }
    al.viterbi_score = static_cast<double>(score);
    al.viterbi_valid = 1;
    al.soft_valid = 0;
}

// ---- soft lane pass -------------------------------------------------------------------

template <typename T, int Gap, int Mode>
bool BatchEngine<T, Gap, Mode>::soft_lane_pass_(LaneBuffers<T>& lb, const KernelTable& kt, const AlignParams& p,
                                                uint64_t count, int32_t W, int32_t max_a, int32_t max_b, bool ragged,
                                                bool posterior) const {
    if (!kt.inter_soft || settings_.soft_impl == kSoftLog) return false;
    const int32_t Ws = kt.inter_lanes_f64;
    // The soft kernel runs a fixed number of lanes; a level whose lanes do not
    // match it, or do not tile the group, gets no soft lane pass.
    if (!soft_lane_pass_fits(Ws, W)) return false;
    SoftInterArgs a{};
    if (!prepare_soft_weights(p, Gap == kLinear, lb.exp_matrix, a, settings_.soft_temperature)) return false;
    const size_t w = static_cast<size_t>(W);
    const size_t nn = static_cast<size_t>(p.alphabet->size()) * static_cast<size_t>(p.alphabet->size());
    lb.log_z.resize(w);
    lb.grad.resize(w * nn);
    lb.gap_grad.resize(4 * w);
    lb.usable.assign(w, 0);
    const size_t rows_all = static_cast<size_t>(max_a) + 1;
    if (posterior) lb.posterior.assign(w * rows_all, 0);
    for (int32_t c = 0; static_cast<uint64_t>(c) < count && c < W; c += Ws) {
        int32_t rows = 0;
        for (int32_t l = c; l < c + Ws; ++l) rows = std::max(rows, lb.lens_a[static_cast<size_t>(l)]);
        grow_to(lb.soft_scratch, soft_inter_scratch_doubles(rows, max_b));
        lb.row_exps.resize(static_cast<size_t>(Ws) * (static_cast<size_t>(rows) + 1));
        const size_t cs = static_cast<size_t>(c);
        a.codes_a = lb.codes_a.data() + cs;
        a.lens_a = lb.lens_a.data() + cs;
        a.codes_b = lb.codes_b.data() + cs;
        a.cols = max_b;
        a.rows = rows;
        a.lens_b = ragged ? lb.lens_b.data() + cs : nullptr;
        a.mode = Mode == kLocal ? 1 : 0;
        a.scratch = lb.soft_scratch.data();
        a.row_exps = lb.row_exps.data();
        a.log_z = lb.log_z.data() + cs;
        a.grad_matrix = lb.grad.data() + cs * nn;
        a.grad_gaps = lb.gap_grad.data() + 4 * cs;
        a.lane_ok = lb.usable.data() + cs;
        a.posterior = posterior ? lb.posterior.data() + (cs / static_cast<size_t>(Ws)) * static_cast<size_t>(Ws) * rows_all
                                : nullptr;
        kt.inter_soft(&a);
    }
    return true;
}

// A usable soft lane's result for the member on lane i.
template <typename T, int Gap, int Mode>
SoftLaneResult BatchEngine<T, Gap, Mode>::soft_lane_result_(const LaneBuffers<T>& lb, int32_t i, int32_t Ws,
                                                            int32_t max_a, bool posterior) const {
    const size_t nn = static_cast<size_t>(matrix_size_);
    const size_t li = static_cast<size_t>(i);
    SoftLaneResult r;
    r.log_z = lb.log_z[li];
    r.grad_row = lb.grad.data() + li * nn;
    r.gap_grad = lb.gap_grad.data() + 4 * li;
    if (posterior) {
        const size_t ws = static_cast<size_t>(Ws);
        r.posterior = lb.posterior.data() + (li / ws) * ws * (static_cast<size_t>(max_a) + 1) + li % ws;
        r.posterior_stride = Ws;
    }
    return r;
}

// Pair p's soft score, gradient record and (posterior guides) guide from a lane.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::commit_soft_lane_(uint64_t p, const SoftLaneResult& r) {
    const size_t nn = static_cast<size_t>(matrix_size_);
    double* rec = grad_record(p);
    std::copy(r.grad_row, r.grad_row + nn, rec);
    std::copy(r.gap_grad, r.gap_grad + 4, rec + nn);
    if (settings_.soft_guide_posterior && r.posterior) {
        const int32_t m = static_cast<int32_t>(len_a(p));
        const int32_t n = static_cast<int32_t>(len_b(p));
        int32_t* g = guide_slot(p);
        int32_t run = 0;
        for (int32_t k = 0; k <= m; ++k) {
            int32_t v = r.posterior[static_cast<int64_t>(k) * r.posterior_stride];
            if (v < 0) v = 0;
            if (v > n) v = n;
            if (v > run) run = v;
            g[k] = run;
        }
    }
    scores_[p] = canonical_score(r.log_z * settings_.soft_temperature);
}

// ---- score_and_grad ----------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_and_grad_inter_(bool keep_paths) {
    plan_inter_groups_();
    const uint64_t groups = inter_plan_.groups.size();
    const uint64_t tasks = groups + inter_plan_.singles.size();
    run_tasks_(tasks, [&](uint64_t t, Work& w) {
        if (t >= groups)
            score_and_grad_pair_(inter_plan_.singles[t - groups], w, keep_paths);
        else
            score_and_grad_group_(inter_plan_.groups[t], w, keep_paths);
    });
}

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_and_grad_group_(const LaneGroup& g, Work& w, bool keep_paths) {
    const uint64_t* members = inter_plan_.order.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) score_and_grad_pair_(members[k], w, keep_paths);
    };
    const KernelTable* kt = kernel_table_for(inter_plan_.pair_level[members[0]]);
    const int32_t W = inter_lanes_(kt);
    if (W < 1 || count > static_cast<uint64_t>(W) || !group_params_shared_(members, count)) return per_pair();

    const bool soft = grad_mode_ == kGradSoft;
    const bool skip_viterbi = soft && !keep_paths && (settings_.soft_guide_lazy || settings_.soft_guide_posterior);
    const bool lane_posterior = soft && !keep_paths && settings_.soft_guide_posterior;
    LaneBuffers<T>& lb = w.lanes;
    DpWorkspace<T>& ws = w.workspace;
    int32_t max_a, max_b;
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    const AlignParams& params = *segment_of(members[0]).params;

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
        fill_group_args_(a, lb, params, max_a, max_b, ragged);
        lane_tables_(a, ws, static_cast<size_t>(W) * (static_cast<size_t>(max_a) + 1) * static_cast<size_t>(pitch));
        a.scores = lb.scores.data();
        a.end_rows = lb.end_rows.data();
        a.end_cols = lb.end_cols.data();
        kernels_of<T>(*kt).inter_fill()(&a);
    }
    bool soft_ran = false;
    if (soft) soft_ran = soft_lane_pass_(lb, *kt, params, count, W, max_a, max_b, ragged, lane_posterior);
    const int32_t Ws = kt->inter_lanes_f64;

    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        const int32_t lane = static_cast<int32_t>(k);
        const bool usable = soft_ran && lb.usable[k] != 0;
        if (!hard && !usable) {
            score_and_grad_pair_(p, w, keep_paths);
            continue;
        }
        flags_[p] = static_cast<uint8_t>(flags_[p] & ~kDpValid);
        Aligner& al = w.aligner;
        if (!hard) {
            const SoftLaneResult r = soft_lane_result_(lb, lane, Ws, max_a, lane_posterior);
            if (settings_.soft_guide_lazy && !keep_paths) {
                commit_soft_lane_(p, r);
                pending_params_[p] = segment_of(p).params;
                flags_[p] = kPathValid | kScoreValid | kGradValid | kGuidePending;
            } else if (lane_posterior) {
                commit_soft_lane_(p, r);
                flags_[p] = kPathValid | kScoreValid | kGradValid;
            } else {
                load_pair(al, p);
                al.compute_viterbi(ws);
                store_guide(p, al.guide_from_path(ws));
                if (keep_paths) store_path(p, al, ws);
                commit_soft_lane_(p, r);
                flags_[p] = static_cast<uint8_t>((flags_[p] & kDpValid) | kPathValid | kScoreValid | kGradValid);
            }
            continue;
        }
        load_pair(al, p);
        lane_end_(al, ws, lb, W, lane, pitch);
        uint8_t base;
        if (grad_mode_ == kGradHard) {
            store_hard_results_(p, al, w, keep_paths);
            base = kPathValid | kScoreValid | kGradValid;
        } else if (!soft) {
            base = store_guide_and_score_(p, al, w, keep_paths);
        } else if (usable) {
            store_guide(p, al.guide_from_path(ws));
            commit_soft_lane_(p, soft_lane_result_(lb, lane, Ws, max_a, false));
            if (keep_paths) store_path(p, al, ws);
            base = kPathValid | kScoreValid | kGradValid;
        } else {
            store_guide(p, al.guide_from_path(ws));
            if (keep_paths) store_path(p, al, ws);
            // The pair's own soft pass over its own tables, not the lanes.
            al.lane_width = 0;
            soft_score_and_grad_(p, al, w, false);
            base = kPathValid | kScoreValid | kGradValid;
        }
        flags_[p] = static_cast<uint8_t>(base | (flags_[p] & kDpValid));
    }
}

// ---- score-only pass ------------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_only_group_(const LaneGroup& g, Work& w) {
    const uint64_t* members = inter_plan_.order.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) score_only_pair_(members[k], w);
    };
    if (count >= 2 && !group_params_shared_(members, count)) return per_pair();
    const KernelTable* kt = kernel_table_for(inter_plan_.pair_level[members[0]]);
    if (!kt || !kernels_of<T>(*kt).inter_score_only()) return per_pair();
    const int32_t W = inter_lanes_(kt);
    const AlignParams& params = *segment_of(members[0]).params;
    if constexpr (Gap == kLinear && Mode == kGlobal) {
        if (W <= 3 || params.alphabet->size() > 8) return per_pair();
    }
    if (W < 1 || count > static_cast<uint64_t>(W)) return per_pair();
    LaneBuffers<T>& lb = w.lanes;
    int32_t max_a, max_b;
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    InterGroupArgsT<T> a{};
    fill_group_args_(a, lb, params, max_a, max_b, ragged);
    lane_tables_(a, w.workspace, static_cast<size_t>(W) * (static_cast<size_t>(max_b) + 1));
    a.scores = lb.scores.data();
    kernels_of<T>(*kt).inter_score_only()(&a);
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        scores_[p] = canonical_score(static_cast<double>(lb.scores[k]));
        pending_params_[p] = segment_of(p).params;
        flags_[p] = kPathValid | kScoreValid | kGuidePending;
    }
}

// ---- banded_grad ------------------------------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::banded_grad_inter_(int32_t bandwidth) {
    if constexpr (Gap == kLinear) {
        plan_inter_groups_();
        banded_grad_dynamic_(bandwidth, false);
    } else {
        plan_banded_inter_groups_();
        const BandedInterPlan& bp = banded_plan_;
        const uint64_t groups = bp.groups.size();
        run_tasks_(groups + bp.singles.size(), [&](uint64_t t, Work& w) {
            if (t >= groups)
                banded_grad_pair_(bp.singles[t - groups], w, bandwidth, false);
            else
                banded_group_(bp.groups[t], w, bandwidth);
        });
    }
}

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::banded_group_(const LaneGroup& g, Work& w, int32_t bandwidth)
    requires(Gap == kAffine)
{
    const uint64_t* members = banded_plan_.members.data() + g.begin;
    const uint64_t count = g.end - g.begin;
    if (count == 0) return;
    auto per_pair = [&] {
        for (uint64_t k = 0; k < count; ++k) banded_grad_pair_(members[k], w, bandwidth, false);
    };
    const KernelTable* kt = kernel_table_for(inter_plan_.pair_level[members[0]]);
    const int32_t W = inter_lanes_(kt);
    if (W < 1 || count > static_cast<uint64_t>(W) || !group_params_shared_(members, count)) return per_pair();

    LaneBuffers<T>& lb = w.lanes;
    DpWorkspace<T>& ws = w.workspace;
    BandedAligner& al = w.banded_aligner;
    const size_t wl = static_cast<size_t>(W);
    int32_t max_a, max_b;
    const bool ragged = load_lanes_(lb, members, count, W, max_a, max_b);
    reset_band_lanes_(lb, wl, max_a, max_b);

    const ParamsSegment& seg0 = segment_of(members[0]);
    auto set_member = [&](uint64_t q) {
        const uint64_t la = len_a(q);
        std::vector<int32_t> guide(guide_slot(q), guide_slot(q) + (la + 1));
        al.isa_level = segment_of(q).kernel;
        al.set_problem(codes_a_.data() + offsets_a_[q], la, codes_b_.data() + offsets_b_[q], len_b(q),
                       *segment_of(q).params, bandwidth, std::move(guide));
    };
    for (size_t l = 0; l < count; ++l) {
        const uint64_t q = members[l];
        ensure_guide(q, w);
        set_member(q);
        band_lane_(lb, al, l, wl);
    }
    banded_lane_fill_(lb, ws, *seg0.params, wl, max_a, max_b, ragged, *kt);

    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t p = members[k];
        set_member(p);
        flags_[p] = static_cast<uint8_t>(flags_[p] & ~kDpValid);
        require_problem_set(al.problem_set);
        lane_end_(al, ws, lb, W, static_cast<int32_t>(k), max_b + 1);
        uint8_t base;
        if (grad_mode_ == kGradHard) {
            store_hard_results_(p, al, w, false);
            base = kPathValid | kScoreValid | kGradValid;
        } else {
            store_guide(p, al.guide_from_path(ws));
            scores_[p] = al.score();
            base = kPathValid | kScoreValid;
        }
        flags_[p] = static_cast<uint8_t>(base | (flags_[p] & kDpValid));
    }
}

// The band arrays of a banded group of wl lanes over rows 0 .. max_a and
// columns 0 .. max_b, every lane's rows empty and its A length 0 until its
// member's band is set (spare lanes keep them so); the lane outputs cleared.
// The lanes' codes and B lengths stay as loaded.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::reset_band_lanes_(LaneBuffers<T>& lb, size_t wl, int32_t max_a, int32_t max_b) {
    const size_t rows = static_cast<size_t>(max_a) + 1;
    lb.lens_a.assign(wl, 0);
    lb.scores.assign(wl, T(0));
    lb.end_rows.assign(wl, 0);
    lb.end_cols.assign(wl, 0);
    lb.col0_last.assign(wl, 0);
    lb.row0_last.assign(wl, 0);
    lb.band_lo.assign(rows * wl, 1);
    lb.band_hi.assign(rows * wl, 0);
    lb.row_lo.assign(rows, max_b + 1);
    lb.row_hi.assign(rows, 0);
}

// Lane l's band rows, from the banded aligner that holds its member, and the
// member's share of every row's computed columns.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::band_lane_(LaneBuffers<T>& lb, const BandedAligner& al, size_t l, size_t wl) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    lb.lens_a[l] = m;
    // Row i's padding spans the bands of rows i - 1 .. i + 1 (up to row m), one
    // column wider on each side: a window over each row's band read once.
    const auto lo0 = [&](int32_t r) { return r <= m ? al.band_lo0(r) : std::numeric_limits<int32_t>::max(); };
    const auto hi = [&](int32_t r) { return r <= m ? al.band_hi(r) : std::numeric_limits<int32_t>::min(); };
    int32_t lo_prev = lo0(0), hi_prev = hi(0);
    int32_t lo_cur = lo0(1), hi_cur = hi(1);
    for (int32_t i = 1; i <= m; ++i) {
        const int32_t lo_next = lo0(i + 1), hi_next = hi(i + 1);
        const size_t k = static_cast<size_t>(i) * wl + l;
        lb.band_lo[k] = std::max(1, lo_cur);
        lb.band_hi[k] = hi_cur;
        const int32_t cs = std::max(1, std::min(std::min(lo_prev, lo_cur), lo_next) - 1);
        const int32_t ce = std::min(n, std::max(std::max(hi_prev, hi_cur), hi_next) + 1);
        int32_t& rl = lb.row_lo[static_cast<size_t>(i)];
        int32_t& rh = lb.row_hi[static_cast<size_t>(i)];
        rl = std::min(rl, cs);
        rh = std::max(rh, ce);
        lo_prev = lo_cur;
        hi_prev = hi_cur;
        lo_cur = lo_next;
        hi_cur = hi_next;
    }
    int32_t ext = 0;
    while (ext < m && al.guide[static_cast<size_t>(ext) + 1] <= al.band) ++ext;
    lb.col0_last[l] = ext;
    lb.row0_last[l] = al.band_hi(0);
}

// The banded inter-pair fill of a group whose lanes and band rows are loaded
// into the workspace tables; ragged: the lanes' B lengths differ.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::banded_lane_fill_(LaneBuffers<T>& lb, DpWorkspace<T>& ws, const AlignParams& p,
                                                  size_t wl, int32_t max_a, int32_t max_b, bool ragged,
                                                  const KernelTable& kt) const {
    InterGroupArgsT<T> a{};
    fill_group_args_(a, lb, p, max_a, max_b, ragged);
    const size_t cells = wl * (static_cast<size_t>(max_a) + 1) * (static_cast<size_t>(max_b) + 1);
    lane_tables_(a, ws, cells);
    // Under a non-finite cost a walk can leave the band (every comparison fails
    // on NaN): clear the tables, so it reads -infinity and not an earlier group.
    if (!params_all_finite<T>(p)) {
        const T ninf = -std::numeric_limits<T>::infinity();
        std::fill(a.dp_m, a.dp_m + cells, ninf);
        if (a.dp_x) std::fill(a.dp_x, a.dp_x + cells, ninf);
        if (a.dp_y) std::fill(a.dp_y, a.dp_y + cells, ninf);
    }
    a.scores = lb.scores.data();
    a.end_rows = lb.end_rows.data();
    a.end_cols = lb.end_cols.data();
    a.band_lo = lb.band_lo.data();
    a.band_hi = lb.band_hi.data();
    a.row_lo = lb.row_lo.data();
    a.row_hi = lb.row_hi.data();
    a.col0_last_row = lb.col0_last.data();
    a.row0_last_col = lb.row0_last.data();
    kernels_of<T>(kt).inter_fill()(&a);
}

}  // namespace varkel
