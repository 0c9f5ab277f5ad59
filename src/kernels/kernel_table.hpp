#pragma once
// Per-processor-level tables of vector kernel entry points. Filled once while the
// module is loaded, read-only afterwards. A null entry means "run the scalar code".
#include <cstdint>

namespace varkel {

template <typename T> struct StripedFillArgsT;
template <typename T> struct ScoreOnlyArgsT;
template <typename T> struct HalfSweepArgsT;
template <typename T> struct BaseFillArgsT;
template <typename T> struct LocalBoxArgsT;
template <typename T> struct InterGroupArgsT;
struct SoftInterArgs;
struct SoftPairArgs;

using StripedFillFn_f64 = void (*)(StripedFillArgsT<double>*);
using StripedFillFn_f32 = void (*)(StripedFillArgsT<float>*);
using RowKernelFn = double (*)(double* m, double* x, double* y, const double* pm, const double* px,
                               const double* py, const double* subst_row, int32_t first, double gap_open_a,
                               double gap_extend_a, double gap_open_b, double gap_extend_b, int32_t last,
                               uint32_t strip_width);
using HalfSweepFn_f64 = void (*)(HalfSweepArgsT<double>*);
using HalfSweepFn_f32 = void (*)(HalfSweepArgsT<float>*);
using BaseFillFn_f64 = void (*)(BaseFillArgsT<double>*);
using BaseFillFn_f32 = void (*)(BaseFillArgsT<float>*);
using LocalBoxFn_f64 = void (*)(LocalBoxArgsT<double>*);
using LocalBoxFn_f32 = void (*)(LocalBoxArgsT<float>*);
using InterFn_f64 = void (*)(InterGroupArgsT<double>*);
using InterFn_f32 = void (*)(InterGroupArgsT<float>*);
using SoftInterFn = void (*)(SoftInterArgs*);
using SoftPairFn = void (*)(SoftPairArgs*);
using ScoreOnlyFn_f64 = void (*)(ScoreOnlyArgsT<double>*);
using ScoreOnlyFn_f32 = void (*)(ScoreOnlyArgsT<float>*);

struct KernelTable {
    StripedFillFn_f64 striped_fill_scores_f64;
    StripedFillFn_f32 striped_fill_scores_f32;
    StripedFillFn_f64 striped_fill_pointers_f64;
    StripedFillFn_f32 striped_fill_pointers_f32;
    RowKernelFn rowwise_row_global_f64;
    RowKernelFn rowwise_row_local_f64;
    HalfSweepFn_f64 hb_half_sweep_f64;
    HalfSweepFn_f32 hb_half_sweep_f32;
    HalfSweepFn_f64 hb_half_sweep_pmax_f64;
    HalfSweepFn_f32 hb_half_sweep_pmax_f32;
    BaseFillFn_f64 hb_base_pointers_f64;
    BaseFillFn_f32 hb_base_pointers_f32;
    LocalBoxFn_f64 local_box_f64;
    LocalBoxFn_f32 local_box_f32;
    uint32_t rowwise_strip_width;
    InterFn_f64 inter_fill_f64;
    int32_t inter_lanes_f64;
    InterFn_f32 inter_fill_f32;
    int32_t inter_lanes_f32;
    SoftInterFn inter_soft;
    SoftPairFn soft_pair_linear;
    SoftPairFn soft_pair_affine;
    ScoreOnlyFn_f64 striped_score_only_f64;
    ScoreOnlyFn_f32 striped_score_only_f32;
    InterFn_f64 inter_score_only_f64;
    InterFn_f32 inter_score_only_f32;
};

constexpr int kNumKernelLevels = 4;
extern KernelTable kernel_tables[kNumKernelLevels];

// Fields 1 to 22 of a level's record; clears the four score-only entries.
KernelTable& set_kernel_table_level(int32_t level, StripedFillFn_f64 striped_fill_scores_f64,
                                    StripedFillFn_f32 striped_fill_scores_f32,
                                    StripedFillFn_f64 striped_fill_pointers_f64,
                                    StripedFillFn_f32 striped_fill_pointers_f32,
                                    RowKernelFn rowwise_row_global_f64, RowKernelFn rowwise_row_local_f64,
                                    HalfSweepFn_f64 hb_half_sweep_f64, HalfSweepFn_f32 hb_half_sweep_f32,
                                    HalfSweepFn_f64 hb_half_sweep_pmax_f64, HalfSweepFn_f32 hb_half_sweep_pmax_f32,
                                    BaseFillFn_f64 hb_base_pointers_f64, BaseFillFn_f32 hb_base_pointers_f32,
                                    LocalBoxFn_f64 local_box_f64, LocalBoxFn_f32 local_box_f32,
                                    uint32_t rowwise_strip_width, InterFn_f64 inter_fill_f64, int32_t inter_lanes_f64,
                                    InterFn_f32 inter_fill_f32, int32_t inter_lanes_f32, SoftInterFn inter_soft,
                                    SoftPairFn soft_pair_linear, SoftPairFn soft_pair_affine);

// Fields 23 to 26 of a level's record.
KernelTable& set_kernel_table_score_only(int32_t level, ScoreOnlyFn_f64 striped_score_only_f64,
                                         ScoreOnlyFn_f32 striped_score_only_f32, InterFn_f64 inter_score_only_f64,
                                         InterFn_f32 inter_score_only_f32);

// Whether any kernel entry of the level's record is set.
bool kernel_level_filled(int32_t level);

// The record of a resolved level, or null for a negative (scalar) level.
inline const KernelTable* kernel_table_for(int32_t resolved_level) {
    if (resolved_level < 0 || resolved_level >= kNumKernelLevels) return nullptr;
    return &kernel_tables[resolved_level];
}

}  // namespace varkel
