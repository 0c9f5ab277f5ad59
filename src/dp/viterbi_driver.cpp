// The eight full-table aligner instantiations of the Viterbi drivers.
#include "dp/viterbi_driver.hpp"

#include <cstdlib>
#include <cstring>

#include "model/instances.hpp"

namespace varkel {

namespace dp {

// Unset, empty or any other text gives 0, and the match is exact and case-sensitive; the one
// caller caches the result in a static.
int32_t score_variant_from_env() {
    const char* v = std::getenv("VARKEL_SCORE_VARIANT");
    if (v == nullptr) return 0;
    if (std::strcmp(v, "twopass") == 0) return 1;
    if (std::strcmp(v, "fused3") == 0) return 2;
    return 0;
}

namespace {
// Each thread counts into its own zero-initialised array, so no locking is needed.
thread_local std::array<uint64_t, 4> score_only_forms{};
}  // namespace

// The & 3 folds any form into the four slots: form 5 counts as form 1.
void note_score_only_form(int32_t form) { ++score_only_forms[static_cast<size_t>(form) & 3]; }

// Returns the calling thread's counts only.
std::array<uint64_t, 4> score_only_forms_run() { return score_only_forms; }

}  // namespace dp

#define VARKEL_VITERBI_DRIVER(T, G, M)                                    \
    template void PairAligner<T, G, M>::compute_viterbi(DpWorkspace<T>&); \
    template double PairAligner<T, G, M>::compute_score_only(DpWorkspace<T>&) const;

// Emits both drivers for each combination that VARKEL_ALIGNER_INSTANCES lists.
VARKEL_ALIGNER_INSTANCES(VARKEL_VITERBI_DRIVER)
#undef VARKEL_VITERBI_DRIVER

}  // namespace varkel
