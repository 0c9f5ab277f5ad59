#pragma once
// Small pieces shared by every Viterbi fill and path walk: the gap costs in the
// DP's scalar type, border runs, substitution lookups and impossible values.
#include <cstdint>
#include <limits>

#include "model/pair_aligner.hpp"

namespace varkel::dp {

template <typename T>
constexpr T neg_inf() {
    return -std::numeric_limits<T>::infinity();
}

// The four gap costs converted once from float64 to T (round to nearest).
template <typename T>
struct GapCosts {
    T oa, ea, ob, eb;
    explicit GapCosts(const AlignParams& p)
        : oa(static_cast<T>(p.gap_open_a)),
          ea(static_cast<T>(p.gap_extend_a)),
          ob(static_cast<T>(p.gap_open_b)),
          eb(static_cast<T>(p.gap_extend_b)) {}
};

// A border run of k gap steps: -(T(k) * extend) for linear gaps and
// -(T(k) * extend + open) for affine gaps, the product rounded before the sum.
template <typename T>
inline T linear_border(int32_t k, T extend) {
    const T prod = static_cast<T>(k) * extend;
    return -prod;
}
template <typename T>
inline T affine_border(int32_t k, T extend, T open) {
    const T prod = static_cast<T>(k) * extend;
    const T sum = prod + open;
    return -sum;
}

// Row of the substitution matrix for the letter of A at row i (1-based).
template <typename T>
inline const T* subst_row(const AlignerRecord<T>& al, int32_t i) {
    return al.matrix + static_cast<int64_t>(al.seq_a[i - 1]) * al.alphabet_size;
}

// S(i, j): the score of letter i of A against letter j of B (both 1-based).
template <typename T>
inline T subst(const AlignerRecord<T>& al, int32_t i, int32_t j) {
    return subst_row(al, i)[al.seq_b[j - 1]];
}

// True when every gap cost the gap model uses is >= 0 (a NaN counts as negative).
template <int Gap>
inline bool gaps_non_negative(const AlignParams& p) {
    const bool ext = p.gap_extend_a >= 0.0 && p.gap_extend_b >= 0.0;
    if constexpr (Gap == kLinear) return ext;
    return ext && p.gap_open_a >= 0.0 && p.gap_open_b >= 0.0;
}

// The state of the largest of three candidates, ties to M, then X, then Y.
template <typename T>
inline int32_t argmax3(T cm, T cx, T cy) {
    if (cm >= cx && cm >= cy) return kMoveM;
    return cx >= cy ? kMoveX : kMoveY;
}

// The score-only variant of the vector kernels from VARKEL_SCORE_VARIANT:
// exactly "twopass" gives 1, exactly "fused3" gives 2, anything else 0.
int32_t score_variant_from_env();

}  // namespace varkel::dp
