// Level 0 of the kernel table: the 128-bit kernels of this build (SSE2 on x86-64,
// NEON on 64-bit Arm), instantiated from the kernel families and registered while
// the module is loaded.
#include "kernels/simd/vec.hpp"

#if !defined(VARKEL_SIMD_NONE)

#include "kernels/inter_kernels.hpp"
#include "kernels/kernel_table.hpp"
#include "kernels/striped_fill.hpp"
#include "soft/soft_pair_args.hpp"

namespace varkel {
namespace {

using kern::F32x4;
using kern::F64x2;

void striped_fill_scores_f64(StripedFillArgsT<double>* a) { kern::striped_fill_scores<F64x2>(a); }
void striped_fill_scores_f32(StripedFillArgsT<float>* a) { kern::striped_fill_scores<F32x4>(a); }
void striped_fill_pointers_f64(StripedFillArgsT<double>* a) { kern::striped_fill_pointers<F64x2>(a); }
void striped_fill_pointers_f32(StripedFillArgsT<float>* a) { kern::striped_fill_pointers<F32x4>(a); }

struct RegisterLevel0 {
    RegisterLevel0() {
        set_kernel_table_level(0, striped_fill_scores_f64, striped_fill_scores_f32, striped_fill_pointers_f64,
                               striped_fill_pointers_f32, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, 256,
                               // Inter-pair lane kernels, one pair per lane.
                               inter_fill_f64, F64x2::lanes, inter_fill_f32, F32x4::lanes, soft_fb_inter,
                               // The per-pair soft passes are the scalar routines at every level.
                               soft_fb_scaled_linear, soft_fb_scaled_affine);
        set_kernel_table_score_only(0, nullptr, nullptr, inter_score_only_f64, inter_score_only_f32);
    }
};
const RegisterLevel0 register_level0;

}  // namespace
}  // namespace varkel

#endif
