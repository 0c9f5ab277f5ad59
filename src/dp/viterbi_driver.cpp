// The eight full-table aligner instantiations of the Viterbi drivers.
#include "dp/viterbi_driver.hpp"

#include <cstdlib>
#include <cstring>

#include "model/instances.hpp"

namespace varkel {

namespace dp {

int32_t score_variant_from_env() {
    const char* v = std::getenv("VARKEL_SCORE_VARIANT");
    if (v == nullptr) return 0;
    if (std::strcmp(v, "twopass") == 0) return 1;
    if (std::strcmp(v, "fused3") == 0) return 2;
    return 0;
}

}  // namespace dp

#define VARKEL_VITERBI_DRIVER(T, G, M)                                    \
    template void PairAligner<T, G, M>::compute_viterbi(DpWorkspace<T>&); \
    template double PairAligner<T, G, M>::compute_score_only(DpWorkspace<T>&) const;

VARKEL_ALIGNER_INSTANCES(VARKEL_VITERBI_DRIVER)
#undef VARKEL_VITERBI_DRIVER

}  // namespace varkel
