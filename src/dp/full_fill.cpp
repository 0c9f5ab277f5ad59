// The eight full-table aligner instantiations of the scalar Viterbi fills.
#include "dp/full_fill.hpp"

#include "model/instances.hpp"

namespace varkel {

// Instantiates the score-table, pointers and scalar score-only fills for one scalar type, gap
// model and mode.
#define VARKEL_FULL_FILL(T, G, M)                                      \
    template void PairAligner<T, G, M>::fill_scores_(DpWorkspace<T>&); \
    template void PairAligner<T, G, M>::fill_pointers_(DpWorkspace<T>&); \
    template double PairAligner<T, G, M>::score_only_scalar_(DpWorkspace<T>&) const;

// VARKEL_FULL_FILL is expanded once for each aligner instance the list supplies.
VARKEL_ALIGNER_INSTANCES(VARKEL_FULL_FILL)
#undef VARKEL_FULL_FILL

template void PairAligner<double, kAffine, kGlobal>::fill_scores_rowwise_(DpWorkspace<double>&, RowKernelFn, uint32_t);
// The row-wise fill requires double affine, so it is instantiated for the two modes only.
template void PairAligner<double, kAffine, kLocal>::fill_scores_rowwise_(DpWorkspace<double>&, RowKernelFn, uint32_t);

}  // namespace varkel
