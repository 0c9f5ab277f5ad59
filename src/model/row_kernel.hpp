#pragma once
// The signature of a row kernel: one DP row of a double affine fill over columns
// first..last: rows i of M, X, Y (written), rows i - 1 (read), the substitution
// row, the gap costs (open a, extend a, open b, extend b); returns the row's best
// value. The aligners' row-wise fills call one; the kernel tables hold them.
#include <cstdint>

namespace varkel {

using RowKernelFn = double (*)(double* m, double* x, double* y, const double* pm, const double* px,
                               const double* py, const double* subst_row, int32_t first, double gap_open_a,
                               double gap_extend_a, double gap_open_b, double gap_extend_b, int32_t last,
                               uint32_t strip_width);

}  // namespace varkel
