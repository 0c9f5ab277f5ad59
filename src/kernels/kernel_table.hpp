#pragma once
// Per-processor-level tables of vector kernel entry points. Filled once while the
// module is loaded, read-only afterwards. A null entry means "run the scalar code".
#include <cstdint>
#include <type_traits>

#include "model/row_kernel.hpp"

namespace varkel {

template <typename T> struct StripedFillArgsT;
template <typename T> struct ScoreOnlyArgsT;
template <typename T> struct HalfSweepArgsT;
template <typename T> struct BaseFillArgsT;
template <typename T> struct LocalBoxArgsT;
template <typename T> struct InterGroupArgsT;
struct SoftInterArgs;
struct SoftPairArgs;

// A kernel entry: a function that takes its argument record by pointer.
template <typename Args>
using KernelFn = void (*)(Args*);

using StripedFillFn_f64 = KernelFn<StripedFillArgsT<double>>;
using StripedFillFn_f32 = KernelFn<StripedFillArgsT<float>>;
using HalfSweepFn_f64 = KernelFn<HalfSweepArgsT<double>>;
using HalfSweepFn_f32 = KernelFn<HalfSweepArgsT<float>>;
using BaseFillFn_f64 = KernelFn<BaseFillArgsT<double>>;
using BaseFillFn_f32 = KernelFn<BaseFillArgsT<float>>;
using LocalBoxFn_f64 = KernelFn<LocalBoxArgsT<double>>;
using LocalBoxFn_f32 = KernelFn<LocalBoxArgsT<float>>;
using InterFn_f64 = KernelFn<InterGroupArgsT<double>>;
using InterFn_f32 = KernelFn<InterGroupArgsT<float>>;
using SoftInterFn = KernelFn<SoftInterArgs>;
using SoftPairFn = KernelFn<SoftPairArgs>;
using ScoreOnlyFn_f64 = KernelFn<ScoreOnlyArgsT<double>>;
using ScoreOnlyFn_f32 = KernelFn<ScoreOnlyArgsT<float>>;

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

// The entries of one scalar type T (float or double) of a level's record under
// one set of names: kernels_of<float>(kt).inter_fill() is kt.inter_fill_f32.
// The soft kernels and the row kernels exist for double only and are read from
// the record itself.
template <typename T>
struct KernelsOf {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "kernels exist for float and double");
    using StripedFill = KernelFn<StripedFillArgsT<T>>;
    using ScoreOnly = KernelFn<ScoreOnlyArgsT<T>>;
    using HalfSweep = KernelFn<HalfSweepArgsT<T>>;
    using BaseFill = KernelFn<BaseFillArgsT<T>>;
    using LocalBox = KernelFn<LocalBoxArgsT<T>>;
    using Inter = KernelFn<InterGroupArgsT<T>>;

    const KernelTable& table;

    StripedFill striped_fill_scores() const {
        return pick(table.striped_fill_scores_f32, table.striped_fill_scores_f64);
    }
    StripedFill striped_fill_pointers() const {
        return pick(table.striped_fill_pointers_f32, table.striped_fill_pointers_f64);
    }
    ScoreOnly striped_score_only() const { return pick(table.striped_score_only_f32, table.striped_score_only_f64); }
    HalfSweep hb_half_sweep(bool pmax) const {
        return pmax ? pick(table.hb_half_sweep_pmax_f32, table.hb_half_sweep_pmax_f64)
                    : pick(table.hb_half_sweep_f32, table.hb_half_sweep_f64);
    }
    BaseFill hb_base_pointers() const { return pick(table.hb_base_pointers_f32, table.hb_base_pointers_f64); }
    LocalBox local_box() const { return pick(table.local_box_f32, table.local_box_f64); }
    Inter inter_fill() const { return pick(table.inter_fill_f32, table.inter_fill_f64); }
    Inter inter_score_only() const { return pick(table.inter_score_only_f32, table.inter_score_only_f64); }
    // The lane count of the inter-pair fill, 0 when the level has no such fill.
    int32_t inter_fill_lanes() const { return inter_fill() ? pick(table.inter_lanes_f32, table.inter_lanes_f64) : 0; }

private:
    template <typename F32, typename F64>
    static auto pick(F32 f32, F64 f64) {
        if constexpr (std::is_same_v<T, float>)
            return f32;
        else
            return f64;
    }
};

template <typename T>
KernelsOf<T> kernels_of(const KernelTable& table) {
    return KernelsOf<T>{table};
}

// The row kernel of a level for global or local mode, or null when the level
// lacks either (the row-wise fills call both, so a level offers them only with both).
inline RowKernelFn row_kernel_of(const KernelTable* kt, bool global) {
    if (kt == nullptr || kt->rowwise_row_local_f64 == nullptr || kt->rowwise_row_global_f64 == nullptr)
        return nullptr;
    return global ? kt->rowwise_row_global_f64 : kt->rowwise_row_local_f64;
}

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
