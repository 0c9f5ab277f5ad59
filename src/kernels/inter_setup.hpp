#pragma once
// Lane set-up of the lane-group Viterbi kernels: per call the lane masks of the
// B letters (alphabets of up to 8 letters) and per row the row letter table or
// the gathered profile, so that each lane obtains the substitution score of its
// own two letters without a per-cell table lookup.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/inter_args.hpp"
#include "kernels/simd/vec.hpp"

#if !defined(VARKEL_SIMD_NONE)
namespace varkel::inter {

using namespace varkel::simd;

// The calling thread's scratch per scalar type: the lane masks (three entries of
// W values per column, all bits set where the bit of the lane's B letter is set,
// else zero), the gathered profile (W values per column) and the column profile
// of the score-only fills (W values per A letter and column). All only grow.
template <typename T>
struct ThreadScratch {
    std::vector<T> lane_masks;
    std::vector<T> gathered_profile;
    std::vector<T> column_profile;
};

template <typename T>
ThreadScratch<T>& thread_scratch() {
    thread_local ThreadScratch<T> s;
    return s;
}

template <typename V>
struct InterSetup {
    using T = typename V::scalar;
    static constexpr int W = V::lanes;

    const InterGroupArgsT<T>* args = nullptr;
    int32_t profile_mode = 0;       // 0: N <= 1, 1: N = 2, 2: N <= 4, 3: N <= 8, -1: gathered profile
    std::vector<T>* lane_masks = nullptr;
    std::vector<T>* gathered_profile = nullptr;
    T lens_b_real[W] = {};          // per-lane B lengths in T, zeros without lens_b
};

inline int32_t profile_mode_for(int32_t n) {
    if (n <= 1) return 0;
    if (n == 2) return 1;
    if (n <= 4) return 2;
    if (n > 8) return -1;
    return 3;
}

// `with_masks` false leaves the lane masks unwritten (for a fill that reads its
// scores elsewhere).
template <typename V>
void inter_setup(InterSetup<V>& s, const InterGroupArgsT<typename V::scalar>& a, bool with_masks = true) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    ThreadScratch<T>& ts = thread_scratch<T>();
    s.args = &a;
    s.lane_masks = &ts.lane_masks;
    s.gathered_profile = &ts.gathered_profile;
    for (int l = 0; l < W; ++l) s.lens_b_real[l] = T(0);
    s.profile_mode = profile_mode_for(a.alphabet_size);
    const size_t cols1 = static_cast<size_t>(a.cols) + 1;
    if (s.profile_mode < 0 && ts.gathered_profile.size() < cols1 * W) ts.gathered_profile.resize(cols1 * W, T(0));
    if (ts.lane_masks.size() < 3 * cols1 * W) ts.lane_masks.resize(3 * cols1 * W, T(0));
    if (with_masks && a.cols >= 1 && s.profile_mode >= 1) {
        using U = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
        T* masks = ts.lane_masks.data();
        const int32_t bits = s.profile_mode;
        for (int l = 0; l < W; ++l) {
            const int32_t nl = a.lens_b == nullptr ? a.cols : a.lens_b[l];
            const uint8_t* codes = a.codes_b[l];
            for (int32_t j = 1; j <= a.cols; ++j) {
                const unsigned c = j <= nl ? codes[j - 1] : 0u;
                T* e = masks + 3 * static_cast<size_t>(j) * W + l;
                // All bits set where bit b of the letter is (no branch on the letters).
                for (int32_t b = 0; b < bits; ++b)
                    e[static_cast<size_t>(b) * W] = std::bit_cast<T>(U(0) - static_cast<U>((c >> b) & 1u));
            }
        }
    }
    if (a.lens_b != nullptr)
        for (int l = 0; l < W; ++l) s.lens_b_real[l] = static_cast<T>(a.lens_b[l]);
}

// The row letter table (profile_mode >= 0: table[c * W + l] = S(a_l, c), S(a_l, 0)
// for c >= N, for the 1 << profile_mode letters the lookup reads) or the
// gathered profile of row i over columns lo .. hi (all columns by default;
// profile_mode -1), and the row's lane activity (active[l] = 1 while i <= lens_a[l]).
template <typename V>
void inter_row_profile(const InterSetup<V>& s, int32_t i, typename V::scalar* table, typename V::scalar* active,
                       int32_t lo = 1, int32_t hi = -1) {
    using T = typename V::scalar;
    constexpr int W = V::lanes;
    const InterGroupArgsT<T>& a = *s.args;
    const int32_t N = a.alphabet_size;
    const T* rows[W];
    for (int l = 0; l < W; ++l) {
        const bool live = i <= a.lens_a[l];
        active[l] = live ? T(1) : T(0);
        rows[l] = a.matrix + (live ? static_cast<size_t>(a.codes_a[l][i - 1]) * static_cast<size_t>(N) : 0);
    }
    if (s.profile_mode >= 0) {
        // The letters the lookup reads: 1 << profile_mode.
        const int letters = 1 << s.profile_mode;
        for (int c = 0; c < letters; ++c)
            for (int l = 0; l < W; ++l) table[c * W + l] = rows[l][c < N ? c : 0];
        return;
    }
    T* g = s.gathered_profile->data();
    if (hi < 0) hi = a.cols;
    for (int l = 0; l < W; ++l) {
        const int32_t nl = a.lens_b != nullptr ? a.lens_b[l] : a.cols;
        const uint8_t* b = a.codes_b[l];
        const T* r = rows[l];
        const int32_t last = nl < hi ? nl : hi;
        for (int32_t j = lo; j <= last; ++j) g[static_cast<size_t>(j) * W + l] = r[b[j - 1]];
        for (int32_t j = last + 1 > lo ? last + 1 : lo; j <= hi; ++j) g[static_cast<size_t>(j) * W + l] = r[0];
    }
}

// The substitution scores of column j from the row letter table (Mode >= 0) or
// the gathered profile (Mode -1).
template <int Mode, typename V>
struct SubstLookup {
    using T = typename V::scalar;
    static constexpr int W = V::lanes;
    V L[8];
    const T* masks = nullptr;
    const T* gathered = nullptr;

    void bind(const InterSetup<V>& s) {
        masks = s.lane_masks->data();
        if constexpr (Mode < 0) gathered = s.gathered_profile->data();
    }
    void load_row(const T* table) {
        if constexpr (Mode >= 0)
            for (int c = 0; c < (1 << Mode); ++c) L[c] = loadu(table + c * W);
    }
    // Row i's letter vectors straight from the matrix rows of the lanes' A
    // letters (Mode >= 0; the values of inter_row_profile's table, without a
    // pass through memory), or its gathered profile (Mode -1).
    // A banded row gathers only its columns lo .. hi.
    void row(const InterSetup<V>& s, int32_t i, T* table, T* active, int32_t lo, int32_t hi) {
        if constexpr (Mode < 0) {
            inter_row_profile(s, i, table, active, lo, hi);
        } else {
            const InterGroupArgsT<T>& a = *s.args;
            const size_t N = static_cast<size_t>(a.alphabet_size);
            const T* r[W];
            for (int l = 0; l < W; ++l)
                r[l] = a.matrix + (i <= a.lens_a[l] ? static_cast<size_t>(a.codes_a[l][i - 1]) * N : 0);
            for (int c = 0; c < (1 << Mode); ++c) {
                const size_t k = static_cast<size_t>(c) < N ? static_cast<size_t>(c) : 0;
                if constexpr (W == 2)
                    L[c] = lanes_of(set1<V>(r[0][k]), set1<V>(r[1][k]));
                else
                    L[c] = lanes_of(set1<V>(r[0][k]), set1<V>(r[1][k]), set1<V>(r[2][k]), set1<V>(r[3][k]));
            }
        }
    }
    V at(int32_t j) const {
        if constexpr (Mode < 0) {
            return loadu(gathered + static_cast<size_t>(j) * W);
        } else if constexpr (Mode == 0) {
            return L[0];
        } else {
            const T* e = masks + 3 * static_cast<size_t>(j) * W;
            const auto m0 = loadu_mask(e);
            if constexpr (Mode == 1) {
                return select(m0, L[1], L[0]);
            } else {
                const auto m1 = loadu_mask(e + W);
                const V lo = select(m1, select(m0, L[3], L[2]), select(m0, L[1], L[0]));
                if constexpr (Mode == 2) {
                    return lo;
                } else {
                    const auto m2 = loadu_mask(e + 2 * W);
                    const V hi = select(m1, select(m0, L[7], L[6]), select(m0, L[5], L[4]));
                    return select(m2, hi, lo);
                }
            }
        }
    }
};

}  // namespace varkel::inter
#endif
