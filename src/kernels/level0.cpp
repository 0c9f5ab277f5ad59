// Level 0 of the kernel table: the 128-bit kernels of this build (SSE2 on x86-64,
// NEON on 64-bit Arm), instantiated from the kernel families and registered while
// the module is loaded.
#include "kernels/simd/vec.hpp"

#if !defined(VARKEL_SIMD_NONE)

#include "kernels/hirschberg_kernels.hpp"
#include "kernels/inter_kernels.hpp"
#include "kernels/kernel_table.hpp"
#include "kernels/row_kernels.hpp"
#include "kernels/score_only.hpp"
#include "kernels/striped_fill.hpp"
#include "kernels/soft_pair_args.hpp"

namespace varkel {
namespace {

using kern::F32x4;
using kern::F64x2;

// Each wrapper binds a kernel template to this level's vector types, F64x2 for double and F32x4
// for float, so that it becomes a plain function of the KernelFn pointer type the table stores.
void striped_fill_scores_f64(StripedFillArgsT<double>* a) { kern::striped_fill_scores<F64x2>(a); }
void striped_fill_scores_f32(StripedFillArgsT<float>* a) { kern::striped_fill_scores<F32x4>(a); }
void striped_fill_pointers_f64(StripedFillArgsT<double>* a) { kern::striped_fill_pointers<F64x2>(a); }
void striped_fill_pointers_f32(StripedFillArgsT<float>* a) { kern::striped_fill_pointers<F32x4>(a); }
// The Local flag false gives the global row, which returns negative infinity instead of a row
// maximum.
double rowwise_row_global_f64(double* m, double* x, double* y, const double* pm, const double* px, const double* py,
                              const double* subst, int32_t first, double oa, double ea, double ob, double eb,
                              int32_t last, uint32_t width) {
    return kern::row_kernel<F64x2, false>(m, x, y, pm, px, py, subst, first, oa, ea, ob, eb, last, width);
}
// The Local flag true clamps M at 0 and returns the row's largest cell value.
double rowwise_row_local_f64(double* m, double* x, double* y, const double* pm, const double* px, const double* py,
                             const double* subst, int32_t first, double oa, double ea, double ob, double eb,
                             int32_t last, uint32_t width) {
    return kern::row_kernel<F64x2, true>(m, x, y, pm, px, py, subst, first, oa, ea, ob, eb, last, width);
}
// The second template argument selects the plain half sweep (false) or the pmax variant (true),
// filling the two pairs of table slots.
void hb_half_sweep_f64(HalfSweepArgsT<double>* a) { kern::half_sweep<F64x2, false>(a); }
void hb_half_sweep_f32(HalfSweepArgsT<float>* a) { kern::half_sweep<F32x4, false>(a); }
void hb_half_sweep_pmax_f64(HalfSweepArgsT<double>* a) { kern::half_sweep<F64x2, true>(a); }
void hb_half_sweep_pmax_f32(HalfSweepArgsT<float>* a) { kern::half_sweep<F32x4, true>(a); }
void hb_base_pointers_f64(BaseFillArgsT<double>* a) { kern::base_pointers<F64x2>(a); }
void hb_base_pointers_f32(BaseFillArgsT<float>* a) { kern::base_pointers<F32x4>(a); }
void local_box_f64(LocalBoxArgsT<double>* a) { kern::local_box<F64x2>(a); }
void local_box_f32(LocalBoxArgsT<float>* a) { kern::local_box<F32x4>(a); }
void striped_score_only_f64(ScoreOnlyArgsT<double>* a) { kern::striped_score_only<F64x2>(a); }
void striped_score_only_f32(ScoreOnlyArgsT<float>* a) { kern::striped_score_only<F32x4>(a); }

// The constructor of a static object does the registration, so level 0 is filled while the module
// loads. With VARKEL_SIMD_NONE defined, none of this is compiled, level 0 stays empty and
// kernel_level_filled(0) is false.
struct RegisterLevel0 {
    RegisterLevel0() {
        // 256 is the rowwise_strip_width; the lane counts are taken from the vector types, so they
        // always match the kernels registered beside them.
        set_kernel_table_level(0, striped_fill_scores_f64, striped_fill_scores_f32, striped_fill_pointers_f64,
                               striped_fill_pointers_f32, rowwise_row_global_f64, rowwise_row_local_f64,
                               hb_half_sweep_f64, hb_half_sweep_f32, hb_half_sweep_pmax_f64, hb_half_sweep_pmax_f32,
                               hb_base_pointers_f64, hb_base_pointers_f32, local_box_f64, local_box_f32, 256,
                               // Inter-pair lane kernels, one pair per lane.
                               inter_fill_f64, F64x2::lanes, inter_fill_f32, F32x4::lanes, soft_fb_inter,
                               // The per-pair soft passes are the scalar routines at every level.
                               soft_fb_scaled_linear, soft_fb_scaled_affine);
        // Must follow set_kernel_table_level, which clears these four entries.
        set_kernel_table_score_only(0, striped_score_only_f64, striped_score_only_f32, inter_score_only_f64,
                                    inter_score_only_f32);
    }
};
const RegisterLevel0 register_level0;

}  // namespace
}  // namespace varkel

#endif
