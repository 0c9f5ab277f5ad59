/*
 * Fills and queries the per-level tables of kernel entry points. Each level's module registers its
 * kernels in two calls: set_kernel_table_level writes the main entries and clears the score-only
 * ones, then set_kernel_table_score_only writes those four. kernel_level_filled reports whether a
 * level has any kernel at all, which the level-selection code uses to decide availability.
 */
#include "kernels/kernel_table.hpp"

namespace varkel {

// Zero-initialised, so every entry starts null and a level nobody registers runs the scalar code.
KernelTable kernel_tables[kNumKernelLevels] = {};

// The level is used as an index unchecked, so the caller must pass 0 .. kNumKernelLevels - 1.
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
                                    SoftPairFn soft_pair_linear, SoftPairFn soft_pair_affine) {
    KernelTable& t = kernel_tables[level];
    t.striped_fill_scores_f64 = striped_fill_scores_f64;
    t.striped_fill_scores_f32 = striped_fill_scores_f32;
    t.striped_fill_pointers_f64 = striped_fill_pointers_f64;
    t.striped_fill_pointers_f32 = striped_fill_pointers_f32;
    t.rowwise_row_global_f64 = rowwise_row_global_f64;
    t.rowwise_row_local_f64 = rowwise_row_local_f64;
    t.hb_half_sweep_f64 = hb_half_sweep_f64;
    t.hb_half_sweep_f32 = hb_half_sweep_f32;
    t.hb_half_sweep_pmax_f64 = hb_half_sweep_pmax_f64;
    t.hb_half_sweep_pmax_f32 = hb_half_sweep_pmax_f32;
    t.hb_base_pointers_f64 = hb_base_pointers_f64;
    t.hb_base_pointers_f32 = hb_base_pointers_f32;
    t.local_box_f64 = local_box_f64;
    t.local_box_f32 = local_box_f32;
    t.rowwise_strip_width = rowwise_strip_width;
    t.inter_fill_f64 = inter_fill_f64;
    t.inter_lanes_f64 = inter_lanes_f64;
    t.inter_fill_f32 = inter_fill_f32;
    t.inter_lanes_f32 = inter_lanes_f32;
    t.inter_soft = inter_soft;
    t.soft_pair_linear = soft_pair_linear;
    t.soft_pair_affine = soft_pair_affine;
    // Cleared here, so set_kernel_table_score_only must run after this call for the same level, or
    // its four entries are lost.
    t.striped_score_only_f64 = nullptr;
    t.striped_score_only_f32 = nullptr;
    t.inter_score_only_f64 = nullptr;
    t.inter_score_only_f32 = nullptr;
    return t;
}

// Writes only the four score-only entries and leaves every other field of the record as it was.
KernelTable& set_kernel_table_score_only(int32_t level, ScoreOnlyFn_f64 striped_score_only_f64,
                                         ScoreOnlyFn_f32 striped_score_only_f32, InterFn_f64 inter_score_only_f64,
                                         InterFn_f32 inter_score_only_f32) {
    KernelTable& t = kernel_tables[level];
    t.striped_score_only_f64 = striped_score_only_f64;
    t.striped_score_only_f32 = striped_score_only_f32;
    t.inter_score_only_f64 = inter_score_only_f64;
    t.inter_score_only_f32 = inter_score_only_f32;
    return t;
}

// Out-of-range levels report false instead of indexing. Only function entries are tested: a record
// whose only non-zero fields are rowwise_strip_width or the lane counts counts as empty.
bool kernel_level_filled(int32_t level) {
    if (level < 0 || level >= kNumKernelLevels) return false;
    const KernelTable& t = kernel_tables[level];
    return t.striped_fill_scores_f64 || t.striped_fill_scores_f32 || t.striped_fill_pointers_f64 ||
           t.striped_fill_pointers_f32 || t.rowwise_row_global_f64 || t.rowwise_row_local_f64 ||
           t.hb_half_sweep_f64 || t.hb_half_sweep_f32 || t.hb_half_sweep_pmax_f64 || t.hb_half_sweep_pmax_f32 ||
           t.hb_base_pointers_f64 || t.hb_base_pointers_f32 || t.local_box_f64 || t.local_box_f32 ||
           t.inter_fill_f64 || t.inter_fill_f32 || t.inter_soft || t.soft_pair_linear || t.soft_pair_affine ||
           t.striped_score_only_f64 || t.striped_score_only_f32 || t.inter_score_only_f64 ||
           t.inter_score_only_f32;
}

}  // namespace varkel
