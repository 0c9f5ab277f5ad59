#pragma once
// PairRoad<T, Gap, Mode>: one batch pair at a time on one worker's Work. The
// per-pair full job of score_and_grad, the score-only job, the banded job,
// pending guides, and the steps that store one pair's score, guide, gradient
// and path; the lane road commits its members through the same steps. A road
// is a view over the engine's store and settings, made for one pass.
// Definitions: batch/pair_road_impl.hpp.
#include <cstdint>
#include <vector>

#include "batch/engine_work.hpp"
#include "batch/pair_store.hpp"
#include "model/settings.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
class PairRoad {
public:
    using Work = EngineWork<T, Gap, Mode>;
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;

    PairRoad(PairStore& store, const BatchSettings& settings, int32_t grad_mode)
        : store_(store), settings_(settings), grad_mode_(grad_mode) {}

    // ---- the jobs ----------------------------------------------------------------
    // Full alignment of pair i under the grad mode, stored as pair i.
    void score_and_grad(uint64_t i, Work& w, bool keep_paths);
    // Pair i's score alone; its guide is left pending.
    void score_only(uint64_t i, Work& w);
    // Realignment of pair i in a band of half-width bandwidth around its guide.
    void banded_grad(uint64_t i, Work& w, int32_t bandwidth, bool keep_paths);
    // Completes pair i's pending guide (nothing when none is pending).
    void ensure_guide(uint64_t i, Work& w);

    // ---- the steps a job is made of --------------------------------------------------
    // Loads pair i under its segment's parameters and kernel level.
    void load_pair(Aligner& al, uint64_t i) const;
    // Loads pair i in a band of half-width bandwidth around its stored guide.
    void load_banded_pair(BandedAligner& al, uint64_t i, int32_t bandwidth) const;
    // Score, hard gradient and guide from the aligner's last fill (and the path
    // when keep_paths is set).
    void store_hard_results(uint64_t i, Aligner& al, Work& w, bool keep_paths);
    void store_hard_results(uint64_t i, BandedAligner& al, Work& w, bool keep_paths);
    // Guide (and path) from the aligner's last fill, then the score (soft score
    // and gradient under grad mode soft). Returns what the job has stored.
    JobResult store_guide_and_score(uint64_t i, Aligner& al, Work& w, bool keep_paths);
    // The pair's own soft pass on the loaded pair i, then its soft score and gradient.
    void soft_score_and_grad(uint64_t i, Aligner& al, Work& w, bool posterior);
    // Replaces pair i's stored path by the aligner's last best path; sets dp_valid.
    void store_path(uint64_t i, Aligner& al, DpWorkspace<T>& ws);

private:
    void load_pair_under_(Aligner& al, uint64_t i, const AlignParams& params) const;
    template <typename Al>
    void store_hard_results_(uint64_t i, Al& al, Work& w, bool keep_paths);
    template <typename Al>
    JobResult store_guide_and_score_(uint64_t i, Al& al, Work& w, bool keep_paths);
    template <typename Al>
    void soft_score_and_grad_(uint64_t i, Al& al, Work& w, bool posterior);
    template <typename Al>
    void store_path_(uint64_t i, Al& al, DpWorkspace<T>& ws);

    PairStore& store_;
    const BatchSettings& settings_;
    int32_t grad_mode_;
};

}  // namespace varkel
