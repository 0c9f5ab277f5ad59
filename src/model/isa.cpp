#include "model/isa.hpp"

namespace varkel {

namespace {

// Every level name the parser knows, in the order it tests them, with the table
// index the name has on this build (-1: a level of another processor family).
struct KnownLevel {
    const char* name;
    int32_t index;
};
#if defined(__aarch64__) || defined(_M_ARM64)
constexpr KnownLevel kKnownLevels[] = {{"sse2", -1}, {"avx2", -1}, {"avx512", -1}, {"neon", 0}};
#else
constexpr KnownLevel kKnownLevels[] = {{"sse2", 0}, {"avx2", 1}, {"avx512", 2}, {"neon", -1}};
#endif

}  // namespace

const char* isa_level_name(int32_t level) {
    for (const auto& k : kKnownLevels)
        if (k.index == level && level >= 0) return k.name;
    return nullptr;
}

std::string isa_name(int32_t level) {
    if (level == kIsaAuto) return "auto";
    if (level < 0) return "scalar_fallback";
    const char* n = isa_level_name(level);
    return n ? n : "level " + std::to_string(level);
}

bool known_isa_level(std::string_view name, int32_t& index) {
    for (const auto& k : kKnownLevels) {
        if (name != k.name) continue;
        index = k.index;
        return true;
    }
    return false;
}

}  // namespace varkel
