#pragma once
// BatchEngineApi<T>: what a batch, a pair view and the bindings call on a batch
// engine, without the engine's definition. Every BatchEngine<T, Gap, Mode>
// implements it; only the engine units (batch/units/engine_*.cpp) include the
// engine itself and build one through make_batch_engine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/engine_types.hpp"
#include "model/params.hpp"
#include "model/settings.hpp"

namespace varkel {

namespace detail {

[[noreturn]] void throw_empty_batch();
[[noreturn]] void throw_alphabet_join(const Alphabet& params_alphabet, const Alphabet& batch_alphabet);
[[noreturn]] void throw_unequal_lists(size_t na, size_t nb);
[[noreturn]] void throw_wrong_guide_length();
[[noreturn]] void throw_bad_bandwidth(int32_t bandwidth);
[[noreturn]] void throw_grad_mode_none();
[[noreturn]] void throw_grad_not_computed();

}  // namespace detail

template <typename T>
class BatchEngineApi {
public:
    virtual ~BatchEngineApi() = default;
    BatchEngineApi(const BatchEngineApi&) = delete;
    BatchEngineApi& operator=(const BatchEngineApi&) = delete;

    // ---- state ----------------------------------------------------------------
    virtual uint64_t n_pairs() const = 0;
    // Raises on an engine without pairs.
    virtual const Alphabet& alphabet() const = 0;
    // The traceback mode, "auto" resolved.
    virtual int32_t traceback() const = 0;
    virtual const BatchSettings& settings() const = 0;
    virtual BatchSettings& settings() = 0;
    virtual uint8_t flags(uint64_t i) const = 0;
    // Pair i's cached score, valid or not (see flags(i)).
    virtual double cached_score(uint64_t i) const = 0;
    // The records of the last profiled sorted-schedule run.
    virtual const std::vector<ProfileRecord>& schedule_profile() const = 0;
    virtual std::string sequence_a(uint64_t i) const = 0;
    virtual std::string sequence_b(uint64_t i) const = 0;
    // Groups and singles of the last lane-group plan, (0, n) when none was built.
    virtual std::pair<uint64_t, uint64_t> lane_plan_counts() const = 0;

    // ---- batch-wide work ------------------------------------------------------
    // Appends the pairs under params and the kernel level request as one segment
    // (all or nothing).
    virtual void add_many(const std::vector<std::string_view>& seqs_a, const std::vector<std::string_view>& seqs_b,
                          const AlignParams& params, int32_t kernel) = 0;
    virtual double score_and_grad(bool keep_paths, bool hold) = 0;
    virtual double banded_grad(int32_t bandwidth, bool keep_paths, bool hold) = 0;
    // Aligns problems that are never stored: one score each and one summed gradient.
    virtual BatchResult align_stream(const std::vector<ProblemInstance>& problems, const AlignParams& params,
                                     int32_t band, int32_t kernel) const = 0;

    // ---- one pair at a time ---------------------------------------------------
    virtual void align_pair(uint64_t i) = 0;
    virtual void realign_pair_banded(uint64_t i, int32_t bandwidth) = 0;
    // Pair i's guide (a pending one is computed first), or nothing without one.
    virtual std::optional<std::vector<int32_t>> pair_guide(uint64_t i) = 0;
    virtual AlignParams pair_grad(uint64_t i) const = 0;
    virtual void drop_pair_path(uint64_t i) = 0;
    virtual void release_grad(uint64_t i) = 0;
    virtual void path_coordinates(uint64_t p, std::vector<int64_t>& pos_a, std::vector<int64_t>& pos_b) const = 0;
    virtual void path_aligned_strings(uint64_t p, std::string& out_a, std::string& out_b) const = 0;

    // ---- results and parameters -----------------------------------------------
    virtual void drop_paths() = 0;
    virtual void set_params(const AlignParams& params) = 0;
    // The alphabet is the caller's to check.
    virtual void set_segment_params(size_t s, const AlignParams& params) = 0;
    virtual void set_soft_temperature(double t) = 0;
    // The cached scores; raises when a pair has no valid score.
    virtual std::vector<double> checked_scores() const = 0;
    virtual AlignParams compute_grad() = 0;
    virtual AlignParams weighted_grad(const double* weights, size_t n) const = 0;
    // N x N matrix values to matrices[i], the four gap values to gaps[i].
    virtual void copy_grads(double* matrices, double* gaps) const = 0;

protected:
    BatchEngineApi() = default;
    BatchEngineApi(BatchEngineApi&&) = default;
};

// A new engine of the problem type (Gap, Mode) over T; defined by the engine units.
template <typename T, int Gap, int Mode>
std::unique_ptr<BatchEngineApi<T>> make_batch_engine(const BatchSettings& settings, int32_t grad_mode);

}  // namespace varkel
