// The eight banded aligner instantiations of the Viterbi fills.
#include "dp/banded_fill.hpp"

namespace varkel {

template void BandedPairAligner<float, kLinear, kGlobal>::compute_viterbi(DpWorkspace<float>&);
template void BandedPairAligner<float, kLinear, kLocal>::compute_viterbi(DpWorkspace<float>&);
template void BandedPairAligner<double, kLinear, kGlobal>::compute_viterbi(DpWorkspace<double>&);
template void BandedPairAligner<double, kLinear, kLocal>::compute_viterbi(DpWorkspace<double>&);

#define VARKEL_BANDED_AFFINE(T, M)                                              \
    template void BandedPairAligner<T, kAffine, M>::compute_viterbi(DpWorkspace<T>&); \
    template void BandedPairAligner<T, kAffine, M>::fill_scores_(DpWorkspace<T>&);

VARKEL_BANDED_AFFINE(float, kGlobal)
VARKEL_BANDED_AFFINE(float, kLocal)
VARKEL_BANDED_AFFINE(double, kGlobal)
VARKEL_BANDED_AFFINE(double, kLocal)
#undef VARKEL_BANDED_AFFINE

}  // namespace varkel
