#pragma once
// The buffers one worker keeps for lane groups: the lane arrays handed to the
// inter-pair kernels, their per-lane outputs, the banded groups' band rows and
// the soft lane pass's weights, outputs and scratch. Grown only, reused from
// group to group for the worker's life.
#include <algorithm>
#include <cstddef>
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

    // Points W lanes at `count` members (spare lanes repeat the last one) and
    // clears the lane outputs. member(x, lane) fills lane `lane` with member x's
    // codes and lengths. Returns whether some lane's B length differs from lane
    // 0's; max_a and max_b receive the longest lengths.
    template <class Member>
    bool point_lanes(int32_t W, uint64_t count, Member&& member, int32_t& max_a, int32_t& max_b) {
        const size_t w = static_cast<size_t>(W);
        codes_a.resize(w);
        codes_b.resize(w);
        lens_a.resize(w);
        lens_b.resize(w);
        scores.assign(w, T(0));
        end_rows.assign(w, 0);
        end_cols.assign(w, 0);
        max_a = 0;
        max_b = 0;
        bool ragged = false;
        for (size_t l = 0; l < w; ++l) {
            member(l < count ? l : static_cast<size_t>(count - 1), l);
            max_a = std::max(max_a, lens_a[l]);
            max_b = std::max(max_b, lens_b[l]);
            if (lens_b[l] != lens_b[0]) ragged = true;
        }
        return ragged;
    }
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
