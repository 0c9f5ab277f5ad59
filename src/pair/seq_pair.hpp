#pragma once
// SeqPairT<T>: one sequence pair aligned on the calling thread. A standalone
// pair owns a batch holding just that pair; a view stands for pair i of an
// existing batch. Either way every result is the batch's per-pair data and every
// operation runs the batch engine's per-pair jobs on its single-pair workspace.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/seq_pair_batch.hpp"

namespace varkel {

// Destroys a batch's engine (unless the batch is valueless), then frees it.
template <typename T>
void delete_batch(SeqPairBatchT<T>* b) noexcept;

template <typename T>
struct BatchDeleter {
    void operator()(SeqPairBatchT<T>* b) const noexcept { delete_batch(b); }
};

template <typename T>
class SeqPairT {
public:
    using Batch = SeqPairBatchT<T>;
    using OwnedBatch = std::unique_ptr<Batch, BatchDeleter<T>>;

    OwnedBatch owned_;        // the one-pair batch of a standalone pair; null in a view
    Batch* batch_ = nullptr;  // the batch the pair belongs to
    uint64_t index_ = 0;      // its index there

    SeqPairT() = default;
    // A view of pair `index` of `batch` (the caller keeps the batch alive).
    SeqPairT(Batch* batch, uint64_t index) : batch_(batch), index_(index) {}
    SeqPairT(SeqPairT&& other) noexcept
        : owned_(std::move(other.owned_)), batch_(other.batch_), index_(other.index_) {}
    SeqPairT& operator=(SeqPairT&& other) noexcept {
        owned_ = std::move(other.owned_);
        batch_ = other.batch_;
        index_ = other.index_;
        return *this;
    }
    SeqPairT(const SeqPairT&) = delete;
    SeqPairT& operator=(const SeqPairT&) = delete;

    // A standalone pair: a one-pair batch of the given problem type (one thread,
    // fill "striped", the given traceback) holding (seq_a, seq_b) under params
    // and the kernel request. Nothing is left behind when it throws.
    static SeqPairT create(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                           int32_t gap_model, int32_t mode, int32_t grad_mode, int32_t kernel, int32_t traceback);

    // Alignment and gradient release.
    void align_full();
    void realign_banded(int32_t bandwidth);
    void compute_grad();
    std::pair<double, AlignParams> score_and_grad();
    AlignParams grad_params();
    void drop_dp();

    // The batch the pair belongs to.
    Batch& batch() const { return *batch_; }
    // The owned batch; a view raises: its settings are the batch's.
    Batch& standalone_batch(const char* name);
    // Replaces the parameters of a standalone pair (views raise).
    void set_params(const AlignParams& params);

    // Readers of the stored path.
    std::pair<std::string, std::string> aligned_strings();
    std::pair<std::string, std::string> aligned() { return aligned_strings(); }
    std::string formatted(int32_t width);
    // Positions in A (the first k values) then in B (the next k).
    std::vector<int64_t> coordinates(size_t& k);

    // The pair's state.
    uint8_t flags();
    std::optional<double> score();
    // The guide (a pending one is computed first), or nothing without one.
    std::optional<std::vector<int32_t>> guide_j();
    std::string seq_a();
    std::string seq_b();
    // The engine's resolved traceback mode.
    int32_t traceback();

private:
    // The stored-path readers of a view name the batch's call that keeps paths.
    void require_view_path_();

    // The batch's engine (raises while the batch is untyped).
    BatchEngineApi<T>& engine_() {
        batch_->require_type();
        return batch_->engine();
    }
};

extern template class SeqPairT<float>;
extern template class SeqPairT<double>;

}  // namespace varkel
