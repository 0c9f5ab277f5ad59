/*
 * Provides the error raisers shared by the batch code and the SeqPairBatchT methods, which mostly
 * forward to the one engine behind engine_index_. That index moves between three states: untyped
 * (0), typed (1 to 4) and valueless (kValuelessBatch). Untyped calls return empty results, keep
 * their value in settings_, or raise, depending on the method. add_many is the only path that sets
 * the type from pair data, and it undoes the type on failure or when no pairs were added.
 */
#include "batch/seq_pair_batch.hpp"

#include <stdexcept>
#include <string>
#include <variant>

#include "batch/workers.hpp"
#include "model/text.hpp"

namespace varkel {

namespace detail {

void throw_empty_batch() { throw std::logic_error("varkel: empty batch has no alphabet"); }

void throw_alphabet_join(const Alphabet& params_alphabet, const Alphabet& batch_alphabet) {
    throw std::invalid_argument("varkel: SeqPair over alphabet " + dquote(params_alphabet.symbols()) +
                                " cannot join a batch over alphabet " + dquote(batch_alphabet.symbols()));
}

void throw_unequal_lists(size_t na, size_t nb) {
    throw std::invalid_argument("varkel: add_many() needs seqs_a and seqs_b of equal length (got " +
                                std::to_string(na) + " and " + std::to_string(nb) + ")");
}

void throw_wrong_guide_length() { throw std::logic_error("varkel: internal: guide of the wrong length"); }

void throw_bad_bandwidth(int32_t bandwidth) {
    throw std::invalid_argument("varkel: banded_grad() needs bandwidth > 0 (got " + std::to_string(bandwidth) +
                                "); use score_and_grad() for full DP");
}

void throw_grad_not_computed() {
    throw std::logic_error("varkel: gradient not computed; call compute_grad() first");
}

void throw_grad_mode_none() {
    throw std::logic_error("varkel: grad_mode is None; construct with Hard or Soft to enable gradients");
}

}  // namespace detail

// Names the batch's current problem type and the conflicting option, so the caller can tell which
// argument to change.
void throw_problem_type_mismatch(int32_t gap_model, int32_t mode, int32_t grad_mode, const char* option,
                                 const char* current, const char* requested) {
    throw std::invalid_argument(std::string("varkel: this batch holds ") + gap_model_name(gap_model) + " " +
                                mode_name(mode) + " " + grad_mode_name(grad_mode) + " pairs; add_many(" + option +
                                "=\"" + requested + "\") cannot add " + requested + " ones to it (have \"" +
                                current + "\").  One batch holds one problem type: use a separate batch.");
}

template <typename T>
SeqPairBatchT<T>::SeqPairBatchT(int32_t n_threads, int32_t traceback) {
    settings_.n_threads = n_threads <= 0 ? default_thread_count() : n_threads;
    settings_.traceback = traceback;
}

template <typename T>
SeqPairBatchT<T>::SeqPairBatchT(SeqPairBatchT&& other) noexcept
    : engine_(std::move(other.engine_)),
      engine_index_(other.engine_index_),
      gap_model_(other.gap_model_),
      mode_(other.mode_),
      grad_mode_(other.grad_mode_),
      settings_(other.settings_) {
    other.engine_index_ = 0;
}

template <typename T>
void SeqPairBatchT<T>::throw_untyped_() {
    throw std::logic_error(
        "varkel: this batch has no problem type yet (no pairs); construct it with gap_model, mode and grad_mode");
}

template <typename T>
void SeqPairBatchT<T>::build_engine_(int32_t gap_model, int32_t mode, int32_t grad_mode) {
    destroy_engine();
    // A construction that throws leaves no engine at all: the batch is valueless.
    engine_index_ = kValuelessBatch;
    if (gap_model == kLinear && mode == kGlobal) {
        engine_ = make_batch_engine<T, kLinear, kGlobal>(settings_, grad_mode);
        engine_index_ = 1;
    } else if (gap_model == kLinear && mode == kLocal) {
        engine_ = make_batch_engine<T, kLinear, kLocal>(settings_, grad_mode);
        engine_index_ = 2;
    } else if (gap_model == kAffine && mode == kGlobal) {
        engine_ = make_batch_engine<T, kAffine, kGlobal>(settings_, grad_mode);
        engine_index_ = 3;
    } else {
        engine_ = make_batch_engine<T, kAffine, kLocal>(settings_, grad_mode);
        engine_index_ = 4;
    }
}

template <typename T>
BatchEngineApi<T>& SeqPairBatchT<T>::engine() {
    if (engine_index_ == 0) throw_untyped_();
    if (engine_index_ == kValuelessBatch) throw std::bad_variant_access();
    return *engine_;
}

template <typename T>
void SeqPairBatchT<T>::set_problem_type(int32_t gap_model, int32_t mode, int32_t grad_mode) {
    gap_model_ = gap_model;
    mode_ = mode;
    grad_mode_ = grad_mode;
    build_engine_(gap_model, mode, grad_mode);
}

template <typename T>
void SeqPairBatchT<T>::add_many(const std::vector<std::string_view>& seqs_a,
                                const std::vector<std::string_view>& seqs_b, const AlignParams& params,
                                std::optional<int32_t> gap_model, std::optional<int32_t> mode,
                                std::optional<int32_t> grad_mode, int32_t kernel) {
    if (typed()) {
        if (gap_model && *gap_model != gap_model_)
            throw_problem_type_mismatch(gap_model_, mode_, grad_mode_, "gap_model", gap_model_name(gap_model_),
                                        gap_model_name(*gap_model));
        if (mode && *mode != mode_)
            throw_problem_type_mismatch(gap_model_, mode_, grad_mode_, "mode", mode_name(mode_), mode_name(*mode));
        if (grad_mode && *grad_mode != grad_mode_)
            throw_problem_type_mismatch(gap_model_, mode_, grad_mode_, "grad_mode", grad_mode_name(grad_mode_),
                                        grad_mode_name(*grad_mode));
        // A valueless batch passes this check, and engine() then raises std::bad_variant_access.
        require_type();
        engine().add_many(seqs_a, seqs_b, params, kernel);
        return;
    }
    // An untyped batch only becomes typed when all three options are given.
    if (!gap_model || !mode || !grad_mode)
        throw std::invalid_argument(
            "varkel: this batch has no problem type yet; construct it with gap_model, mode and grad_mode (or pass "
            "all three to its first add_many())");
    gap_model_ = *gap_model;
    mode_ = *mode;
    grad_mode_ = *grad_mode;
    // Whatever fails (the engine's construction included), the batch is untyped again.
    try {
        build_engine_(gap_model_, mode_, grad_mode_);
        engine().add_many(seqs_a, seqs_b, params, kernel);
    } catch (...) {
        destroy_engine();
        throw;
    }
    // An add that stored no pairs leaves the batch untyped, so a later add_many may choose a
    // different type.
    if (n_pairs() == 0) destroy_engine();
}

template <typename T>
uint8_t SeqPairBatchT<T>::require_type() const {
    if (engine_index_ == kValuelessBatch) return kValuelessBatch;
    if (engine_index_ == 0) throw_untyped_();
    return engine_index_;
}

template <typename T>
size_t SeqPairBatchT<T>::n_pairs() const {
    // engine() is non-const, hence the const_cast. An untyped batch raises here instead of
    // reporting zero.
    return static_cast<size_t>(const_cast<SeqPairBatchT*>(this)->engine().n_pairs());
}

template <typename T>
BatchSettings& SeqPairBatchT<T>::engine_settings() {
    return engine().settings();
}

template <typename T>
BatchSettings& SeqPairBatchT<T>::live_settings() {
    // Settings changed while untyped go into settings_, which the next engine construction
    // receives.
    return typed() ? engine_settings() : settings_;
}

template <typename T>
void SeqPairBatchT<T>::destroy_engine() noexcept {
    engine_.reset();
    engine_index_ = 0;
}

template <typename T>
double SeqPairBatchT<T>::score_and_grad(bool keep_paths, bool hold) {
    require_type();
    return engine().score_and_grad(keep_paths, hold);
}

template <typename T>
double SeqPairBatchT<T>::banded_grad(int32_t bandwidth, bool keep_paths, bool hold) {
    // An untyped batch has nothing to realign, but it still rejects a bad bandwidth so the error
    // does not depend on whether pairs exist. A typed batch leaves the bandwidth check to its
    // engine.
    if (!typed()) {
        if (bandwidth <= 0) detail::throw_bad_bandwidth(bandwidth);
        return 0.0;
    }
    return engine().banded_grad(bandwidth, keep_paths, hold);
}

template <typename T>
std::vector<ProfileRecord> SeqPairBatchT<T>::schedule_profile() {
    if (!typed()) return {};
    return engine().schedule_profile();
}

template <typename T>
void SeqPairBatchT<T>::drop_paths() {
    if (!typed()) return;
    engine().drop_paths();
}

template <typename T>
const Alphabet& SeqPairBatchT<T>::alphabet() {
    if (!typed()) detail::throw_empty_batch();
    return engine().alphabet();
}

template <typename T>
void SeqPairBatchT<T>::set_params(const AlignParams& params) {
    if (!typed()) return;
    engine().set_params(params);
}

template <typename T>
std::vector<double> SeqPairBatchT<T>::scores() {
    if (!typed()) return {};
    return engine().checked_scores();
}

template <typename T>
AlignParams SeqPairBatchT<T>::compute_grad() {
    if (!typed()) detail::throw_empty_batch();
    return engine().compute_grad();
}

template <typename T>
AlignParams SeqPairBatchT<T>::weighted_grad(const double* weights, size_t n) {
    if (!typed()) detail::throw_empty_batch();
    return engine().weighted_grad(weights, n);
}

template <typename T>
void SeqPairBatchT<T>::copy_grads(double* matrices, double* gaps) {
    engine().copy_grads(matrices, gaps);
}

template <typename T>
void SeqPairBatchT<T>::set_soft_temperature(double t) {
    if (!typed()) {
        settings_.set_soft_temperature(t);
        return;
    }
    engine().set_soft_temperature(t);
}

// Only float and double are instantiated, matching the extern declarations in the header.
template class SeqPairBatchT<float>;
template class SeqPairBatchT<double>;

}  // namespace varkel
