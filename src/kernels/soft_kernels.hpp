#pragma once
// The soft kernels of level 0 and the copy of them that the processor runs.
//
// The soft kernel sources (CMakeLists.txt: VARKEL_SOFT_KERNEL_SOURCES) define their
// entries in varkel::VARKEL_ISA_NS. On x86-64 they are built twice: plain (SSE2,
// fused multiply-adds through the exact library routine), for every processor,
// and with the FMA instruction (which brings AVX), in namespace isa_fma. The
// kernel table takes the FMA copy when the processor has both, once while it is
// filled. Both copies give the same bits. On 64-bit Arm there is one copy.
#include "kernels/kernel_table.hpp"
#include "kernels/simd/isa_ns.hpp"

#if defined(__x86_64__) || defined(_M_X64)
#define VARKEL_SOFT_FMA_COPY 1
#endif

namespace varkel {

struct SoftPairArgs;
struct SoftInterArgs;

// Each copy's entries. The namespaces are inline wherever they are opened; name
// an entry with its copy's namespace, since both copies declare the same names.
inline namespace isa_base {
void soft_pair_linear(SoftPairArgs* args);
void soft_pair_affine(SoftPairArgs* args);
// Two pairs at once, one per lane, linear or affine gaps.
void soft_fb_inter(SoftInterArgs* args);
}  // namespace isa_base
#if defined(VARKEL_SOFT_FMA_COPY)
inline namespace isa_fma {
void soft_pair_linear(SoftPairArgs* args);
void soft_pair_affine(SoftPairArgs* args);
void soft_fb_inter(SoftInterArgs* args);
}  // namespace isa_fma
#endif

// Whether this processor runs the FMA copy: it needs the FMA instruction, and AVX,
// which that copy uses throughout.
inline bool soft_fma_copy_usable() {
#if defined(VARKEL_SOFT_FMA_COPY)
    __builtin_cpu_init();  // may run before the library's own initialisers
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

}  // namespace varkel

// The address of soft kernel `name` in the copy chosen by `use_fma`.
#if defined(VARKEL_SOFT_FMA_COPY)
#define VARKEL_SOFT_KERNEL(name, use_fma) ((use_fma) ? &::varkel::isa_fma::name : &::varkel::isa_base::name)
#else
#define VARKEL_SOFT_KERNEL(name, use_fma) ((void)(use_fma), &::varkel::isa_base::name)
#endif
