// The path readers of the sixteen aligner instantiations.
#include "dp/traceback.hpp"

namespace varkel {

// Instantiates, for one aligner, scalar, gap form and mode, the three path readers that every
// combination has: hard counts, column kinds and the guide.
#define VARKEL_READERS_ALL(A, T, G, M)                                                            \
    template void A<T, G, M>::add_hard_counts(const DpWorkspace<T>&, AlignParams&) const;         \
    template void A<T, G, M>::path_kinds_(const DpWorkspace<T>&, std::vector<uint8_t>&) const;   \
    template std::vector<int32_t> A<T, G, M>::guide_from_path(const DpWorkspace<T>&) const;

// The members that carry requires(Gap == kAffine) are instantiated only for the affine gap form,
// since the constraint rules out the linear ones.
#define VARKEL_READERS_AFFINE(A, T, M)                                                                      \
    template void A<T, kAffine, M>::add_hard_counts_and_guide(const DpWorkspace<T>&, AlignParams&,           \
                                                              std::vector<int32_t>*) const;                  \
    template void A<T, kAffine, M>::trace_scores_(const DpWorkspace<T>&, AlignParams&, std::vector<int32_t>*) \
        const;

// Covers float and double, linear and affine, global and local: eight shared sets plus four
// affine-only sets per aligner.
#define VARKEL_READERS(A)                         \
    VARKEL_READERS_ALL(A, float, kLinear, kGlobal)  \
    VARKEL_READERS_ALL(A, float, kLinear, kLocal)   \
    VARKEL_READERS_ALL(A, float, kAffine, kGlobal)  \
    VARKEL_READERS_ALL(A, float, kAffine, kLocal)   \
    VARKEL_READERS_ALL(A, double, kLinear, kGlobal) \
    VARKEL_READERS_ALL(A, double, kLinear, kLocal)  \
    VARKEL_READERS_ALL(A, double, kAffine, kGlobal) \
    VARKEL_READERS_ALL(A, double, kAffine, kLocal)  \
    VARKEL_READERS_AFFINE(A, float, kGlobal)        \
    VARKEL_READERS_AFFINE(A, float, kLocal)         \
    VARKEL_READERS_AFFINE(A, double, kGlobal)       \
    VARKEL_READERS_AFFINE(A, double, kLocal)

// Two aligners times eight combinations give the sixteen instantiations; the macros are undefined
// right after so their names stay local to this file.
VARKEL_READERS(PairAligner)
VARKEL_READERS(BandedPairAligner)

#undef VARKEL_READERS
#undef VARKEL_READERS_AFFINE
#undef VARKEL_READERS_ALL

}  // namespace varkel
