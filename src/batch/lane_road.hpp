#pragma once
// LaneRoad<T, Gap, Mode>: the lane-group road of a batch engine. Pairs of
// similar length are planned into groups (the plans are cached in LanePlans
// and rebuilt only when their keys change); one inter-pair kernel call aligns a
// whole group, one pair per vector lane; each member's path, guide and counts
// are then read from its lane of the shared tables by the pair aligner's own
// walks and committed through the pair road's steps, so every result equals
// the per-pair job's. Pairs and groups the lanes cannot serve run the pair
// road's own jobs. A road is a view over the engine's store, plans and
// settings, made for one pass. Definitions: batch/lane_road_impl.hpp.
#include <cstdint>

#include "batch/engine_types.hpp"
#include "batch/lane_buffers.hpp"
#include "batch/lane_kit.hpp"
#include "batch/pair_road.hpp"
#include "batch/pair_store.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
class LaneRoad {
public:
    using Work = EngineWork<T, Gap, Mode>;
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;
    using Kit = LaneKit<T, Gap, Mode>;

    // pair_set_version and score_generation are the engine's keys of the plans;
    // the workers' workspaces come from `workspaces`.
    LaneRoad(PairStore& store, LanePlans& plans, const BatchSettings& settings, int32_t grad_mode, int32_t traceback,
             uint64_t pair_set_version, uint64_t score_generation, WorkspacePool<T>& workspaces)
        : store_(store),
          plans_(plans),
          settings_(settings),
          grad_mode_(grad_mode),
          traceback_(traceback),
          pair_set_version_(pair_set_version),
          score_generation_(score_generation),
          workspaces_(workspaces),
          pair_(store, settings, grad_mode) {}

    // score_and_grad with gradients or kept paths.
    void score_and_grad(bool keep_paths);
    // score_and_grad in grad mode none without kept paths: scores, guides pending.
    void score_only();
    // banded_grad without kept paths (lane groups in affine engines, pair by
    // pair in insertion order in linear ones).
    void banded_grad(int32_t bandwidth);

private:
    // The plans: brought up to date before a pass that runs lane groups.
    void plan_();
    // Banded linear pairs never share lanes: each runs the linear banded fill alone.
    void plan_banded_(int32_t bandwidth)
        requires(Gap == kAffine);

    template <typename TaskFn>
    void run_tasks_(uint64_t n, TaskFn&& task) {
        if (n == 0) return;
        run_work_tasks<Work>(settings_, *store_.alphabet, workspaces_, n, task);
    }

    void score_and_grad_group_(const LaneGroup& g, Work& w, bool keep_paths);

    // How one member of a score_and_grad group is committed.
    enum class LaneCommit {
        own_job,                      // the lanes cannot serve it: the pair runs its own job
        soft_lane_guide_pending,      // the soft lane's score and gradient; the guide is left pending
        soft_lane_posterior_guide,    // the soft lane's score, gradient and posterior guide
        soft_lane_own_viterbi_guide,  // the soft lane's score and gradient; guide and path from the pair's own fill
        hard_lane,                    // score, hard gradient, guide and path from the Viterbi lane
        viterbi_lane_score,           // grad mode none: score, guide and path from the Viterbi lane
        soft_lane_viterbi_guide,      // the soft lane's score and gradient; guide and path from the Viterbi lane
        own_soft_pass_viterbi_guide,  // guide and path from the Viterbi lane; the pair's own soft pass
    };
    LaneCommit lane_commit_(bool hard, bool usable, bool keep_paths) const;
    void store_guide_and_path_(uint64_t p, Aligner& al, DpWorkspace<T>& ws, bool keep_paths);
    void score_only_group_(const LaneGroup& g, Work& w);
    void banded_group_(const LaneGroup& g, Work& w, int32_t bandwidth)
        requires(Gap == kAffine);

    bool group_params_shared_(const uint64_t* members, uint64_t count) const;
    bool load_lanes_(LaneBuffers<T>& lb, const uint64_t* members, uint64_t count, int32_t W, int32_t& max_a,
                     int32_t& max_b) const;
    SoftLaneResult soft_lane_result_(const LaneBuffers<T>& lb, int32_t i, int32_t Ws, int32_t max_a,
                                     bool posterior) const;
    void commit_soft_lane_(uint64_t p, const SoftLaneResult& r);

    PairStore& store_;
    LanePlans& plans_;
    const BatchSettings& settings_;
    int32_t grad_mode_;
    int32_t traceback_;
    uint64_t pair_set_version_;
    uint64_t score_generation_;
    WorkspacePool<T>& workspaces_;
    PairRoad<T, Gap, Mode> pair_;
};

}  // namespace varkel
