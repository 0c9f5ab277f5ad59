/*
 * Chooses the processor level that kernels run at. A level counts as available only when its
 * kernel table has at least one entry set and the level has a name. Names map to level indexes
 * through parse_backend, which throws on bad input. The process-wide choice is kept in one atomic:
 * current_isa_level resolves it lazily on first use from VARKEL_ISA, and set_isa_level overwrites
 * it directly.
 */
#include "kernels/isa_level.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "kernels/kernel_table.hpp"
#include "model/text.hpp"

namespace varkel {

namespace {

// Marks the process level as not yet resolved.
constexpr int32_t kUnresolved = -1000;
std::atomic<int32_t> process_level{kUnresolved};

}  // namespace

std::vector<std::string> available_isa_levels() {
    std::vector<std::string> out{"scalar_fallback"};
    // Indexes run upward, so the list stays weakest first after the fixed scalar entry.
    for (int32_t lv = 0; lv < kNumKernelLevels; ++lv)
        if (kernel_level_filled(lv) && isa_level_name(lv)) out.emplace_back(isa_level_name(lv));
    return out;
}

int32_t best_isa_level() {
    int32_t best = kIsaScalar;
    // The last index that qualifies wins, so the highest filled level is chosen; with none, the
    // scalar level stands.
    for (int32_t lv = 0; lv < kNumKernelLevels; ++lv)
        if (kernel_level_filled(lv) && isa_level_name(lv)) best = lv;
    return best;
}

int32_t parse_backend(std::string_view name) {
    if (name == "scalar_fallback") return kIsaScalar;
    if (name == "auto") return kIsaAuto;
    int32_t index = -1;
    if (known_isa_level(name, index)) {
        // A name the code knows still fails when its index is negative or its table is empty on
        // this build.
        if (index >= 0 && kernel_level_filled(index)) return index;
        throw std::invalid_argument("varkel: backend " + dquote(name) +
                                    " is not available on this CPU \xe2\x80\x94 expected \"scalar_fallback\", "
                                    "\"auto\", or a simd level this CPU runs (see available_isa_levels())");
    }
    throw std::invalid_argument("varkel: unknown backend " + dquote(name) +
                                " \xe2\x80\x94 expected \"auto\", \"scalar_fallback\", \"sse2\", \"avx2\", "
                                "\"avx512\" or \"neon\"");
}

int32_t current_isa_level() {
    int32_t level = process_level.load(std::memory_order_relaxed);
    if (level != kUnresolved) return level;
    level = best_isa_level();
    if (const char* env = std::getenv("VARKEL_ISA")) {
        try {
            const int32_t parsed = parse_backend(env);
            // "auto" keeps the best level, not kIsaAuto.
            if (parsed != kIsaAuto) level = parsed;
        } catch (...) {
            // A bad value never fails: the default level stands.
        }
    }
    process_level.store(level, std::memory_order_relaxed);
    return level;
}

void set_isa_level(std::string_view name) {
    // Unlike the environment path, a bad name throws here and leaves the stored level unchanged.
    int32_t level = parse_backend(name);
    if (level == kIsaAuto) level = best_isa_level();
    process_level.store(level, std::memory_order_relaxed);
}

}  // namespace varkel
