#include "batch/pair_store.hpp"

namespace varkel {

namespace {

// Replaces words by the run-length words of the column kinds. A run longer than
// the 30-bit length field is split into several words of its kind, which readers
// sum like one run.
void encode_runs(const std::vector<uint8_t>& kinds, std::vector<uint32_t>& words) {
    words.clear();
    uint64_t count = 0;
    uint8_t prev = 3;
    for (uint8_t k : kinds) {
        if (count != 0 && (k != prev || count == kRunLengthMask)) {
            words.push_back(static_cast<uint32_t>(count) | (static_cast<uint32_t>(prev) << kRunKindShift));
            count = 0;
        }
        prev = k;
        ++count;
    }
    if (count != 0) words.push_back(static_cast<uint32_t>(count) | (static_cast<uint32_t>(prev) << kRunKindShift));
}

}  // namespace

void PairStore::store_path(uint64_t i, const std::vector<uint8_t>& kinds, PathEnd end) {
    encode_runs(kinds, paths[i]);
    path_ends[i] = end;
    flags[i] = static_cast<uint8_t>(flags[i] | kDpValid);
}

void PairStore::prepare_paths(bool keep_paths, bool release) {
    if (!keep_paths) {
        if (!release) return;
        for (uint8_t& f : flags) f = without_flags(f, kDpValid);
        free_path_store();
        return;
    }
    const size_t n = scores.size();
    if (paths.size() != n) paths.resize(n);
    if (path_ends.size() != n) path_ends.resize(n);
}

void PairStore::require_stored_path(uint64_t p) const {
    const uint8_t f = flags[p];
    if (!(f & kPathValid)) throw std::logic_error("varkel: alignment not computed; call align_full() first");
    if (!(f & kDpValid))
        throw std::logic_error("varkel: DP tables have been dropped; call align_full() or realign_banded() first");
    if (p >= paths.size() || p >= path_ends.size())
        throw std::logic_error("varkel: internal: the path store holds no path for this pair");
}

}  // namespace varkel
