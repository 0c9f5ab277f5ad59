#pragma once
// Human-readable text of an alignment: aligned A, match marks, aligned B, in
// blocks of `width` columns separated by blank lines.
#include <cstdint>
#include <string>
#include <string_view>

namespace varkel {

std::string format_alignment(std::string_view aligned_a, std::string_view aligned_b, int32_t width);

}  // namespace varkel
