// The shared soft pass of a lane group: the scaled forward-backward of each of the
// call's two pairs over the caller's work area, one lane after the other, with the
// per-pair scaled routines (the same power-of-two rescaling, range and loss checks,
// counts and posterior, local steps no path takes left out). Each lane's outputs
// are its pair's own, whatever the other lane holds.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/inter_kernels.hpp"
#include "kernels/soft_pair_args.hpp"

namespace varkel {

namespace {

struct SoftInterScratch {
    std::vector<double> profile;  // N rows of n + 2 weights
    std::vector<double> letters;  // N per-letter sums
    std::vector<int32_t> bounds;  // six per-row column bounds
    std::vector<int32_t> posterior;
};

SoftInterScratch& soft_inter_scratch() {
    thread_local SoftInterScratch s;
    return s;
}

void soft_lane(const SoftInterArgs& a, int lane, SoftInterScratch& ts) {
    constexpr int W = kSoftInterLanes;
    const int32_t m = a.lens_a[lane];
    const int32_t n = a.lens_b != nullptr ? a.lens_b[lane] : a.cols;
    const int32_t N = a.alphabet_size;
    const bool linear = a.linear != 0;
    if (m < 1 || n < 1 || m > a.rows || n > a.cols) {
        // Not a lane this pass serves: its pair takes its own soft path.
        a.lane_ok[lane] = 0;
        return;
    }
    const size_t d = static_cast<size_t>(m) + 1;
    const size_t row_len = static_cast<size_t>(n) + 2;
    const size_t cells = d * (static_cast<size_t>(n) + 1);
    const size_t nn = static_cast<size_t>(N) * static_cast<size_t>(N);

    // The work area: the forward tables, six rows, the row sums and maxima.
    double* w = a.scratch;
    SoftPairArgs p{};
    p.z_m = w;
    w += cells;
    if (!linear) {
        p.z_x = w;
        w += cells;
        p.z_y = w;
        w += cells;
    }
    for (int k = 0; k < 6; ++k) {
        p.row_bufs[k] = w;
        w += row_len;
    }
    p.row_sum = w;
    w += d;
    p.row_max = w;

    ts.profile.assign(static_cast<size_t>(N) * row_len, 0.0);
    const uint8_t* b = a.codes_b[lane];
    fill_weight_profile(ts.profile.data(), a.exp_matrix, N, b, n);
    ts.letters.assign(static_cast<size_t>(N), 0.0);
    ts.bounds.resize(6 * d);
    const SoftRowBounds rb = set_row_bounds(p, ts.bounds.data(), d);
    for (size_t i = 0; i < d; ++i) {
        rb.lo1[i] = 1;
        rb.hi1[i] = rb.hi0[i] = n;
        rb.lo0[i] = 0;
        rb.pad_lo[i] = 0;
        rb.pad_hi[i] = n;
    }

    double* grad = a.grad_matrix + static_cast<size_t>(lane) * nn;
    std::fill(grad, grad + nn, 0.0);
    p.len_a = m;
    p.len_b = n;
    p.alphabet_size = N;
    p.codes_a = a.codes_a[lane];
    p.codes_b = b;
    p.profile = ts.profile.data();
    p.w_open_a = linear ? 0.0 : a.w_open_a;
    p.w_extend_a = a.w_extend_a;
    p.w_open_b = linear ? 0.0 : a.w_open_b;
    p.w_extend_b = a.w_extend_b;
    p.local = a.mode == 1 ? 1 : 0;
    p.full = 1;
    p.col0_last_row = m;
    p.row0_last_col = n;
    p.stride = static_cast<int64_t>(n) + 1;
    p.row_exp = a.row_exps + static_cast<size_t>(lane) * (static_cast<size_t>(a.rows) + 1);
    p.grad_matrix = grad;
    p.letter_scratch = ts.letters.data();
    if (a.posterior != nullptr) {
        ts.posterior.assign(d, 0);
        p.posterior = ts.posterior.data();
    }

    if (linear)
        soft_fb_scaled_linear(&p);
    else
        soft_fb_scaled_affine(&p);

    a.log_z[lane] = p.log_z;
    double* gaps = a.grad_gaps + 4 * static_cast<size_t>(lane);
    gaps[0] = p.grad_open_a;
    gaps[1] = p.grad_extend_a;
    gaps[2] = p.grad_open_b;
    gaps[3] = p.grad_extend_b;
    a.lane_ok[lane] = p.ok ? 1 : 0;
    if (a.posterior != nullptr)
        for (size_t r = 0; r < d; ++r) a.posterior[r * W + static_cast<size_t>(lane)] = ts.posterior[r];
}

}  // namespace

void soft_fb_inter(SoftInterArgs* args) {
    SoftInterScratch& ts = soft_inter_scratch();
    for (int lane = 0; lane < kSoftInterLanes; ++lane) soft_lane(*args, lane, ts);
}

}  // namespace varkel
