#pragma once
// PairStore: every pair of a batch of one problem type in flat per-pair arrays
// (codes and their offsets, parameter segments, scores, status bytes, guides,
// gradient records, stored paths, the parameters of pending guides), with the
// small accessors every road of the engine uses. It knows nothing of the
// scalar type or the problem type: the roads (batch/pair_road.hpp,
// batch/lane_road.hpp, batch/stream_road.hpp) align, the store keeps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/engine_api.hpp"
#include "batch/engine_types.hpp"
#include "model/params.hpp"

namespace varkel {

class PairStore {
public:
    const Alphabet* alphabet = nullptr;
    int64_t matrix_size = 0;
    std::vector<uint8_t> codes_a;
    std::vector<uint8_t> codes_b;
    std::vector<uint64_t> offsets_a{0};
    std::vector<uint64_t> offsets_b{0};
    std::vector<int32_t> guides;
    std::vector<double> scores;
    std::vector<uint8_t> flags;
    std::vector<uint32_t> pair_segment;
    std::vector<ParamsSegment> segments;
    std::vector<double> grads;
    std::vector<std::vector<uint32_t>> paths;
    std::vector<PathEnd> path_ends;
    // The parameters each pending guide belongs to (those of the pass that left
    // it pending); read only while the pair's guide_pending bit is set.
    std::vector<const ParamsEntry*> pending_params;

    uint64_t size() const { return scores.size(); }
    // Values in one gradient record: the N x N matrix, then the four gap values.
    size_t record_size() const { return static_cast<size_t>(matrix_size) + 4; }

    uint64_t len_a(uint64_t i) const { return offsets_a[i + 1] - offsets_a[i]; }
    uint64_t len_b(uint64_t i) const { return offsets_b[i + 1] - offsets_b[i]; }
    const uint8_t* seq_a(uint64_t i) const { return codes_a.data() + offsets_a[i]; }
    const uint8_t* seq_b(uint64_t i) const { return codes_b.data() + offsets_b[i]; }
    const ParamsSegment& segment_of(uint64_t i) const { return segments[pair_segment[i]]; }

    int32_t* guide_slot(uint64_t i) { return guides.data() + (offsets_a[i] + i); }
    const int32_t* guide_slot(uint64_t i) const { return guides.data() + (offsets_a[i] + i); }
    // A copy of pair i's guide (len_a(i) + 1 columns).
    std::vector<int32_t> guide(uint64_t i) const { return {guide_slot(i), guide_slot(i) + (len_a(i) + 1)}; }

    double* grad_record(uint64_t i) { return grads.data() + static_cast<size_t>(i) * record_size(); }
    const double* grad_record(uint64_t i) const { return grads.data() + static_cast<size_t>(i) * record_size(); }

    // Whether every pair has a valid score.
    bool all_scores_valid() const {
        for (uint8_t f : flags)
            if (!(f & kScoreValid)) return false;
        return true;
    }

    // ---- a job's status bits -------------------------------------------------------

    // A job starts on pair i: its stored path is no longer current.
    void begin_job(uint64_t i) { flags[i] = without_flags(flags[i], kDpValid); }
    // The job ends with `result`; dp_valid stays as the job left it.
    void finish_job(uint64_t i, JobResult result) {
        flags[i] = static_cast<uint8_t>(static_cast<uint8_t>(result) | (flags[i] & kDpValid));
    }
    // ... with the guide left pending, to be computed on first use under params.
    void finish_job_guide_pending(uint64_t i, JobResult result, const ParamsEntry* params) {
        pending_params[i] = params;
        flags[i] = static_cast<uint8_t>(static_cast<uint8_t>(result) | kGuidePending | (flags[i] & kDpValid));
    }
    // Pair i's released gradient is held until compute_grad().
    void hold_grad(uint64_t i) { flags[i] = grad_held(flags[i]); }

    // ---- storing one pair's results ---------------------------------------------

    void store_grad(uint64_t i, const AlignParams& g) {
        double* rec = grad_record(i);
        const size_t nn = static_cast<size_t>(matrix_size);
        std::copy(g.matrix.data(), g.matrix.data() + nn, rec);
        rec[nn] = g.gap_open_a;
        rec[nn + 1] = g.gap_extend_a;
        rec[nn + 2] = g.gap_open_b;
        rec[nn + 3] = g.gap_extend_b;
    }

    void store_guide(uint64_t i, const int32_t* first, const int32_t* last) {
        const uint64_t k = static_cast<uint64_t>(last - first);
        if (k != len_a(i) + 1) detail::throw_wrong_guide_length();
        std::copy(first, last, guide_slot(i));
    }
    void store_guide(uint64_t i, const std::vector<int32_t>& g) { store_guide(i, g.data(), g.data() + g.size()); }

    // Replaces pair i's stored path by the path of the column kinds (0 match, 1
    // a letter of A against a gap, 2 a letter of B against a gap) ending at
    // `end`, and sets dp_valid.
    void store_path(uint64_t i, const std::vector<uint8_t>& kinds, PathEnd end);

    // ---- the path store ---------------------------------------------------------

    // One path slot per pair (keep_paths), else the store freed when release is set.
    void prepare_paths(bool keep_paths, bool release);
    void free_path_store() noexcept {
        std::vector<std::vector<uint32_t>>().swap(paths);
        std::vector<PathEnd>().swap(path_ends);
    }

    void require_stored_path(uint64_t p) const;

    // Visits the runs of pair p's stored path from its start cell:
    // run(kind, length, i, j) with (i, j) the cell before the run (kind 3 is
    // read as kind 0). Returns the start cell. The path must lie within the pair.
    template <typename RunFn>
    std::pair<int64_t, int64_t> walk_stored_path(uint64_t p, RunFn&& run) const {
        require_stored_path(p);
        const std::vector<uint32_t>& words = paths[p];
        int64_t di = 0;
        int64_t dj = 0;
        for (uint32_t w : words) {
            const int64_t len = w & kRunLengthMask;
            const uint32_t kind = w >> kRunKindShift;
            if (kind != 2) di += len;
            if (kind != 1) dj += len;
        }
        const int64_t i0 = static_cast<int64_t>(path_ends[p].i) - di;
        const int64_t j0 = static_cast<int64_t>(path_ends[p].j) - dj;
        if (i0 < 0 || j0 < 0 || path_ends[p].i > static_cast<int64_t>(len_a(p)) ||
            path_ends[p].j > static_cast<int64_t>(len_b(p)))
            throw std::logic_error("varkel: internal: the stored path does not fit its pair");
        int64_t i = i0;
        int64_t j = j0;
        for (uint32_t w : words) {
            const int64_t len = w & kRunLengthMask;
            uint32_t kind = w >> kRunKindShift;
            if (kind == 3) kind = 0;
            run(kind, len, i, j);
            if (kind != 2) i += len;
            if (kind != 1) j += len;
        }
        return {i0, j0};
    }
};

}  // namespace varkel
