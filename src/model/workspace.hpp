#pragma once
// The reusable DP buffers of one worker: every fill, traceback, Hirschberg step
// and soft pass takes one by reference and grows what it needs.
#include <cstdint>
#include <vector>

#include "model/aligned.hpp"

namespace varkel {

template <typename T>
struct DpWorkspace {
    AlignedVector<T> v;   // linear score table
    AlignedVector<T> vm;  // affine score tables
    AlignedVector<T> vx;
    AlignedVector<T> vy;
    AlignedVector<double> lin_fwd;  // linear soft tables
    AlignedVector<double> lin_bwd;
    AlignedVector<double> fm;  // affine soft forward tables
    AlignedVector<double> fx;
    AlignedVector<double> fy;
    AlignedVector<double> bm;  // affine soft backward tables
    AlignedVector<double> bx;
    AlignedVector<double> by;
    AlignedVector<double> rowwise_profile;
    AlignedVector<double> band_subst_row;
    AlignedVector<T> stripe_aux;
    AlignedVector<T> kernel_profile;
    AlignedVector<T> score_only_aux;
    AlignedVector<uint8_t> ptr_m;  // pointer planes (linear fills use ptr_m alone)
    AlignedVector<uint8_t> ptr_x;
    AlignedVector<uint8_t> ptr_y;
    AlignedVector<T> roll_m;  // rolling rows: current
    AlignedVector<T> roll_x;
    AlignedVector<T> roll_y;
    AlignedVector<T> roll_pm;  // rolling rows: previous
    AlignedVector<T> roll_px;
    AlignedVector<T> roll_py;
    AlignedVector<T> hb_prev;
    AlignedVector<T> hb_cur;
    AlignedVector<T> hb_sweep_y;
    AlignedVector<T> hb_sweep_m2;
    AlignedVector<T> hb_sweep_x2;
    AlignedVector<T> hb_sweep_y2;
    AlignedVector<T> hb_bwd;
    AlignedVector<T> hb_bwd_x;
    AlignedVector<T> hb_bwd_y;
    AlignedVector<T> hb_fwd;
    AlignedVector<T> hb_fwd_x;
    AlignedVector<T> hb_fwd_y;
    AlignedVector<uint8_t> hb_leaf;
    AlignedVector<T> hb_kernel_a;
    AlignedVector<T> hb_kernel_b;
    AlignedVector<T> pmax_ramp;
    AlignedVector<double> soft_row0;
    AlignedVector<double> soft_row1;
    AlignedVector<double> soft_row2;
    AlignedVector<double> soft_row3;
    AlignedVector<double> soft_row4;
    AlignedVector<double> soft_row5;
    AlignedVector<double> soft_profile;
    std::vector<int32_t> soft_exps;
};

}  // namespace varkel
