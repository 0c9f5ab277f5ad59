#pragma once
// The argument record of the per-pair scaled soft forward-backward routines, and
// the scalar routines themselves (the level-0 kernel table holds the same ones).
#include <cstddef>
#include <cstdint>

#include "kernels/simd/isa_ns.hpp"

namespace varkel {

struct SoftPairArgs {
    int32_t len_a;           // m: rows 0..m
    int32_t len_b;           // n: columns 0..n
    int32_t alphabet_size;   // N
    const uint8_t* codes_a;  // row i consumes codes_a[i-1]
    const uint8_t* codes_b;  // column j consumes codes_b[j-1]
    const double* profile;   // N rows of n + 2: [0, exp(S[x][b_1]/T), ..., exp(S[x][b_n]/T), 0]
    double w_open_a;         // affine: exp(-(gap_open_a + gap_extend_a)/T); linear: 0
    double w_extend_a;       // exp(-gap_extend_a/T)
    double w_open_b;         // affine: exp(-(gap_open_b + gap_extend_b)/T); linear: 0
    double w_extend_b;       // exp(-gap_extend_b/T)
    int32_t local;           // 0 global, 1 local
    int32_t full;            // 1 full table, 0 band
    int32_t col0_last_row;   // last row whose band holds column 0
    int32_t row0_last_col;   // last column of row 0's band
    const int32_t* lo1;      // per row: first computed column (>= 1)
    const int32_t* hi1;      // per row: last computed column
    const int32_t* lo0;      // per row: first live column (column 0 when the band reaches it)
    const int32_t* hi0;      // per row: last live column (= hi1)
    const int32_t* pad_lo;   // per row: padded range, cleared and rescaled
    const int32_t* pad_hi;
    int64_t stride;          // n + 1
    double* z_m;             // forward table (linear: the only one; affine: state M)
    double* z_x;             // affine forward table of state X
    double* z_y;             // affine forward table of state Y
    double* row_bufs[6];     // six rows of n + 2 doubles
    int32_t* row_exp;        // m + 1 forward row exponents
    double* row_sum;         // m + 1 local row sums
    double* row_max;         // m + 1 forward row maxima
    double* grad_matrix;     // N x N expected match counts (added into)
    double* letter_scratch;  // N per-letter sums
    double log_z;            // out: log Z(params / T)
    double grad_open_a;      // out: minus the expected horizontal openings (linear: 0)
    double grad_extend_a;    // out: minus the expected horizontal steps
    double grad_open_b;      // out: minus the expected vertical openings (linear: 0)
    double grad_extend_b;    // out: minus the expected vertical steps
    int32_t ok;              // out: 1 when every output is valid
    int32_t* posterior;      // out: m + 1 posterior columns, or null
};

// Scaled probability-space forward-backward with power-of-two row rescaling and
// the expected counts fused into the backward pass. They report a pair whose
// range does not fit through `ok` = 0, never by an exception.
void soft_fb_scaled_linear(SoftPairArgs* args);
void soft_fb_scaled_affine(SoftPairArgs* args);

// The row bounds, shared by the plain code and the kernel copies.
struct SoftRowBounds {
    int32_t *lo1, *hi1, *lo0, *hi0, *pad_lo, *pad_hi;
};

// The helpers below are inline code: each instruction-set copy has its own.
inline namespace VARKEL_ISA_NS {

// The record's six per-row bound arrays laid out one after another in `bounds`
// (6 * rows entries, in record order); the writable views for the caller to fill.
inline SoftRowBounds set_row_bounds(SoftPairArgs& p, int32_t* bounds, size_t rows) {
    const SoftRowBounds r{bounds,            bounds + rows,     bounds + 2 * rows,
                          bounds + 3 * rows, bounds + 4 * rows, bounds + 5 * rows};
    p.lo1 = r.lo1;
    p.hi1 = r.hi1;
    p.lo0 = r.lo0;
    p.hi0 = r.hi0;
    p.pad_lo = r.pad_lo;
    p.pad_hi = r.pad_hi;
    return r;
}

// Columns 1..n of the weight profile (rows of n + 2, the end columns left as
// they are): row x takes exp_matrix[x][b_j] at column j.
inline void fill_weight_profile(double* prof, const double* exp_matrix, int32_t N, const uint8_t* codes_b,
                                int32_t n) {
    const size_t row_len = static_cast<size_t>(n) + 2;
    for (int32_t x = 0; x < N; ++x) {
        double* prow = prof + static_cast<size_t>(x) * row_len;
        const double* erow = exp_matrix + static_cast<size_t>(x) * static_cast<size_t>(N);
        for (int32_t j = 1; j <= n; ++j) prow[j] = erow[codes_b[j - 1]];
    }
}

}  // namespace VARKEL_ISA_NS
}  // namespace varkel
