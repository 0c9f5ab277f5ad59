// The eight banded aligner instantiations of the Viterbi fills.
#include "dp/banded_fill.hpp"

namespace varkel {

// Instantiates compute_viterbi and compute_score_only for one scalar type and mode. fill_scores_
// is left out because it requires the affine gap model.
#define VARKEL_BANDED_LINEAR(T, M)                                                   \
    template void BandedPairAligner<T, kLinear, M>::compute_viterbi(DpWorkspace<T>&); \
    template double BandedPairAligner<T, kLinear, M>::compute_score_only(DpWorkspace<T>&);

// Float and double, each in global and local mode: with the four affine expansions below, these
// make the eight instantiations.
VARKEL_BANDED_LINEAR(float, kGlobal)
VARKEL_BANDED_LINEAR(float, kLocal)
VARKEL_BANDED_LINEAR(double, kGlobal)
VARKEL_BANDED_LINEAR(double, kLocal)
#undef VARKEL_BANDED_LINEAR

#define VARKEL_BANDED_AFFINE(T, M)                                                   \
    template void BandedPairAligner<T, kAffine, M>::compute_viterbi(DpWorkspace<T>&); \
    template double BandedPairAligner<T, kAffine, M>::compute_score_only(DpWorkspace<T>&); \
    template void BandedPairAligner<T, kAffine, M>::fill_scores_(DpWorkspace<T>&);

VARKEL_BANDED_AFFINE(float, kGlobal)
VARKEL_BANDED_AFFINE(float, kLocal)
VARKEL_BANDED_AFFINE(double, kGlobal)
VARKEL_BANDED_AFFINE(double, kLocal)
#undef VARKEL_BANDED_AFFINE

}  // namespace varkel
