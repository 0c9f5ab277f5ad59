#pragma once
// The processor level a computation runs at: the levels whose kernel tables are
// filled, and the process-wide level.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/isa.hpp"

namespace varkel {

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
