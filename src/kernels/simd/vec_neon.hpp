/*
 * NEON backend of the vector layer for 64-bit Arm: plain structs wrap the NEON registers so that
 * kernels can overload on lane type and lane count. Masks come from compares, so each lane is all
 * ones or all zeros, and several routines rely on that. Maxima are built from a strict
 * greater-than compare and a bit select, which gives the scalar rule for NaN and signed zeros.
 * Operations whose lane index is a runtime value go through a small stack array.
 */
#pragma once
// NEON backend of the vector layer (see vec.hpp for the rule of each operation).
// Maxima are compare-and-select: vmaxq and vmaxnmq treat NaN and signed zeros
// differently from the scalar rule.
#include <arm_neon.h>

#include <cstdint>

#include "kernels/simd/isa_ns.hpp"

namespace varkel::simd {
inline namespace VARKEL_ISA_NS {

struct M64x2 {
    uint64x2_t v;
    static constexpr int lanes = 2;
};
struct M32x4 {
    uint32x4_t v;
    static constexpr int lanes = 4;
};
// int32 values sign-extended into two 64-bit lanes.
struct I64x2 {
    int64x2_t v;
    using Mask = M64x2;
    static constexpr int lanes = 2;
};
struct I32x4 {
    int32x4_t v;
    using Mask = M32x4;
    static constexpr int lanes = 4;
};
struct F64x2 {
    float64x2_t v;
    using scalar = double;
    using Mask = M64x2;
    using Int = I64x2;
    static constexpr int lanes = 2;
};
struct F32x4 {
    float32x4_t v;
    using scalar = float;
    using Mask = M32x4;
    using Int = I32x4;
    static constexpr int lanes = 4;
};

// ---- float64 x2 ----
inline F64x2 load(const double* p) { return {vld1q_f64(p)}; }
// vld1q_f64 needs only element alignment, so the aligned and unaligned forms share one
// instruction.
inline F64x2 loadu(const double* p) { return {vld1q_f64(p)}; }
inline void store(double* p, F64x2 a) { vst1q_f64(p, a.v); }
inline void storeu(double* p, F64x2 a) { vst1q_f64(p, a.v); }
inline F64x2 set1_f64(double x) { return {vdupq_n_f64(x)}; }
inline F64x2 add(F64x2 a, F64x2 b) { return {vaddq_f64(a.v, b.v)}; }
inline F64x2 sub(F64x2 a, F64x2 b) { return {vsubq_f64(a.v, b.v)}; }
inline F64x2 mul(F64x2 a, F64x2 b) { return {vmulq_f64(a.v, b.v)}; }
// a * b + c rounded once (the fused instruction).
inline F64x2 fma(F64x2 a, F64x2 b, F64x2 c) { return {vfmaq_f64(c.v, a.v, b.v)}; }
// vcgtq is false on NaN and on +0 against -0, so the select keeps `kept` in those cases. For
// example, kept = -0.0 and later = +0.0 keep -0.0.
inline F64x2 max_keep(F64x2 kept, F64x2 later) { return {vbslq_f64(vcgtq_f64(later.v, kept.v), later.v, kept.v)}; }
inline M64x2 cmpgt(F64x2 a, F64x2 b) { return {vcgtq_f64(a.v, b.v)}; }
inline M64x2 cmpge(F64x2 a, F64x2 b) { return {vcgeq_f64(a.v, b.v)}; }
inline M64x2 cmpeq(F64x2 a, F64x2 b) { return {vceqq_f64(a.v, b.v)}; }
inline F64x2 select(M64x2 m, F64x2 a, F64x2 b) { return {vbslq_f64(m.v, a.v, b.v)}; }
// ANDing the value's bits with the mask leaves all-zero bits, which is +0.0, in every false lane.
inline F64x2 keep(M64x2 m, F64x2 a) { return {vreinterpretq_f64_u64(vandq_u64(m.v, vreinterpretq_u64_f64(a.v)))}; }
inline F64x2 lanes_of(F64x2 v0, F64x2 v1) { return {vcopyq_laneq_f64(v0.v, 1, v1.v, 1)}; }
// vextq reads lane 1 of dup(x), then lane 0 of a, giving {x, a[0]}. For a = {3, 5}, the result is
// {x, 3}.
inline F64x2 shift_in(F64x2 a, double x) { return {vextq_f64(vdupq_n_f64(x), a.v, 1)}; }
// The lane index is a runtime value and vgetq_lane needs a constant, so the vector goes through
// memory.
inline double extract(F64x2 a, int k) {
    double t[2];
    vst1q_f64(t, a.v);
    return t[k];
}

// ---- float32 x4 ----
inline F32x4 loadu(const float* p) { return {vld1q_f32(p)}; }
inline void storeu(float* p, F32x4 a) { vst1q_f32(p, a.v); }
inline F32x4 set1_f32(float x) { return {vdupq_n_f32(x)}; }
inline F32x4 add(F32x4 a, F32x4 b) { return {vaddq_f32(a.v, b.v)}; }
inline F32x4 sub(F32x4 a, F32x4 b) { return {vsubq_f32(a.v, b.v)}; }
inline F32x4 max_keep(F32x4 kept, F32x4 later) { return {vbslq_f32(vcgtq_f32(later.v, kept.v), later.v, kept.v)}; }
inline M32x4 cmpgt(F32x4 a, F32x4 b) { return {vcgtq_f32(a.v, b.v)}; }
inline M32x4 cmpge(F32x4 a, F32x4 b) { return {vcgeq_f32(a.v, b.v)}; }
inline M32x4 cmpeq(F32x4 a, F32x4 b) { return {vceqq_f32(a.v, b.v)}; }
inline F32x4 select(M32x4 m, F32x4 a, F32x4 b) { return {vbslq_f32(m.v, a.v, b.v)}; }
// Each copy replaces lane k with lane k of vk, so lane 0 stays from v0.
inline F32x4 lanes_of(F32x4 v0, F32x4 v1, F32x4 v2, F32x4 v3) {
    float32x4_t r = vcopyq_laneq_f32(v0.v, 1, v1.v, 1);
    r = vcopyq_laneq_f32(r, 2, v2.v, 2);
    return {vcopyq_laneq_f32(r, 3, v3.v, 3)};
}
// An offset of 3 takes lane 3 of dup(x) and then a[0..2], giving {x, a[0], a[1], a[2]}.
inline F32x4 shift_in(F32x4 a, float x) { return {vextq_f32(vdupq_n_f32(x), a.v, 3)}; }
inline float extract(F32x4 a, int k) {
    float t[4];
    vst1q_f32(t, a.v);
    return t[k];
}

// ---- masks ----
inline M64x2 mask_and(M64x2 a, M64x2 b) { return {vandq_u64(a.v, b.v)}; }
inline M64x2 mask_or(M64x2 a, M64x2 b) { return {vorrq_u64(a.v, b.v)}; }
// vbicq computes first & ~second, so the arguments are swapped to give !a && b.
inline M64x2 mask_andnot(M64x2 a, M64x2 b) { return {vbicq_u64(b.v, a.v)}; }
// There is no 64-bit NOT, so the mask is inverted as 32-bit halves, which gives the same bits.
inline M64x2 mask_not(M64x2 a) { return {vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(a.v)))}; }
inline M64x2 loadu_mask(const double* p) { return {vreinterpretq_u64_f64(vld1q_f64(p))}; }
// The low bit of each lane stands for the whole lane because every mask lane is all ones or all
// zeros.
inline int mask_bits(M64x2 a) {
    return static_cast<int>((vgetq_lane_u64(a.v, 0) & 1u) | ((vgetq_lane_u64(a.v, 1) & 1u) << 1));
}
// The maximum over the four 32-bit halves is nonzero exactly when some 64-bit lane is set.
inline bool any(M64x2 a) { return vmaxvq_u32(vreinterpretq_u32_u64(a.v)) != 0; }
inline M32x4 mask_and(M32x4 a, M32x4 b) { return {vandq_u32(a.v, b.v)}; }
inline M32x4 mask_or(M32x4 a, M32x4 b) { return {vorrq_u32(a.v, b.v)}; }
inline M32x4 mask_not(M32x4 a) { return {vmvnq_u32(a.v)}; }
inline M32x4 loadu_mask(const float* p) { return {vreinterpretq_u32_f32(vld1q_f32(p))}; }
inline int mask_bits(M32x4 a) {
    // The weights keep one distinct bit per lane and the horizontal add packs them. For a mask {T,
    // F, T, F}, the result is 1 + 4 = 5.
    const uint32x4_t weights = {1u, 2u, 4u, 8u};
    return static_cast<int>(vaddvq_u32(vandq_u32(a.v, weights)));
}
inline bool any(M32x4 a) { return vmaxvq_u32(a.v) != 0; }

// ---- int32 values in 64-bit lanes ----
inline I64x2 load_i64_from_i32(const int32_t* p) { return {vmovl_s32(vld1_s32(p))}; }
inline F64x2 cvt_f64(I64x2 a) { return {vcvtq_f64_s64(a.v)}; }

// ---- int32 x4 ----
inline I32x4 loadu_i32(const int32_t* p) { return {vld1q_s32(p)}; }
inline F32x4 cvt_f32(I32x4 a) { return {vcvtq_f32_s32(a.v)}; }

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::simd
