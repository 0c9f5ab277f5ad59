/*
 * Turns letter strings into per-position alphabet codes and derives a band guide from a pair of
 * gapped aligned strings. Encoding checks each length against the 32-bit limit first.
 * guide_j_from_aligned yields a column of B for each prefix length of A, and optional_guide_j
 * wraps it so that two empty strings mean no guide.
 */
#include "model/encode.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varkel {

void check_sequence_length(size_t length) {
    if (length > kMaxSequenceLength)
        throw std::length_error("varkel: sequence of " + std::to_string(length) +
                                " letters is too long (at most 2147483646)");
}

void encode_sequence(const Alphabet& alphabet, std::string_view seq, std::vector<uint8_t>& out) {
    check_sequence_length(seq.size());
    const int16_t* code = alphabet.code_table();
    out.reserve(out.size() + seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(seq[i]);
        const int16_t v = code[c];
        // The reported position is the index within seq, so in encode_pair it is relative to
        // whichever sequence failed.
        if (v < 0) throw_not_in_alphabet_at(alphabet, c, i);
        out.push_back(static_cast<uint8_t>(v));
    }
}

EncodedPair encode_pair(std::string_view a, std::string_view b, const AlignParams& params) {
    EncodedPair p;
    encode_sequence(*params.alphabet, a, p.codes_a);
    encode_sequence(*params.alphabet, b, p.codes_b);
    return p;
}

std::vector<int32_t> guide_j_from_aligned(std::string_view aligned_a, std::string_view aligned_b) {
    if (aligned_a.size() != aligned_b.size()) throw std::invalid_argument("aligned strings must have equal length");
    // Columns and rows are 32-bit: strings long enough to spell a sequence longer
    // than that get the length error, before the running column could overflow.
    if (aligned_a.size() > kMaxSequenceLength) {
        check_sequence_length(aligned_a.size() - static_cast<size_t>(std::ranges::count(aligned_a, '-')));
        check_sequence_length(aligned_b.size() - static_cast<size_t>(std::ranges::count(aligned_b, '-')));
    }
    // Entry 0 is row 0 at column 0, and one entry follows per letter of A, giving length(A) + 1
    // entries. Example: A "AC", B "A-": the match column pushes 1 and moves j to 1, then the gap
    // in B pushes 1 again, giving {0, 1, 1}.
    std::vector<int32_t> guide{0};
    int32_t j = 0;
    for (size_t k = 0; k < aligned_a.size(); ++k) {
        const bool ga = aligned_a[k] == '-';
        const bool gb = aligned_b[k] == '-';
        if (ga && gb) throw std::invalid_argument("aligned strings have a column with two gaps");
        // A gap in A consumes a letter of B only, so it advances the column without adding a row.
        if (ga) {
            ++j;
        } else if (gb) {
            guide.push_back(j);
        } else {
            guide.push_back(j + 1);
            ++j;
        }
    }
    return guide;
}

std::vector<int32_t> optional_guide_j(std::string_view aligned_a, std::string_view aligned_b) {
    if (aligned_a.empty() != aligned_b.empty())
        throw std::invalid_argument("varkel: a guide needs both aligned_a and aligned_b (got only one)");
    if (aligned_a.empty()) return {};
    return guide_j_from_aligned(aligned_a, aligned_b);
}

}  // namespace varkel
