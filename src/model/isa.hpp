#pragma once
// Processor levels: which kernel table a computation uses.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varkel {

constexpr int32_t kIsaAuto = -2;
constexpr int32_t kIsaScalar = -1;

// The level name of a table index on this build ("sse2", "avx2", "avx512" on
// x86-64; "neon" on 64-bit Arm), or null when the index names no level here.
const char* isa_level_name(int32_t level);
// The printed name of any level value: "auto", "scalar_fallback" or a level name.
std::string isa_name(int32_t level);

// Level names, weakest first: "scalar_fallback" then every level with kernels.
std::vector<std::string> available_isa_levels();
// The strongest available level (-1 when no table has kernels).
int32_t best_isa_level();

// Parses a level name (invalid_argument on an unknown or unavailable name).
int32_t parse_backend(std::string_view name);

// The process-wide level, resolved on first use from VARKEL_ISA.
int32_t current_isa_level();
// Parses and stores the process-wide level ("auto" becomes the best level).
void set_isa_level(std::string_view name);

// A computation's level with "auto" resolved.
inline int32_t resolve_isa_level(int32_t level) { return level == kIsaAuto ? current_isa_level() : level; }

}  // namespace varkel
