#pragma once
// Row kernels of the row-wise fills: one DP row over the columns first..last of
// plain row-major tables. Per strip of `width` columns, M and X (which read only
// the row above) are computed a vector at a time, then the horizontal chain Y
// runs serially along the strip. The values are the scalar fill's bit for bit.
#include <cstdint>

#include "kernels/striped_core.hpp"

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
    const V zero = set1<V>(0.0);
    double best = ninf<double>();
    if (width == 0) width = 1;
    for (int64_t start = first; start <= last; start += width) {
        const int64_t end = start + static_cast<int64_t>(width) - 1 < last ? start + width - 1 : last;
        int64_t j = start;
        for (; j + W - 1 <= end; j += W) {
            V mv = add(loadu(subst + j), max3v(loadu(pm + j - 1), loadu(px + j - 1), loadu(py + j - 1)));
            if constexpr (Local) mv = max_keep(mv, zero);
            const V xv = max3v(sub(sub(loadu(pm + j), g.ob), g.eb), sub(loadu(px + j), g.eb),
                               sub(sub(loadu(py + j), g.ob), g.eb));
            storeu(m + j, mv);
            storeu(x + j, xv);
        }
        for (; j <= end; ++j) {
            double d = pm[j - 1];
            if (px[j - 1] > d) d = px[j - 1];
            if (py[j - 1] > d) d = py[j - 1];
            double mv = subst[j] + d;
            if constexpr (Local) {
                if (0.0 > mv) mv = 0.0;
            }
            double xv = (pm[j] - ob) - eb;
            const double xx = px[j] - eb;
            if (xx > xv) xv = xx;
            const double xy = (py[j] - ob) - eb;
            if (xy > xv) xv = xy;
            m[j] = mv;
            x[j] = xv;
        }
        for (j = start; j <= end; ++j) {
            const double mx = x[j - 1] > m[j - 1] ? x[j - 1] : m[j - 1];
            const double c = (mx - oa) - ea;
            const double chain = y[j - 1] - ea;
            y[j] = chain > c ? chain : c;
        }
    }
    if constexpr (Local) {
        for (int64_t j = first; j <= last; ++j) {
            double v = m[j];
            if (x[j] > v) v = x[j];
            if (y[j] > v) v = y[j];
            if (v > best) best = v;
        }
    }
    return best;
}

}  // namespace varkel::kern
