#pragma once
// The buffers one worker keeps for lane groups: the lane arrays handed to the
// inter-pair kernels, their per-lane outputs, the banded groups' band rows and
// the soft lane pass's weights, outputs and scratch. Grown only, reused from
// group to group for the worker's life.
#include <cstdint>
#include <vector>

#include "model/aligned.hpp"

namespace varkel {

template <typename T>
struct LaneBuffers {
    std::vector<const uint8_t*> codes_a;
    std::vector<const uint8_t*> codes_b;
    std::vector<int32_t> lens_a;
    std::vector<int32_t> lens_b;
    std::vector<T> scores;
    std::vector<int32_t> end_rows;
    std::vector<int32_t> end_cols;
    AlignedVector<T> matrix;  // the group's substitution matrix in T
    // Banded groups: per row and lane, and per row.
    std::vector<int32_t> band_lo;
    std::vector<int32_t> band_hi;
    std::vector<int32_t> row_lo;
    std::vector<int32_t> row_hi;
    std::vector<int32_t> col0_last;
    std::vector<int32_t> row0_last;
    // The soft lane pass.
    std::vector<double> exp_matrix;
    std::vector<double> log_z;
    std::vector<double> grad;
    std::vector<double> gap_grad;
    std::vector<int32_t> usable;
    std::vector<int32_t> posterior;
    std::vector<int32_t> row_exps;
    AlignedVector<double> soft_scratch;
};

}  // namespace varkel

namespace varkel {

// One usable lane of the soft lane pass, as the member commit reads it.
struct SoftLaneResult {
    double log_z = 0.0;
    const double* grad_row = nullptr;
    const double* gap_grad = nullptr;
    const int32_t* posterior = nullptr;
    int32_t posterior_stride = 0;
};

}  // namespace varkel
