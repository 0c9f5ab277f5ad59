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
#include "recurrence/cell.hpp"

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

// The four gap costs as vectors, usable wherever the cell code takes its costs.
template <class V>
struct VGaps : dp::GapCosts<V> {
    template <typename T>
    VGaps(T oa_, T ea_, T ob_, T eb_) : dp::GapCosts<V>(set1<V>(oa_), set1<V>(ea_), set1<V>(ob_), set1<V>(eb_)) {}
};

// max(max(a, b), c) with the earlier value kept on ties: the cell's max3.
template <class V>
inline V max3v(V a, V b, V c) {
    return dp::max3(dp::AffineCell<V>{a, b, c});
}

// The diagonal inputs of segment s: the previous row's segment s - 1, or for
// s = 0 its last segment moved up by one lane with column 0 entering lane 0.
template <class V>
inline V diag_in(const typename V::scalar* prev, int32_t s, int32_t S, typename V::scalar col0) {
    constexpr int W = V::lanes;
    return s == 0 ? shift_in(loadu(prev + static_cast<size_t>(S - 1) * W), col0)
                  : loadu(prev + static_cast<size_t>(s - 1) * W);
}

// Pointer-code bytes of W lanes packed in one word (lane k in byte k; the
// kernels run on little-endian processors only), looked up from lane-mask bits.
template <int W>
struct CodeWords {
    static_assert(W <= 4);
    uint32_t code[1 << W][1 << W];  // [first][second]: 0 where first, else 1 where second, else 2
    uint32_t fill[1 << W];          // 0xff in every lane whose bit is set
    constexpr CodeWords() : code{}, fill{} {
        for (int f = 0; f < (1 << W); ++f)
            for (int s = 0; s < (1 << W); ++s) {
                uint32_t w = 0;
                for (int k = 0; k < W; ++k) {
                    const uint32_t c = ((f >> k) & 1) ? 0u : (((s >> k) & 1) ? 1u : 2u);
                    w |= c << (8 * k);
                }
                code[f][s] = w;
            }
        for (int b = 0; b < (1 << W); ++b) {
            uint32_t w = 0;
            for (int k = 0; k < W; ++k)
                if ((b >> k) & 1) w |= 0xffu << (8 * k);
            fill[b] = w;
        }
    }
};
template <int W>
inline constexpr CodeWords<(W <= 4 ? W : 4)> kCodeWords{};

inline void store_word(uint8_t* dst, uint32_t w, int bytes) { std::memcpy(dst, &w, static_cast<size_t>(bytes)); }
inline uint32_t load_word(const uint8_t* src, int bytes) {
    uint32_t w = 0;
    std::memcpy(&w, src, static_cast<size_t>(bytes));
    return w;
}

// One byte per lane from three lane masks (as bits): 3 where `stop`, else 0
// where `first`, else 1 where `second`, else 2.
// Vectors of more than four lanes write their bytes one by one.
template <int W>
inline void store_codes(uint8_t* dst, int first, int second, int stop) {
    if constexpr (W <= 4) {
        const CodeWords<W>& t = kCodeWords<W>;
        store_word(dst, t.code[first][second] | (t.fill[stop] & 0x03030303u), W);
    } else {
        for (int k = 0; k < W; ++k)
            dst[k] = static_cast<uint8_t>(((stop >> k) & 1) ? 3 : (((first >> k) & 1) ? 0 : (((second >> k) & 1) ? 1 : 2)));
    }
}

// Sets the byte of every lane whose bit is set to 2.
template <int W>
inline void raise_codes(uint8_t* dst, int bits) {
    if constexpr (W <= 4) {
        const CodeWords<W>& t = kCodeWords<W>;
        const uint32_t w = load_word(dst, W);
        store_word(dst, (w & ~t.fill[bits]) | (t.fill[bits] & 0x02020202u), W);
    } else {
        for (int k = 0; k < W; ++k)
            if ((bits >> k) & 1) dst[k] = 2;
    }
}

// The Y chain of one row within lanes, then the lazy carry across lanes:
// afterwards Y(c) = max(C(c-1), Y(c-1) - extend) serially with Y(0) = -infinity,
// the candidate kept unless the chain is strictly greater. cand holds the
// candidates by position (cand at segment s feeds segment s + 1; the last
// segment, moved up by one lane, feeds segment 0) and c0 the candidate of
// column 0.
//
// With Codes, ycode (one byte per position) then receives the state each Y came
// from, computed against the settled chain: the candidate's source where the
// candidate is at least the chain, else 2. ccode holds the candidates as the
// codes compare them (equal to cand but where a NaN is involved) and bit k of
// srcbits[s] is set when the candidate at segment s, lane k, came from X.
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
    for (int32_t s = 0; s < S; ++s) {
        if (s > 0) {
            y = sub(y, ea);
            c = loadu(cand + static_cast<size_t>(s - 1) * W);
        }
        y = max_keep(c, y);
        storeu(Y + static_cast<size_t>(s) * W, y);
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
            carry = sub(raised, ea);
        }
        // A pass that stopped early cannot change the last segment, so the
        // next pass would raise nothing.
        if (s < S) break;
    }
    if constexpr (Codes) {
        V prev_y = shift_in(loadu(Y + static_cast<size_t>(S - 1) * W), ninf<T>());
        V cc = shift_in(loadu(ccode + static_cast<size_t>(S - 1) * W), cc0);
        int src = ((srcbits[S - 1] << 1) | src0) & kAll;
        for (int32_t s = 0; s < S; ++s) {
            if (s > 0) {
                prev_y = loadu(Y + static_cast<size_t>(s - 1) * W);
                cc = loadu(ccode + static_cast<size_t>(s - 1) * W);
                src = srcbits[s - 1];
            }
            const int win = mask_bits(cmpge(cc, sub(prev_y, ea)));
            store_codes<W>(ycode + static_cast<size_t>(s) * W, win & ~src, win & src, 0);
        }
    }
}

}  // namespace varkel::kern
