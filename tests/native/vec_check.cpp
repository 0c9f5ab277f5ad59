// Checks each operation of the vector layer against its scalar rule, lane by lane,
// bit for bit (NaN, infinities and signed zeros included). Exit 0 on success.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "check.hpp"
#include "kernels/simd/vec.hpp"

using namespace varkel::simd;

#if defined(VARKEL_SIMD_NEON)
// The level name only labels the success message and follows the VARKEL_SIMD_NEON build macro.
static constexpr const char* kLevelName = "neon";
#else
static constexpr const char* kLevelName = "sse2";
#endif

template <typename T>
static bool same_bits(T a, T b) {
    // Comparing raw bytes makes -0 differ from +0, so only an identical bit pattern passes.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <typename T>
static void check_type() {
    using V = Vec<T>;
    constexpr int L = V::lanes;
    // Each vector is 16 bytes, so L is 2 for double and 4 for float.
    static_assert(L * sizeof(T) == 16);
    const T inf = std::numeric_limits<T>::infinity();
    const T nan = std::numeric_limits<T>::quiet_NaN();
    // The pool holds 1.5 and -0.0 twice, so some lane pairs compare equal. P is 10.
    const T pool[] = {T(0), T(-0.0), T(1.5), T(-2.25), inf, -inf, nan, T(3), T(1.5), T(-0.0)};
    constexpr int P = sizeof(pool) / sizeof(pool[0]);
    alignas(16) T a[L], b[L], out[L];
    // All 100 values of s pair the pool against itself. For example, with s = 23 and L = 2, a is
    // {pool[3], pool[4]} = {-2.25, inf} and b is {pool[2], pool[5]} = {1.5, -inf}.
    for (int s = 0; s < P * P; ++s) {
        for (int k = 0; k < L; ++k) {
            a[k] = pool[(s + k) % P];
            b[k] = pool[(s / P + 3 * k) % P];
        }
        const V va = loadu(a), vb = loadu(b);
        storeu(out, max_keep(va, vb));
        // max_keep must return b only when b > a is true. Ties and unordered (NaN) pairs keep a,
        // so a = -0 with b = +0 yields -0.
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], b[k] > a[k] ? b[k] : a[k]));
        storeu(out, add(va, vb));
        // Any NaN is accepted where the scalar result is NaN, since sign and payload may differ.
        // Every other result must match exactly.
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], T(a[k] + b[k])) || (std::isnan(out[k]) && std::isnan(T(a[k] + b[k]))));
        storeu(out, sub(va, vb));
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], T(a[k] - b[k])) || (std::isnan(out[k]) && std::isnan(T(a[k] - b[k]))));
        if constexpr (std::is_same_v<T, double>) {
            // The aligned load and store, and the float64-only operations.
            alignas(16) T round[L];
            store(round, load(a));
            for (int k = 0; k < L; ++k) CHECK(same_bits(round[k], a[k]));
            store(out, mul(va, vb));
            for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], T(a[k] * b[k])) || (std::isnan(out[k]) && std::isnan(T(a[k] * b[k]))));
            // Fused multiply-add, rounded once; the third operand mixes in finite values
            // whose sum with a product loses bits when rounded twice.
            alignas(16) T c[L];
            // Odd lanes take 1e-9 times a pool value, which can be zero, infinite or NaN. Even
            // lanes take -0.1.
            for (int k = 0; k < L; ++k) c[k] = k % 2 ? T(1e-9) * pool[(s + 2 * k) % P] : T(-0.1);
            store(out, fma(va, vb, load(c)));
            for (int k = 0; k < L; ++k) {
                const T want = std::fma(a[k], b[k], c[k]);
                CHECK(same_bits(out[k], want) || (std::isnan(out[k]) && std::isnan(want)));
            }
            alignas(16) T x[L], y[L], z[L];
            for (int k = 0; k < L; ++k) {
                // The exact product is 1 - (k+1)^2 eps^2, which rounds to 1. A separate multiply
                // and add would then give 0, while a single rounding keeps -(k+1)^2 eps^2.
                x[k] = T(1) + T(k + 1) * std::numeric_limits<T>::epsilon();
                y[k] = T(1) - T(k + 1) * std::numeric_limits<T>::epsilon();
                z[k] = T(-1);
            }
            store(out, fma(load(x), load(y), load(z)));
            for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], T(std::fma(x[k], y[k], z[k]))) && out[k] != T(0));
        }
        const auto gt = cmpgt(va, vb), ge = cmpge(va, vb), eq = cmpeq(va, vb);
        int bits_gt = 0;
        // Bit k of bits_gt is set when a[k] > b[k] holds. Any NaN lane leaves the bit clear.
        for (int k = 0; k < L; ++k) bits_gt |= (a[k] > b[k]) << k;
        CHECK(mask_bits(gt) == bits_gt);
        CHECK(any(gt) == (bits_gt != 0));
        storeu(out, select(ge, va, vb));
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], a[k] >= b[k] ? a[k] : b[k]));
        if constexpr (std::is_same_v<T, double>) {
            // Removing the equal lanes from ge must leave exactly the strictly greater lanes.
            store(out, select(mask_andnot(eq, ge), va, vb));
            for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], (a[k] > b[k]) ? a[k] : b[k]));
        }
        CHECK(mask_bits(mask_or(gt, eq)) == mask_bits(ge));
        CHECK(mask_bits(mask_and(gt, eq)) == 0);
        // The complement is confined to the low L bits. With L = 2 and bits_gt = 1, it is 3 - 1 =
        // 2.
        CHECK(mask_bits(mask_not(gt)) == ((1 << L) - 1 - bits_gt));
        // Lane 0 takes the scalar, each lane k takes old lane k-1, and the top lane drops out.
        storeu(out, shift_in(va, b[0]));
        CHECK(same_bits(out[0], b[0]));
        for (int k = 1; k < L; ++k) CHECK(same_bits(out[k], a[k - 1]));
        for (int k = 0; k < L; ++k) CHECK(same_bits(extract(va, k), a[k]));
        // The operators are the same operations.
        storeu(out, va - vb);
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], T(a[k] - b[k])) || (std::isnan(out[k]) && std::isnan(T(a[k] - b[k]))));
        storeu(out, set1<V>(a[0]));
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], a[0]));
        // One lane from each of L vectors: lane k of the k-th.
        V parts[4];
        // Odd parts are shifted copies of va, and even parts are vb plus q. Only the first L
        // entries are used.
        for (int q = 0; q < L; ++q) parts[q] = q % 2 ? shift_in(va, b[q]) : add(vb, set1<V>(T(q)));
        if constexpr (L == 2)
            storeu(out, lanes_of(parts[0], parts[1]));
        else
            storeu(out, lanes_of(parts[0], parts[1], parts[2], parts[3]));
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], extract(parts[k], k)));
        // Lane masks stored as values: all bits set or clear.
        T stored[L];
        // A value with all bits set stands for a true mask lane. For both float types this pattern
        // is a NaN.
        const T on = [] {
            T t;
            std::memset(&t, 0xff, sizeof t);
            return t;
        }();
        for (int k = 0; k < L; ++k) stored[k] = (bits_gt >> k) & 1 ? on : T(0);
        CHECK(mask_bits(loadu_mask(stored)) == bits_gt);
        storeu(out, select(loadu_mask(stored), va, vb));
        for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], a[k] > b[k] ? a[k] : b[k]));
        if constexpr (std::is_same_v<T, double>) {
            // Kept lanes keep every bit (NaN and -0 too), the others are +0.
            store(out, keep(loadu_mask(stored), va));
            // Lanes that are not kept become +0, never -0.
            for (int k = 0; k < L; ++k) CHECK(same_bits(out[k], a[k] > b[k] ? a[k] : T(0)));
        }
    }
    // Integer lanes of the score width.
    using I = typename V::Int;
    static_assert(I::lanes == L);
    // The values include the int32 extremes and 2^24+1. Float rounds 2^24+1 to 2^24, so the lane
    // conversion must round the same way as static_cast.
    const int32_t ints[] = {0, -1, 7, 2147483647, -2147483647 - 1, 16777217, -5, 7};
    for (int s = 0; s < 8; ++s) {
        int32_t x[L];
        for (int k = 0; k < L; ++k) x[k] = ints[(s + k) % 8];
        const V f = to_float<V>(load_int<I>(x));
        for (int k = 0; k < L; ++k) CHECK(same_bits(extract(f, k), static_cast<T>(x[k])));
    }
}

int main() {
    // Both element types run every check, and a failure does not stop the run.
    check_type<double>();
    check_type<float>();
    // A nonzero failure count turns into exit status 1.
    if (failures) {
        std::printf("%d vector checks failed\n", failures);
        return 1;
    }
    std::printf("vector layer: all checks passed (%s)\n", kLevelName);
    return 0;
}
