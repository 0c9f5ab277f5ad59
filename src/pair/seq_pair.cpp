/*
 * Implements SeqPairT by forwarding each operation to the batch engine at index_ of batch_. create
 * builds a one-pair batch with striped fill; the pair owns it and frees it through delete_batch,
 * while a view only borrows batch_. Engine access goes through engine_, which first requires the
 * batch to be typed. A view's path readers first check that the DP tables were not dropped after a
 * path was found. Batch-wide settings such as the parameters can be changed only through a
 * standalone pair.
 */
#include "pair/seq_pair.hpp"

#include <stdexcept>

#include "dp/format.hpp"
#include "model/text.hpp"

namespace varkel {

template <typename T>
void delete_batch(SeqPairBatchT<T>* b) noexcept {
    // A null pointer is accepted. A valueless batch has no engine to destroy, so only its memory
    // is freed.
    if (!b) return;
    if (!b->valueless()) b->destroy_engine();
    delete b;
}

template <typename T>
SeqPairT<T> SeqPairT<T>::create(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                                int32_t gap_model, int32_t mode, int32_t grad_mode, int32_t kernel,
                                int32_t traceback) {
    // The batch is held by OwnedBatch from the start, so a throw from set_problem_type or add_many
    // frees it through delete_batch.
    OwnedBatch batch(new Batch(1, traceback));
    batch->set_problem_type(gap_model, mode, grad_mode);
    SeqPairT pair;
    pair.batch_ = batch.get();
    pair.index_ = 0;
    pair.owned_ = std::move(batch);
    BatchSettings& s = pair.batch_->engine_settings();
    // Clearing both fill flags selects striped fill, overriding the interpair default of
    // BatchSettings.
    s.fill_rowwise = 0;
    s.fill_interpair = 0;
    // The one-element lists add the single pair at index 0, and the three nullopt arguments are
    // left empty.
    pair.batch_->add_many({seq_a}, {seq_b}, params, std::nullopt, std::nullopt, std::nullopt, kernel);
    return pair;
}

template <typename T>
void SeqPairT<T>::align_full() {
    engine_().align_pair(index_);
}

template <typename T>
void SeqPairT<T>::realign_banded(int32_t bandwidth) {
    BatchEngineApi<T>& e = engine_();
    // kPathValid must already be set for this pair, which align_full provides.
    if (!(e.flags(index_) & kPathValid)) throw std::logic_error("varkel: call align_full() before realign_banded()");
    e.realign_pair_banded(index_, bandwidth);
}

template <typename T>
void SeqPairT<T>::compute_grad() {
    engine_().release_grad(index_);
}

template <typename T>
std::pair<double, AlignParams> SeqPairT<T>::score_and_grad() {
    // Alignment runs first, then gradient release, then the score read, in that order.
    align_full();
    compute_grad();
    const double s = engine_().cached_score(index_);
    return {s, grad_params()};
}

template <typename T>
AlignParams SeqPairT<T>::grad_params() {
    return engine_().pair_grad(index_);
}

template <typename T>
void SeqPairT<T>::drop_dp() {
    engine_().drop_pair_path(index_);
}

template <typename T>
SeqPairBatchT<T>& SeqPairT<T>::standalone_batch(const char* name) {
    // A view throws logic_error. For name "set_params", the message ends "set it on the batch
    // (batch.set_params), which applies to every pair".
    if (owned_) return *owned_;
    throw std::logic_error(std::string("varkel: ") + name +
                           " of a pair in a batch is the batch's: set it on the batch (batch." + name +
                           "), which applies to every pair");
}

template <typename T>
void SeqPairT<T>::set_params(const AlignParams& params) {
    Batch& b = standalone_batch("set_params");
    b.require_type();
    BatchEngineApi<T>& e = b.engine();
    const Alphabet& current = e.alphabet();
    // Alphabets are compared by address: params must refer to the very Alphabet object the engine
    // holds, not merely one with equal symbols.
    if (params.alphabet != &current)
        throw std::invalid_argument("varkel: set_params() cannot change the alphabet (" + dquote(current.symbols()) +
                                    " -> " + dquote(params.alphabet->symbols()) + "); construct a new SeqPair instead");
    // The new parameters go to segment 0 of the owned batch.
    e.set_segment_params(0, params);
}

template <typename T>
void SeqPairT<T>::require_view_path_() {
    // Standalone pairs skip the check. For a view, a valid path with the DP flag clear means the
    // tables were dropped, and the error names the batch calls that keep them.
    if (owned_) return;
    const uint8_t f = flags();
    if ((f & kPathValid) && !(f & kDpValid))
        throw std::logic_error(
            "varkel: DP tables have been dropped; call score_and_grad(keep_paths=True) or banded_grad(bandwidth, "
            "keep_paths=True) on the batch first");
}

template <typename T>
std::pair<std::string, std::string> SeqPairT<T>::aligned_strings() {
    require_view_path_();
    std::pair<std::string, std::string> out;
    engine_().path_aligned_strings(index_, out.first, out.second);
    return out;
}

template <typename T>
std::string SeqPairT<T>::formatted(int32_t width) {
    const auto [a, b] = aligned_strings();
    return format_alignment(a, b, width);
}

template <typename T>
std::vector<int64_t> SeqPairT<T>::coordinates(size_t& k) {
    require_view_path_();
    std::vector<int64_t> pos_a, pos_b;
    engine_().path_coordinates(index_, pos_a, pos_b);
    // k is the number of path positions, and B's positions are appended after A's. For example, k
    // = 3 gives [a0, a1, a2, b0, b1, b2].
    k = pos_a.size();
    pos_a.insert(pos_a.end(), pos_b.begin(), pos_b.end());
    return pos_a;
}

template <typename T>
uint8_t SeqPairT<T>::flags() {
    return engine_().flags(index_);
}

template <typename T>
std::optional<double> SeqPairT<T>::score() {
    BatchEngineApi<T>& e = engine_();
    // Without kScoreValid, the cached score is not read and nothing is returned.
    if (!(e.flags(index_) & kScoreValid)) return std::nullopt;
    return e.cached_score(index_);
}

template <typename T>
std::optional<std::vector<int32_t>> SeqPairT<T>::guide_j() {
    return engine_().pair_guide(index_);
}

template <typename T>
std::string SeqPairT<T>::seq_a() {
    return engine_().sequence_a(index_);
}

template <typename T>
std::string SeqPairT<T>::seq_b() {
    return engine_().sequence_b(index_);
}

template <typename T>
int32_t SeqPairT<T>::traceback() {
    return engine_().traceback();
}

// Explicit instantiations for float and double, matching the extern template declarations in the
// header.
template void delete_batch<float>(SeqPairBatchT<float>*) noexcept;
template void delete_batch<double>(SeqPairBatchT<double>*) noexcept;
template class SeqPairT<float>;
template class SeqPairT<double>;

}  // namespace varkel
