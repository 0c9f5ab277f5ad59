#pragma once
// Sequence encoding and guides from aligned strings.
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/params.hpp"

namespace varkel {

struct EncodedPair {
    std::vector<uint8_t> codes_a;
    std::vector<uint8_t> codes_b;
};

// Longest sequence the DP accepts: lengths are kept in 32-bit signed ints.
constexpr size_t kMaxSequenceLength = 2147483646;
// length_error for a sequence of kMaxSequenceLength + 1 letters or more.
void check_sequence_length(size_t length);

// Appends the alphabet codes of seq to out; the positioned error on a bad byte.
void encode_sequence(const Alphabet& alphabet, std::string_view seq, std::vector<uint8_t>& out);
EncodedPair encode_pair(std::string_view a, std::string_view b, const AlignParams& params);

std::vector<int32_t> guide_j_from_aligned(std::string_view aligned_a, std::string_view aligned_b);
// The guide argument of the free functions: empty when both strings are empty.
std::vector<int32_t> optional_guide_j(std::string_view aligned_a, std::string_view aligned_b);

}  // namespace varkel
