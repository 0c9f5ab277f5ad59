#pragma once
// Processor levels: the level values and their names. Which levels have kernels,
// and the process-wide level, are resolved against the kernel tables
// (kernels/isa_level.hpp).
#include <cstdint>
#include <string>
#include <string_view>

namespace varkel {

constexpr int32_t kIsaAuto = -2;
constexpr int32_t kIsaScalar = -1;

// The level name of a table index on this build ("sse2", "avx2", "avx512" on
// x86-64; "neon" on 64-bit Arm), or null when the index names no level here.
const char* isa_level_name(int32_t level);
// The printed name of any level value: "auto", "scalar_fallback" or a level name.
std::string isa_name(int32_t level);

// Whether name is a processor level name the parser knows; if so, stores in
// index the table index it has on this build (-1: a level of another family).
bool known_isa_level(std::string_view name, int32_t& index);

}  // namespace varkel
