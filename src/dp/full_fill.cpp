// The eight full-table aligner instantiations of the Viterbi fills.
#include "dp/full_fill.hpp"

#include <cstdlib>
#include <cstring>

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

#define VARKEL_FULL_FILL(T, G, M)                                                   \
    template void PairAligner<T, G, M>::compute_viterbi(DpWorkspace<T>&);           \
    template double PairAligner<T, G, M>::compute_score_only(DpWorkspace<T>&) const; \
    template void PairAligner<T, G, M>::fill_scores_(DpWorkspace<T>&);              \
    template void PairAligner<T, G, M>::fill_pointers_(DpWorkspace<T>&);

VARKEL_FULL_FILL(float, kLinear, kGlobal)
VARKEL_FULL_FILL(float, kLinear, kLocal)
VARKEL_FULL_FILL(float, kAffine, kGlobal)
VARKEL_FULL_FILL(float, kAffine, kLocal)
VARKEL_FULL_FILL(double, kLinear, kGlobal)
VARKEL_FULL_FILL(double, kLinear, kLocal)
VARKEL_FULL_FILL(double, kAffine, kGlobal)
VARKEL_FULL_FILL(double, kAffine, kLocal)
#undef VARKEL_FULL_FILL

template void PairAligner<double, kAffine, kGlobal>::fill_scores_rowwise_(DpWorkspace<double>&, const KernelTable&);
template void PairAligner<double, kAffine, kLocal>::fill_scores_rowwise_(DpWorkspace<double>&, const KernelTable&);

}  // namespace varkel
