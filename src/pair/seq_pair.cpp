#include "pair/seq_pair.hpp"

#include <stdexcept>

#include "dp/format.hpp"
#include "model/text.hpp"

namespace varkel {

template <typename T>
void delete_batch(SeqPairBatchT<T>* b) noexcept {
    if (!b) return;
    if (!b->engine_.valueless_by_exception()) b->destroy_engine_();
    delete b;
}

template <typename T>
SeqPairT<T> SeqPairT<T>::create(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                                int32_t gap_model, int32_t mode, int32_t grad_mode, int32_t kernel,
                                int32_t traceback) {
    OwnedBatch batch(new Batch(1, traceback));
    batch->set_problem_type(gap_model, mode, grad_mode);
    SeqPairT pair;
    pair.batch_ = batch.get();
    pair.index_ = 0;
    pair.owned_ = std::move(batch);
    BatchSettings& s = pair.batch_->engine_settings();
    s.fill_rowwise = 0;
    s.fill_interpair = 0;
    pair.batch_->add_many({seq_a}, {seq_b}, params, std::nullopt, std::nullopt, std::nullopt, kernel);
    return pair;
}

template <typename T>
void SeqPairT<T>::align_full() {
    with_engine_([&](auto& e) {
        e.prepare_paths(true, true);
        auto& w = e.ensure_work_();
        e.score_and_grad_pair_(index_, w, true);
        e.hold_grad(index_);
    });
}

template <typename T>
void SeqPairT<T>::realign_banded(int32_t bandwidth) {
    with_engine_([&](auto& e) {
        if (!(e.flags_[index_] & kPathValid))
            throw std::logic_error("varkel: call align_full() before realign_banded()");
        e.prepare_paths(true, true);
        auto& w = e.ensure_work_();
        e.banded_grad_pair_(index_, w, bandwidth, true);
        e.hold_grad(index_);
    });
}

template <typename T>
void SeqPairT<T>::compute_grad() {
    with_engine_([&](auto& e) { e.release_grad(index_); });
}

template <typename T>
std::pair<double, AlignParams> SeqPairT<T>::score_and_grad() {
    align_full();
    compute_grad();
    const double s = with_engine_([&](auto& e) { return e.scores_[index_]; });
    return {s, grad_params()};
}

template <typename T>
AlignParams SeqPairT<T>::grad_params() {
    return with_engine_([&](auto& e) {
        const Alphabet& alphabet = e.alphabet();
        if (!(e.flags_[index_] & kGradValid))
            throw std::logic_error("varkel: gradient not computed; call compute_grad() first");
        return e.params_from_record(alphabet, e.grad_record(index_));
    });
}

template <typename T>
void SeqPairT<T>::drop_dp() {
    with_engine_([&](auto& e) {
        if (index_ < e.paths_.size()) std::vector<uint32_t>().swap(e.paths_[index_]);
        e.flags_[index_] = static_cast<uint8_t>(e.flags_[index_] & 0x9F);
        e.work_.reset();
    });
}

template <typename T>
SeqPairBatchT<T>& SeqPairT<T>::standalone_batch(const char* name) {
    if (owned_) return *owned_;
    throw std::logic_error(std::string("varkel: ") + name +
                           " of a pair in a batch is the batch's: set it on the batch (batch." + name +
                           "), which applies to every pair");
}

template <typename T>
void SeqPairT<T>::set_params(const AlignParams& params) {
    Batch& b = standalone_batch("set_params");
    b.require_type();
    b.with_engine([&](auto& e) {
        const Alphabet& current = e.alphabet();
        if (params.alphabet != &current)
            throw std::invalid_argument("varkel: set_params() cannot change the alphabet (" +
                                        dquote(current.symbols()) + " -> " + dquote(params.alphabet->symbols()) +
                                        "); construct a new SeqPair instead");
        if (e.segments_.empty()) return;
        const ParamsEntry* entry = e.intern_params_(params);
        e.segments_[0].params = entry;
        const uint64_t first = e.segments_[0].first_pair;
        const uint64_t last = e.segments_.size() > 1 ? e.segments_[1].first_pair : e.n_pairs();
        for (uint64_t p = first; p < last; ++p) e.flags_[p] = static_cast<uint8_t>(e.flags_[p] & 0x99);
        e.collect_params_();
    });
}

template <typename T>
std::pair<std::string, std::string> SeqPairT<T>::aligned_strings() {
    return with_engine_([&](auto& e) {
        std::pair<std::string, std::string> out;
        e.path_aligned_strings(index_, out.first, out.second);
        return out;
    });
}

template <typename T>
std::string SeqPairT<T>::formatted(int32_t width) {
    const auto [a, b] = aligned_strings();
    return format_alignment(a, b, width);
}

template <typename T>
std::vector<int64_t> SeqPairT<T>::coordinates(size_t& k) {
    return with_engine_([&](auto& e) {
        std::vector<int64_t> pos_a, pos_b;
        e.path_coordinates(index_, pos_a, pos_b);
        k = pos_a.size();
        pos_a.insert(pos_a.end(), pos_b.begin(), pos_b.end());
        return pos_a;
    });
}

template <typename T>
uint8_t SeqPairT<T>::flags() {
    return with_engine_([&](auto& e) { return e.flags_[index_]; });
}

template <typename T>
std::optional<double> SeqPairT<T>::score() {
    return with_engine_([&](auto& e) -> std::optional<double> {
        if (!(e.flags_[index_] & kScoreValid)) return std::nullopt;
        return e.scores_[index_];
    });
}

template <typename T>
std::optional<std::vector<int32_t>> SeqPairT<T>::guide_j() {
    return with_engine_([&](auto& e) -> std::optional<std::vector<int32_t>> {
        if (!(e.flags_[index_] & kPathValid)) return std::nullopt;
        if (e.flags_[index_] & kGuidePending) e.ensure_guide(index_, e.ensure_work_());
        const int32_t* g = e.guide_slot(index_);
        return std::vector<int32_t>(g, g + (e.len_a(index_) + 1));
    });
}

namespace {

template <typename E>
std::string decode(const E& e, const std::vector<uint8_t>& codes, const std::vector<uint64_t>& offsets, uint64_t i) {
    const std::string& symbols = e.alphabet().symbols();
    std::string out;
    out.reserve(static_cast<size_t>(offsets[i + 1] - offsets[i]));
    for (uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) out.push_back(symbols[codes[k]]);
    return out;
}

}  // namespace

template <typename T>
std::string SeqPairT<T>::seq_a() {
    return with_engine_([&](auto& e) { return decode(e, e.codes_a_, e.offsets_a_, index_); });
}

template <typename T>
std::string SeqPairT<T>::seq_b() {
    return with_engine_([&](auto& e) { return decode(e, e.codes_b_, e.offsets_b_, index_); });
}

template <typename T>
int32_t SeqPairT<T>::traceback() {
    return with_engine_([](auto& e) { return e.traceback_; });
}

template void delete_batch<float>(SeqPairBatchT<float>*) noexcept;
template void delete_batch<double>(SeqPairBatchT<double>*) noexcept;
template class SeqPairT<float>;
template class SeqPairT<double>;

}  // namespace varkel
