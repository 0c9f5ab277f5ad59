#pragma once
// SeqPairBatchT<T>: the batch object. It holds pairs of exactly one problem type
// (gap model, mode, grad mode), which selects one of four engines; the type is
// fixed at construction or by the first add_many that adds pairs. The batch
// knows its engine only through BatchEngineApi<T>.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "batch/engine_api.hpp"

namespace varkel {

// Engine index of a valueless batch (an engine construction failed).
constexpr uint8_t kValuelessBatch = 255;

template <typename T>
class SeqPairBatchT {
public:
    using Engine = BatchEngineApi<T>;

    // An untyped batch with the default settings, n_threads (0 or less: the
    // default thread count) and the traceback mode given.
    SeqPairBatchT(int32_t n_threads, int32_t traceback);
    // Takes other's engine and type; other is left untyped.
    SeqPairBatchT(SeqPairBatchT&& other) noexcept;
    SeqPairBatchT(const SeqPairBatchT&) = delete;
    SeqPairBatchT& operator=(const SeqPairBatchT&) = delete;
    SeqPairBatchT& operator=(SeqPairBatchT&&) = delete;
    ~SeqPairBatchT() = default;

    bool typed() const { return engine_index_ != 0; }
    // An engine construction failed and left no engine at all.
    bool valueless() const { return engine_index_ == kValuelessBatch; }
    // The problem type (meaningful once typed).
    int32_t gap_model() const { return gap_model_; }
    int32_t mode() const { return mode_; }
    int32_t grad_mode() const { return grad_mode_; }

    void set_problem_type(int32_t gap_model, int32_t mode, int32_t grad_mode);
    void add_many(const std::vector<std::string_view>& seqs_a, const std::vector<std::string_view>& seqs_b,
                  const AlignParams& params, std::optional<int32_t> gap_model, std::optional<int32_t> mode,
                  std::optional<int32_t> grad_mode, int32_t kernel);
    uint8_t require_type() const;
    size_t n_pairs() const;
    BatchSettings& engine_settings();
    // The engine's settings when typed, else the batch's own block.
    BatchSettings& live_settings();
    // Leaves the batch untyped, its engine destroyed.
    void destroy_engine() noexcept;

    double score_and_grad(bool keep_paths, bool hold);
    // Banded realignment of every pair around its guide; an untyped batch
    // refuses a bandwidth below 1 and otherwise returns 0.0.
    double banded_grad(int32_t bandwidth, bool keep_paths, bool hold);
    // The records of the last profiled sorted-schedule run (none while untyped).
    std::vector<ProfileRecord> schedule_profile();
    void drop_paths();

    // Results and parameters of a typed batch.
    const Alphabet& alphabet();
    void set_params(const AlignParams& params);
    std::vector<double> scores();
    AlignParams compute_grad();
    AlignParams weighted_grad(const double* weights, size_t n);
    // Copies every pair's gradient: N x N matrix values to matrices[i], the four
    // gap values to gaps[i]; raises when a pair has no released gradient.
    void copy_grads(double* matrices, double* gaps);
    void set_soft_temperature(double t);

    // The active engine; an untyped batch raises the "no problem type yet"
    // error, a valueless one std::bad_variant_access.
    Engine& engine();

private:
    std::unique_ptr<Engine> engine_;
    // 0 untyped, 1 to 4 the engine (linear global, linear local, affine global,
    // affine local), kValuelessBatch when an engine construction failed.
    uint8_t engine_index_ = 0;
    int32_t gap_model_ = kAffine;
    int32_t mode_ = kGlobal;
    int32_t grad_mode_ = kGradHard;
    BatchSettings settings_;

    [[noreturn]] static void throw_untyped_();
    void build_engine_(int32_t gap_model, int32_t mode, int32_t grad_mode);
};

[[noreturn]] void throw_problem_type_mismatch(int32_t gap_model, int32_t mode, int32_t grad_mode, const char* option,
                                              const char* current, const char* requested);

extern template class SeqPairBatchT<float>;
extern template class SeqPairBatchT<double>;

}  // namespace varkel
