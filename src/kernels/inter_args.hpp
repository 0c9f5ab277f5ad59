#pragma once
// Argument record of the lane-group Viterbi kernels (full fill, banded fill and
// score-only fill): W pairs at once, pair l in vector lane l. The driver builds it
// zero-initialised on its stack, fills the inputs and passes its address; the
// kernel writes the tables (or rolling rows) and the per-lane outputs.
#include <cstdint>

namespace varkel {

template <typename T>
struct InterGroupArgsT {
    const uint8_t* const* codes_a;  // W pointers: lane l's A codes; row i >= 1 consumes codes_a[l][i-1]
    const int32_t* lens_a;          // W A lengths m_l
    const uint8_t* const* codes_b;  // W pointers: lane l's B codes; column j >= 1 consumes codes_b[l][j-1]
    int32_t cols;                   // the largest B length among the lanes
    int32_t rows;                   // the largest A length among the lanes
    const T* matrix;                // N x N, row-major, row = letter of A (the caller's copy in T)
    int32_t alphabet_size;          // N
    T gap_open_a;                   // horizontal gaps (state Y)
    T gap_extend_a;
    T gap_open_b;  // vertical gaps (state X)
    T gap_extend_b;
    int32_t mode;    // 0 global, 1 local
    int32_t linear;  // 1 linear gaps (dp_m only), 0 affine
    // Full fills: (rows + 1) x (cols + 1) cells of W values, lane l of cell (i, j)
    // at element W * (i * (cols + 1) + j) + l. Score-only fills: rolling rows of
    // cols + 1 cells of W values.
    T* dp_m;
    T* dp_x;  // null for linear gaps
    T* dp_y;  // null for linear gaps
    T* scores;         // out, W values: local full fills and every score-only fill
    int32_t* end_rows;  // out, W values: local full fills
    int32_t* end_cols;  // out, W values: local full fills
    // Banded form (band_lo null: the unbanded fills). Entry i * W + l of
    // band_lo/band_hi is lane l's band in row i (empty when lo > hi); row_lo/row_hi
    // hold per row the columns computed for all lanes (row_lo >= 1).
    const int32_t* band_lo;
    const int32_t* band_hi;
    const int32_t* row_lo;
    const int32_t* row_hi;
    const int32_t* col0_last_row;  // W values: last row whose column-0 cell is in lane l's band
    const int32_t* row0_last_col;  // W values: last column whose row-0 cell is in lane l's band
    const int32_t* lens_b;         // W B lengths, or null when every lane's B has cols letters
};

}  // namespace varkel
