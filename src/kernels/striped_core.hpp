#pragma once
// Pieces shared by the striped kernels: the layout, the substitution profile, the
// vector steps of one row (M, X and the horizontal candidates, the Y chain within
// lanes, the lazy carry across lanes) and the pointer-code bytes.
//
// Layout of a striped row of n columns with W lanes: S = ceil(n / W) segments;
// position (s, k) holds column k * S + s + 1 and is stored at s * W + k. Column 0
// is kept apart. Positions past the end of B hold -infinity in the profile and
// never feed a real column: a real column reads its diagonal and its horizontal
// chain only from smaller columns, and the lane shift drops the last lane.
//
// Every value is produced by the same IEEE operations on the same operands as the
// scalar recurrences: gap steps are (v - open) - extend, maxima keep the earlier
// candidate unless a later one is strictly greater, and the horizontal candidate
// max(M, X) - open - extend equals the larger of the two subtraction pairs
// because rounding is monotone.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kernels/simd/vec.hpp"

namespace varkel::kern {

using namespace simd;

template <typename T>
constexpr T ninf() {
    return -std::numeric_limits<T>::infinity();
}

// Segments of a striped row of n columns.
template <int W>
inline int32_t segments_of(int32_t n) {
    return (n + W - 1) / W;
}

// Column (1-based) of position (s, k), and the position index of column c >= 1.
inline int64_t column_of(int32_t s, int32_t k, int32_t S) { return static_cast<int64_t>(k) * S + s + 1; }
template <int W>
inline int64_t position_of(int32_t c, int32_t S) {
    const int32_t q = (c - 1) / S;
    const int32_t r = (c - 1) % S;
    return static_cast<int64_t>(r) * W + q;
}

// The striped substitution profile of every letter: block l holds S * W values,
// element s * W + k the score of A letter l against the B letter of column
// k * S + s + 1 (B letter index col0 + (c - 1) * col_step), -infinity past the end.
// Returns false when a score that the profile holds is not finite.
template <typename T, int W>
bool build_profile(T* prof, const T* matrix, int32_t N, const uint8_t* codes_b, int64_t col0, int64_t col_step,
                   int32_t n, int32_t S) {
    bool finite = true;
    const size_t block = static_cast<size_t>(S) * W;
    for (int32_t l = 0; l < N; ++l) {
        const T* mrow = matrix + static_cast<size_t>(l) * static_cast<size_t>(N);
        T* out = prof + static_cast<size_t>(l) * block;
        for (int32_t k = 0; k < W; ++k) {
            for (int32_t s = 0; s < S; ++s) {
                const int64_t c = column_of(s, k, S);
                T v = ninf<T>();
                if (c <= n) {
                    v = mrow[codes_b[col0 + (c - 1) * col_step]];
                    finite = finite && (v - v == T(0));
                }
                out[static_cast<size_t>(s) * W + k] = v;
            }
        }
    }
    return finite;
}

// The four gap costs as vectors.
template <class V>
struct VGaps {
    V oa, ea, ob, eb;
    template <typename T>
    VGaps(T oa_, T ea_, T ob_, T eb_)
        : oa(set1<V>(oa_)), ea(set1<V>(ea_)), ob(set1<V>(ob_)), eb(set1<V>(eb_)) {}
};

// max(max(a, b), c) with the earlier value kept on ties.
template <class V>
inline V max3v(V a, V b, V c) {
    return max_keep(max_keep(a, b), c);
}

// The diagonal inputs of segment s: the previous row's segment s - 1, or for
// s = 0 its last segment moved up by one lane with column 0 entering lane 0.
template <class V>
inline V diag_in(const typename V::scalar* prev, int32_t s, int32_t S, typename V::scalar col0) {
    constexpr int W = V::lanes;
    return s == 0 ? shift_in(loadu(prev + static_cast<size_t>(S - 1) * W), col0)
                  : loadu(prev + static_cast<size_t>(s - 1) * W);
}

// One byte per lane from three lane masks (as bits): 3 where `stop`, else 0
// where `first`, else 1 where `second`, else 2.
template <int W>
inline void store_codes(uint8_t* dst, int first, int second, int stop) {
    for (int k = 0; k < W; ++k) {
        const int f = (first >> k) & 1, s = (second >> k) & 1, t = (stop >> k) & 1;
        dst[k] = static_cast<uint8_t>(t ? 3 : (f ? 0 : (s ? 1 : 2)));
    }
}

// The Y chain of one row within lanes, then the lazy carry across lanes:
// afterwards Y(c) = max(C(c-1), Y(c-1) - extend) serially with Y(0) = -infinity.
// cand holds the candidates C of the row's positions (C(c) at the position of
// column c + 1 ... i.e. cand[s] feeds segment s + 1); c0 is the candidate of
// column 0. With Codes, ycode (one byte per position) receives the state each Y
// came from: the candidate's source (src: bit k of srcbits[s] set means the
// candidate of segment s, lane k came from X) where the candidate wins, else 2;
// ccode holds the candidates that the codes compare (equal to cand but for NaN).
template <class V, bool Codes>
inline void y_chain_and_carry(int32_t S, const typename V::scalar* cand, typename V::scalar c0, typename V::scalar* Y,
                              V ea, const typename V::scalar* ccode = nullptr, typename V::scalar cc0 = 0,
                              const uint8_t* srcbits = nullptr, int src0 = 0, uint8_t* ycode = nullptr) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    constexpr int kAll = (1 << W) - 1;
    const V vinf = set1<V>(ninf<T>());
    V y = sub(vinf, ea);
    V c = shift_in(loadu(cand + static_cast<size_t>(S - 1) * W), c0);
    V cc;
    int src = 0;
    if constexpr (Codes) {
        cc = shift_in(loadu(ccode + static_cast<size_t>(S - 1) * W), cc0);
        src = ((srcbits[S - 1] << 1) | src0) & kAll;
    }
    for (int32_t s = 0; s < S; ++s) {
        if (s > 0) {
            y = sub(y, ea);
            c = loadu(cand + static_cast<size_t>(s - 1) * W);
            if constexpr (Codes) {
                cc = loadu(ccode + static_cast<size_t>(s - 1) * W);
                src = srcbits[s - 1];
            }
        }
        const V chain = y;
        y = max_keep(c, chain);
        storeu(Y + static_cast<size_t>(s) * W, y);
        if constexpr (Codes) {
            const int win = mask_bits(cmpge(cc, chain));
            store_codes<W>(ycode + static_cast<size_t>(s) * W, win & ~src, win & src, 0);
        }
    }
    // Lazy carry: at most W passes; a pass stops at the first segment where no
    // lane of the carry is strictly greater.
    for (int pass = 0; pass < W; ++pass) {
        V carry = sub(shift_in(loadu(Y + static_cast<size_t>(S - 1) * W), ninf<T>()), ea);
        int32_t s = 0;
        for (; s < S; ++s) {
            T* ys = Y + static_cast<size_t>(s) * W;
            const V cur = loadu(ys);
            const auto up = cmpgt(carry, cur);
            if (!any(up)) break;
            const V raised = select(up, carry, cur);
            storeu(ys, raised);
            if constexpr (Codes) {
                const int bits = mask_bits(up);
                uint8_t* yc = ycode + static_cast<size_t>(s) * W;
                for (int k = 0; k < W; ++k)
                    if ((bits >> k) & 1) yc[k] = 2;
            }
            carry = sub(raised, ea);
        }
        // A pass that stopped early cannot change the last segment, so the
        // next pass would raise nothing.
        if (s < S) break;
    }
}

}  // namespace varkel::kern
