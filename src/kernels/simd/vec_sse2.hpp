/*
 * SSE2 versions of the two-lane double and four-lane float vector operations, their compare masks,
 * and the int32 loads and conversions beside them. Each type wraps one 128-bit register, so every
 * operation is one intrinsic or a short fixed sequence. Compares fill each lane with all ones or
 * all zeros. The select, keep and mask routines combine those masks bit by bit.
 */
#pragma once
// SSE2 backend of the vector layer (see vec.hpp for the rule of each operation).
// Nothing newer than SSE2: blends are and/andnot/or.
#include <emmintrin.h>
#if defined(__FMA__)
#include <immintrin.h>
#endif

#include <cmath>

#include <cstdint>

#include "kernels/simd/isa_ns.hpp"

namespace varkel::simd {
// Each instruction-set build gets its own namespace; being inline, callers still reach these names
// as varkel::simd.
inline namespace VARKEL_ISA_NS {

// Mask lanes are kept in float registers, so the and/or/xor blends apply to them without casts.
struct M64x2 {
    __m128d v;
    static constexpr int lanes = 2;
};
struct M32x4 {
    __m128 v;
    static constexpr int lanes = 4;
};
// int32 values sign-extended into two 64-bit lanes.
struct I64x2 {
    __m128i v;
    using Mask = M64x2;
    static constexpr int lanes = 2;
};
struct I32x4 {
    __m128i v;
    using Mask = M32x4;
    static constexpr int lanes = 4;
};
struct F64x2 {
    __m128d v;
    using scalar = double;
    using Mask = M64x2;
    using Int = I64x2;
    static constexpr int lanes = 2;
};
struct F32x4 {
    __m128 v;
    using scalar = float;
    using Mask = M32x4;
    using Int = I32x4;
    static constexpr int lanes = 4;
};

// ---- float64 x2 ----
inline F64x2 load(const double* p) { return {_mm_load_pd(p)}; }
// Unlike load, this has no 16-byte alignment requirement.
inline F64x2 loadu(const double* p) { return {_mm_loadu_pd(p)}; }
inline void store(double* p, F64x2 a) { _mm_store_pd(p, a.v); }
inline void storeu(double* p, F64x2 a) { _mm_storeu_pd(p, a.v); }
inline F64x2 set1_f64(double x) { return {_mm_set1_pd(x)}; }
inline F64x2 add(F64x2 a, F64x2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline F64x2 sub(F64x2 a, F64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline F64x2 mul(F64x2 a, F64x2 b) { return {_mm_mul_pd(a.v, b.v)}; }
// a * b + c rounded once: the FMA instruction where this copy is built for it,
// else the exact library routine lane by lane (same bits either way).
inline F64x2 fma(F64x2 a, F64x2 b, F64x2 c) {
#if defined(__FMA__)
    return {_mm_fmadd_pd(a.v, b.v, c.v)};
#else
    // Without FMA, the lanes go through aligned memory. _mm_set_pd takes the high lane first, so
    // lane 1 is passed before lane 0.
    alignas(16) double x[2], y[2], z[2];
    _mm_store_pd(x, a.v);
    _mm_store_pd(y, b.v);
    _mm_store_pd(z, c.v);
    return {_mm_set_pd(std::fma(x[1], y[1], z[1]), std::fma(x[0], y[0], z[0]))};
#endif
}
// maxpd(a, b) is a > b ? a : b, so the later candidate goes first.
inline F64x2 max_keep(F64x2 kept, F64x2 later) { return {_mm_max_pd(later.v, kept.v)}; }
// These compares are ordered: a NaN in either lane gives an all-zero (false) lane.
inline M64x2 cmpgt(F64x2 a, F64x2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline M64x2 cmpge(F64x2 a, F64x2 b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline M64x2 cmpeq(F64x2 a, F64x2 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
// The bitwise blend is correct only when every lane of m is all ones or all zeros, as the compares
// produce.
inline F64x2 select(M64x2 m, F64x2 a, F64x2 b) {
    return {_mm_or_pd(_mm_and_pd(m.v, a.v), _mm_andnot_pd(m.v, b.v))};
}
// Lanes where m is false become +0.0.
inline F64x2 keep(M64x2 m, F64x2 a) { return {_mm_and_pd(m.v, a.v)}; }
// Lane k of vector k: {v0[0], v1[1]}.
inline F64x2 lanes_of(F64x2 v0, F64x2 v1) { return {_mm_move_sd(v1.v, v0.v)}; }
// The result is {x, a[0]}: x enters lane 0, and a's lane 1 drops out.
inline F64x2 shift_in(F64x2 a, double x) { return {_mm_unpacklo_pd(_mm_set_sd(x), a.v)}; }
// k must be 0 or 1. The value is read back through memory.
inline double extract(F64x2 a, int k) {
    alignas(16) double t[2];
    _mm_store_pd(t, a.v);
    return t[k];
}

// ---- float32 x4 ----
inline F32x4 loadu(const float* p) { return {_mm_loadu_ps(p)}; }
inline void storeu(float* p, F32x4 a) { _mm_storeu_ps(p, a.v); }
inline F32x4 set1_f32(float x) { return {_mm_set1_ps(x)}; }
inline F32x4 add(F32x4 a, F32x4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F32x4 sub(F32x4 a, F32x4 b) { return {_mm_sub_ps(a.v, b.v)}; }
// On ties, and whenever either lane is NaN, maxps returns its second operand, so kept is what
// stays.
inline F32x4 max_keep(F32x4 kept, F32x4 later) { return {_mm_max_ps(later.v, kept.v)}; }
inline M32x4 cmpgt(F32x4 a, F32x4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline M32x4 cmpge(F32x4 a, F32x4 b) { return {_mm_cmpge_ps(a.v, b.v)}; }
inline M32x4 cmpeq(F32x4 a, F32x4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }
inline F32x4 select(M32x4 m, F32x4 a, F32x4 b) {
    return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
}
// Lane k of vector k: {v0[0], v1[1], v2[2], v3[3]}.
inline F32x4 lanes_of(F32x4 v0, F32x4 v1, F32x4 v2, F32x4 v3) {
    // With _MM_SHUFFLE(1,1,0,0), t01 = {v0[0], v0[0], v1[1], v1[1]}, and t23 = {v2[2], v2[2],
    // v3[3], v3[3]}. The final (2,0,2,0) shuffle takes lanes 0 and 2 of each.
    const __m128 t01 = _mm_shuffle_ps(v0.v, v1.v, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128 t23 = _mm_shuffle_ps(v2.v, v3.v, _MM_SHUFFLE(3, 3, 2, 2));
    return {_mm_shuffle_ps(t01, t23, _MM_SHUFFLE(2, 0, 2, 0))};
}
inline F32x4 shift_in(F32x4 a, float x) {
    // A 4-byte shift moves every lane up one, giving {0, a0, a1, a2}. move_ss then puts x in lane
    // 0.
    const __m128 up = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(a.v), 4));
    return {_mm_move_ss(up, _mm_set_ss(x))};
}
inline float extract(F32x4 a, int k) {
    alignas(16) float t[4];
    _mm_store_ps(t, a.v);
    return t[k];
}

// ---- masks ----
inline M64x2 mask_and(M64x2 a, M64x2 b) { return {_mm_and_pd(a.v, b.v)}; }
inline M64x2 mask_or(M64x2 a, M64x2 b) { return {_mm_or_pd(a.v, b.v)}; }
// The result is (not a) and b. With a == b it is all false.
inline M64x2 mask_andnot(M64x2 a, M64x2 b) { return {_mm_andnot_pd(a.v, b.v)}; }
inline M64x2 mask_not(M64x2 a) { return {_mm_xor_pd(a.v, _mm_castsi128_pd(_mm_set1_epi32(-1)))}; }
inline M64x2 loadu_mask(const double* p) { return {_mm_loadu_pd(p)}; }
// Bit k is the sign bit of lane k, which is set exactly when mask lane k is true.
inline int mask_bits(M64x2 a) { return _mm_movemask_pd(a.v); }
inline bool any(M64x2 a) { return _mm_movemask_pd(a.v) != 0; }
inline M32x4 mask_and(M32x4 a, M32x4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline M32x4 mask_or(M32x4 a, M32x4 b) { return {_mm_or_ps(a.v, b.v)}; }
inline M32x4 mask_not(M32x4 a) { return {_mm_xor_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(-1)))}; }
inline M32x4 loadu_mask(const float* p) { return {_mm_loadu_ps(p)}; }
inline int mask_bits(M32x4 a) { return _mm_movemask_ps(a.v); }
inline bool any(M32x4 a) { return _mm_movemask_ps(a.v) != 0; }

// ---- int32 values in 64-bit lanes ----
inline I64x2 load_i64_from_i32(const int32_t* p) {
    // Reads 8 bytes, two int32 values. srai by 31 yields each value's sign word (0 or -1), and
    // interleaving puts it above the value. For example, -3 becomes 0xFFFFFFFF_FFFFFFFD.
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return {_mm_unpacklo_epi32(lo, _mm_srai_epi32(lo, 31))};
}
// The shuffle gathers dwords 0 and 2, the low halves of the 64-bit lanes, into the two lanes
// cvtepi32_pd converts. This is exact for int32 values.
inline F64x2 cvt_f64(I64x2 a) { return {_mm_cvtepi32_pd(_mm_shuffle_epi32(a.v, _MM_SHUFFLE(3, 3, 2, 0)))}; }

// ---- int32 x4 ----
inline I32x4 loadu_i32(const int32_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
// Magnitudes above 2^24 are rounded to float.
inline F32x4 cvt_f32(I32x4 a) { return {_mm_cvtepi32_ps(a.v)}; }

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::simd
