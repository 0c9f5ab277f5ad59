#pragma once
// Row kernels of the row-wise fills: one DP row over the columns first..last of
// plain row-major tables. Per strip of `width` columns, M and X (which read only
// the row above) are computed a vector at a time, then the horizontal chain Y
// runs serially along the strip, all through the Viterbi cell's steps, so the
// values are the scalar fill's bit for bit.
#include <cstdint>

#include "kernels/striped_core.hpp"
#include "recurrence/cell.hpp"

namespace varkel::kern {

// One row; Local clamps M at 0 and returns the row's largest cell value
// (max(M, X, Y) per column as the scalar fills take it, a later column winning
// only when strictly greater), Global returns -infinity.
template <class V, bool Local>
double row_kernel(double* m, double* x, double* y, const double* pm, const double* px, const double* py,
                  const double* subst, int32_t first, double oa, double ea, double ob, double eb, int32_t last,
                  uint32_t width) {
    static_assert(sizeof(typename V::scalar) == sizeof(double));
    constexpr int W = V::lanes;
    const VGaps<V> g(oa, ea, ob, eb);
    const dp::GapCosts<double> gs(oa, ea, ob, eb);
    const V zero = set1<V>(0.0);
    double best = ninf<double>();
    if (width == 0) width = 1;
    for (int64_t start = first; start <= last; start += width) {
        const int64_t end = start + static_cast<int64_t>(width) - 1 < last ? start + width - 1 : last;
        int64_t j = start;
        for (; j + W - 1 <= end; j += W) {
            V mv = add(loadu(subst + j), max3v(loadu(pm + j - 1), loadu(px + j - 1), loadu(py + j - 1)));
            if constexpr (Local) mv = max_keep(mv, zero);
            const V xv = dp::affine_x(dp::AffineCell<V>{loadu(pm + j), loadu(px + j), loadu(py + j)}, g);
            storeu(m + j, mv);
            storeu(x + j, xv);
        }
        for (; j <= end; ++j) {
            const double d = dp::max3(dp::AffineCell<double>{pm[j - 1], px[j - 1], py[j - 1]});
            m[j] = dp::clamp_local<Local ? kLocal : kGlobal>(subst[j] + d);
            x[j] = dp::affine_x(dp::AffineCell<double>{pm[j], px[j], py[j]}, gs);
        }
        // The horizontal chain, serially along the strip.
        for (j = start; j <= end; ++j) y[j] = dp::affine_y(dp::AffineCell<double>{m[j - 1], x[j - 1], y[j - 1]}, gs);
    }
    if constexpr (Local) {
        for (int64_t j = first; j <= last; ++j)
            best = dp::max_keep(best, dp::max3(dp::AffineCell<double>{m[j], x[j], y[j]}));
    }
    return best;
}

}  // namespace varkel::kern
