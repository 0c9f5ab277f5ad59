#pragma once
// LaneKit<T, Gap, Mode>: the steps of one inter-pair kernel call that the lane
// road of a batch and the streaming align share: the group's kernel record and
// lane tables, the banded lanes, the soft lane pass, and reading one lane's
// end cell and score into the pair aligner that holds the lane's problem.
// Definitions: batch/lane_kit_impl.hpp.
#include <cstddef>
#include <cstdint>

#include "batch/lane_buffers.hpp"
#include "kernels/inter_args.hpp"
#include "kernels/kernel_table.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/workspace.hpp"

namespace varkel {

template <typename T, int Gap, int Mode>
struct LaneKit {
    using Aligner = PairAligner<T, Gap, Mode>;
    using BandedAligner = BandedPairAligner<T, Gap, Mode>;

    // The lanes of the inter-pair fill of T at a level (0 when the level has none).
    static int32_t lanes(const KernelTable* kt) { return kt ? kernels_of<T>(*kt).inter_fill_lanes() : 0; }

    // The group's record: lanes, lengths, parameters in T, mode and gap model.
    static void fill_group_args(InterGroupArgsT<T>& a, LaneBuffers<T>& lb, const AlignParams& p, int32_t max_a,
                                int32_t max_b, bool ragged);
    // Points a's tables at the worker's lane tables, grown to `cells` lane cells
    // (on ordinary pages for a banded fill).
    static void lane_tables(InterGroupArgsT<T>& a, DpWorkspace<T>& ws, size_t cells, Pages pages = Pages::host);
    // Reads the aligner's end cell, end state and score from lane `lane` of the
    // tables the last group fill left (the aligner holds the lane's problem).
    static void lane_end(Aligner& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W, int32_t lane,
                         int32_t pitch);
    static void lane_end(BandedAligner& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W,
                         int32_t lane, int32_t pitch);

    // The shared soft pass over `count` loaded lanes; false when the level or
    // the settings give it no run (nothing was computed).
    static bool soft_lane_pass(const BatchSettings& settings, LaneBuffers<T>& lb, const KernelTable& kt,
                               const AlignParams& p, uint64_t count, int32_t W, int32_t max_a, int32_t max_b,
                               bool ragged, bool posterior);

    // ---- banded lanes ----------------------------------------------------------
    static void reset_band_lanes(LaneBuffers<T>& lb, size_t wl, int32_t max_a, int32_t max_b);
    static void band_lane(LaneBuffers<T>& lb, const BandedAligner& al, size_t l, size_t wl);
    static void banded_lane_fill(LaneBuffers<T>& lb, DpWorkspace<T>& ws, const AlignParams& p, size_t wl,
                                 int32_t max_a, int32_t max_b, bool ragged, const KernelTable& kt);

private:
    template <typename Al>
    static void lane_end_(Al& al, const DpWorkspace<T>& ws, const LaneBuffers<T>& lb, int32_t W, int32_t lane,
                          int32_t pitch);
};

}  // namespace varkel
