#pragma once
// StreamRoad<T, Gap, Mode>: the streaming align of a batch engine. Problems are
// aligned on worker threads without being added to the batch: one score per
// problem and one gradient summed over them. Each worker aligns its problems
// on a Work of its own with the same problem steps as the batch's per-pair
// jobs (batch/problem_steps.hpp) and, where the level's kernels serve them, in
// lane groups (batch/lane_kit.hpp); it merges its gradient into the result
// once, under one mutex. A road is a view over the engine's settings, made for
// one call. Definitions: batch/stream_road_impl.hpp.
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "batch/engine_types.hpp"
#include "batch/engine_work.hpp"
#include "batch/lane_kit.hpp"
#include "batch/stream_plan.hpp"
#include "model/params.hpp"
#include "model/settings.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
class StreamRoad {
public:
    using Work = EngineWork<T, Gap, Mode>;
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;
    using Kit = LaneKit<T, Gap, Mode>;

    // batch_alphabet: the alphabet of the engine's pairs, null while it has
    // none; the workers' workspaces come from `workspaces`.
    StreamRoad(const BatchSettings& settings, int32_t grad_mode, int32_t traceback, const Alphabet* batch_alphabet,
               WorkspacePool<T>& workspaces)
        : settings_(settings),
          grad_mode_(grad_mode),
          traceback_(traceback),
          batch_alphabet_(batch_alphabet),
          workspaces_(workspaces) {}

    // Aligns the problems under params with the engine's problem type, grad mode
    // and settings: one score per problem and the gradient summed over them.
    BatchResult align(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                      int32_t kernel) const;

private:
    // The alphabet codes of seq (out is cleared first); a byte outside the
    // alphabet raises, naming the problem and the side ('a' or 'b').
    static void encode_sequence_(const Alphabet& alphabet, std::string_view seq, std::vector<uint8_t>& out,
                                 uint64_t problem, char side);

    bool lane_road_runs_(int32_t level, bool banded, const AlignParams& params) const;
    template <int AlignBand>
    void lanes_(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band, int32_t kernel,
                BatchResult& result, int32_t level) const;
    template <int AlignBand>
    StreamLaneRules lane_rules_(const KernelTable& table) const;
    bool load_lanes_(Work& w, const std::vector<ProblemInstance>& problems, const uint64_t* members, uint64_t count,
                     int32_t W, const AlignParams& params, int32_t& max_a, int32_t& max_b) const;
    template <int AlignBand>
    void lane_group_(Work& w, const std::vector<ProblemInstance>& problems, const StreamLanePlan& plan,
                     const LaneGroup& group, const AlignParams& params, int32_t band, BatchResult& result,
                     const KernelTable& table) const;
    void merge_grad_(std::mutex& merge_mutex, BatchResult& result, const Work& w) const;
    template <int AlignBand>
    void workers_(const std::vector<ProblemInstance>& problems, const AlignParams& params, int32_t band,
                  int32_t kernel, BatchResult& result) const;
    template <int AlignBand>
    void single_(Work& w, const std::vector<ProblemInstance>& problems, uint64_t i, const AlignParams& params,
                 int32_t band, BatchResult& result) const;

    const BatchSettings& settings_;
    int32_t grad_mode_;
    int32_t traceback_;
    const Alphabet* batch_alphabet_;
    WorkspacePool<T>& workspaces_;
};

}  // namespace varkel
