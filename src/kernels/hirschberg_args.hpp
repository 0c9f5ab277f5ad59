#pragma once
// Argument records of the Hirschberg kernels: the driver builds one on its stack,
// zeroed, fills the inputs and passes its address; the kernel writes results back.
#include <cstdint>

#include "model/workspace.hpp"

namespace varkel {

template <typename T>
struct HalfSweepArgsT {
    const uint8_t* codes_a;
    const uint8_t* codes_b;
    const T* matrix;
    int32_t alphabet_size;
    T gap_open_a, gap_extend_a, gap_open_b, gap_extend_b;
    int32_t first_row, row_step, first_col, col_step;
    int32_t row_count, col_count;
    int32_t start_flag;
    DpWorkspace<T>* ws;
    T* out_m;
    T* out_x;
    T* out_y;
};

template <typename T>
struct BaseFillArgsT {
    const uint8_t* codes_a;
    const uint8_t* codes_b;
    const T* matrix;
    int32_t alphabet_size;
    T gap_open_a, gap_extend_a, gap_open_b, gap_extend_b;
    int32_t first_row, row_step, first_col, col_step;
    int32_t row_count, col_count;
    int32_t start_flag;
    DpWorkspace<T>* ws;
    // results
    T exit_m, exit_x, exit_y;
    int32_t segment_length;
    int32_t segment_lanes;
};

template <typename T>
struct LocalBoxArgsT {
    const uint8_t* codes_a;
    const uint8_t* codes_b;
    const T* matrix;
    int32_t alphabet_size;
    T gap_open_a, gap_extend_a, gap_open_b, gap_extend_b;
    int32_t first_row, row_step, first_col, col_step;
    int32_t row_count, col_count;
    int32_t direction;   // 1 forward, 0 reverse
    int32_t prefix_max;  // 1 under the prefix-max carry
    DpWorkspace<T>* ws;
    // results
    T score;
    int32_t cell_i;
    int32_t cell_j;
};

}  // namespace varkel
