#pragma once
// Argument record of the lane-group soft forward-backward: the scaled
// probability-space pass of two pairs at once, one per lane of a vector of two
// doubles, in float and double engines alike.
#include <cstddef>
#include <cstdint>

namespace varkel {

// The lane count of the soft lane pass.
constexpr int32_t kSoftInterLanes = 2;

struct SoftInterArgs {
    const uint8_t* const* codes_a;  // per lane: A codes
    const int32_t* lens_a;          // per lane: A length m_l, 1 <= m_l <= rows
    const uint8_t* const* codes_b;  // per lane: B codes
    int32_t cols;                   // the greatest B length of the lane group
    int32_t rows;                   // the greatest A length among this call's lanes
    const int32_t* lens_b;          // per lane: B length n_l, or null when all are cols
    const double* exp_matrix;       // N x N weights exp(S[x][y] / T), row = A letter
    int32_t alphabet_size;          // N
    double w_open_a;                // exp(-(gap_open_a + gap_extend_a) / T)
    double w_extend_a;              // exp(-gap_extend_a / T)
    double w_open_b;                // exp(-(gap_open_b + gap_extend_b) / T)
    double w_extend_b;              // exp(-gap_extend_b / T)
    int32_t mode;                   // 0 global, 1 local
    int32_t linear;                 // 1 linear gaps, 0 affine
    double* scratch;                // soft_inter_scratch_doubles(rows, cols) doubles, 64-byte aligned
    int32_t* row_exps;              // lanes x (rows + 1)
    double* log_z;                  // out, per lane
    double* grad_matrix;            // out, lanes x N x N (cleared by the kernel)
    double* grad_gaps;              // out, lanes x 4: open_a, extend_a, open_b, extend_b
    int32_t* lane_ok;               // out, per lane: 1 when the lane's outputs are valid
    int32_t* posterior;             // out or null: entry r * lanes + l for r = 0..m_l
};

// Whether a lane group of group_lanes lanes can be passed to a soft kernel of
// soft_lanes lanes in whole chunks: only the two-lane kernel, and only when its
// lane count divides the group's (otherwise the shared soft pass does not run).
inline bool soft_lane_pass_fits(int32_t soft_lanes, int32_t group_lanes) {
    return soft_lanes == kSoftInterLanes && group_lanes > 0 && group_lanes % soft_lanes == 0;
}

// The work area of one call, in doubles and in 32-bit integers.
inline size_t soft_inter_scratch_doubles(int32_t rows, int32_t cols) {
    const size_t d = static_cast<size_t>(rows) + 1;
    const size_t c = static_cast<size_t>(cols);
    return static_cast<size_t>(kSoftInterLanes) * (d * (4 * c + 7) + 18 * (c + 2));
}
inline size_t soft_inter_row_exps(int32_t rows) {
    return static_cast<size_t>(kSoftInterLanes) * (static_cast<size_t>(rows) + 1);
}

}  // namespace varkel
