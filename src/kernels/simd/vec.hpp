#pragma once
// A small 128-bit vector layer for the kernels: float64 x2 and float32 x4 score
// lanes, their masks, and integer lanes of the same width. SSE2 on x86-64 (no
// later extension) and NEON on 64-bit Arm. Kernels are templates over `Vec<T>`;
// the lane count comes from the type (`Vec<T>::lanes`).
//
// Every operation is defined by its scalar rule, lane by lane, and gives the same
// bits on both backends. Lane 0 is the lowest address in memory.
//
//   loadu(p)                  v[k] = p[k]
//   storeu(p, v)              p[k] = v[k]
//   set1<V>(x)                v[k] = x
//   add / sub                 v[k] = a[k] op b[k]    (IEEE, no contraction)
//   max_keep(kept, later)     later[k] > kept[k] ? later[k] : kept[k]
//                             (a later candidate wins only when strictly greater:
//                             NaN never wins, a NaN kept value stays, +0 and -0 keep
//                             the earlier one)
//   cmpgt / cmpge / cmpeq     mask[k] = a[k] > b[k] (>=, ==), false on NaN
//   select(m, a, b)           m[k] ? a[k] : b[k]
//   mask_and / mask_or        m[k] = a[k] && b[k]  (||)
//   mask_not(m)               m[k] = !m[k]
//   shift_in(v, x)            r[0] = x, r[k] = v[k-1]   (lanes move up by one)
//   lanes_of(v0, v1[, v2, v3])  r[k] = vk[k]           (one lane from each vector)
//   extract(v, k)             v[k]
//   any(m)                    some lane true
//   mask_bits(m)              bit k set when m[k]
//   loadu_mask(p)             m[k] = the bits of p[k] (each all ones or all zeros)
//
// Float64 lanes only (the soft passes):
//   load(p) / store(p, v)     as loadu / storeu, p 16-byte aligned
//   mul                       v[k] = a[k] * b[k]
//   fma(a, b, c)              v[k] = a[k] * b[k] + c[k] rounded once
//   keep(m, a)                m[k] ? a[k] : +0.0  (the bits of a, or all zeros)
//   mask_andnot(a, b)         m[k] = !a[k] && b[k]
//
// Integer lanes (`Vec<T>::Int`) hold int32 values in lanes of the score width:
//   load_int<I>(const int32_t*), to_float<V>(i) (exact for |x| < 2^24 in float32
//   lanes, always exact in float64 lanes).
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#define VARKEL_SIMD_SSE2 1
#include "kernels/simd/vec_sse2.hpp"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VARKEL_SIMD_NEON 1
#include "kernels/simd/vec_neon.hpp"
#else
#define VARKEL_SIMD_NONE 1
#endif

#if !defined(VARKEL_SIMD_NONE)
namespace varkel::simd {
inline namespace VARKEL_ISA_NS {

// The score vector of a scalar type.
template <typename T> struct VecOf;
template <> struct VecOf<double> { using type = F64x2; };
template <> struct VecOf<float> { using type = F32x4; };
template <typename T> using Vec = typename VecOf<T>::type;

template <typename V> inline V set1(typename V::scalar x);
template <> inline F64x2 set1<F64x2>(double x) { return set1_f64(x); }
template <> inline F32x4 set1<F32x4>(float x) { return set1_f32(x); }

template <typename I> inline I load_int(const int32_t* p);
template <> inline I64x2 load_int<I64x2>(const int32_t* p) { return load_i64_from_i32(p); }
template <> inline I32x4 load_int<I32x4>(const int32_t* p) { return loadu_i32(p); }

template <typename V> inline V to_float(typename V::Int i);
template <> inline F64x2 to_float<F64x2>(I64x2 i) { return cvt_f64(i); }
template <> inline F32x4 to_float<F32x4>(I32x4 i) { return cvt_f32(i); }

// IEEE sum and difference as operators, so that code written for numbers (the
// Viterbi cell) runs on vectors too.
inline F64x2 operator+(F64x2 a, F64x2 b) { return add(a, b); }
inline F64x2 operator-(F64x2 a, F64x2 b) { return sub(a, b); }
inline F32x4 operator+(F32x4 a, F32x4 b) { return add(a, b); }
inline F32x4 operator-(F32x4 a, F32x4 b) { return sub(a, b); }

// The Viterbi cell's value steps run on lanes; the cell code finds max_keep
// (above, in the backend) and zero_like, +0 in every lane, by argument-dependent
// lookup. Its direction steps run on plain numbers only.
inline F64x2 zero_like(F64x2) { return set1_f64(0.0); }
inline F32x4 zero_like(F32x4) { return set1_f32(0.0f); }

}  // namespace VARKEL_ISA_NS
}  // namespace varkel::simd
#endif
