// The soft driver of the pair aligners and its scaled probability-space set-up:
// the soft score T * log Z(params / T) and its gradient (the expected counts under
// params / T), scaled with a log-space fallback, or in log space directly.
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

#include "kernels/kernel_table.hpp"
#include "model/instances.hpp"
#include "kernels/isa_level.hpp"
#include "kernels/soft_pair_args.hpp"
#include "soft/soft_rows.hpp"

namespace varkel {

using namespace soft_detail;

namespace {

// A weight is usable when it is a finite double that has not underflowed: a
// weight below the smallest normal double would silently drop (or distort) the
// paths through it, so only an exact zero from an infinite cost is accepted.
inline bool weight_usable(double w, bool exact_zero) { return w <= DBL_MAX && (w >= DBL_MIN || exact_zero); }

[[noreturn]] void throw_soft_range(int32_t m, int32_t n) {
    throw std::domain_error(
        "varkel: soft path: this pair's dynamic range does not fit the scaled probability-space forward-backward "
        "(lengths " +
        std::to_string(m) + " x " + std::to_string(n) +
        "; mass lost to underflow could move the result by more than 2^-45, or a step score exceeds ~709 so exp() "
        "overflows \u2014 typically a very low temperature or extreme scores). Use soft_impl=\"scaled_or_log\" "
        "(falls back per pair) or \"log\".");
}

// The tables of a soft pass, at the full (m + 1) x (n + 1) size: the forward
// tables, and the backward ones for the log-space pass; a band writes its
// cells of them on ordinary pages.
template <typename A, typename T>
void grow_soft_tables(const A& al, DpWorkspace<T>& ws, bool backward) {
    const size_t cells = static_cast<size_t>(al.cell_count);
    const Pages pages = A::kBanded ? Pages::ordinary : Pages::host;
    if constexpr (A::kGap == kLinear) {
        if (backward)
            grow_tables(pages, cells, ws.lin_fwd, ws.lin_bwd);
        else
            grow_tables(pages, cells, ws.lin_fwd);
    } else {
        if (backward)
            grow_tables(pages, cells, ws.fm, ws.fx, ws.fy, ws.bm, ws.bx, ws.by);
        else
            grow_tables(pages, cells, ws.fm, ws.fx, ws.fy);
    }
}

template <typename A, typename T>
bool scaled_setup(A& al, DpWorkspace<T>& ws) {
    constexpr bool linear = A::kGap == kLinear;
    const int32_t N = al.alphabet_size;
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    const double r = 1.0 / al.temperature;
    const size_t nn = static_cast<size_t>(N) * static_cast<size_t>(N);

    // The substitution weights exp(s / T); all are computed before an unusable one
    // refuses the pass.
    al.exp_matrix.resize(nn);
    al.soft_grad_matrix.assign(nn, 0.0);
    al.soft_letter_scratch.resize(static_cast<size_t>(N));
    al.soft_grad_gaps = {0.0, 0.0, 0.0, 0.0};
    bool usable = true;
    for (size_t k = 0; k < nn; ++k) {
        const double s = al.matrix_f64[k];
        const double w = std::exp(r * s);
        al.exp_matrix[k] = w;
        if (!weight_usable(w, s == -INFINITY)) usable = false;
    }
    if (!usable) return false;

    // The gap weights into the kernel's record (and the posterior row, if wanted).
    SoftPairArgs args{};
    if (al.want_posterior) {
        al.posterior.assign(static_cast<size_t>(m) + 1, 0);
        args.posterior = al.posterior.data();
    }
    const AlignParams& p = *al.params;
    const auto gap_weight = [r](double cost, bool& ok) {
        const double w = std::exp(-(cost * r));
        if (!weight_usable(w, cost == INFINITY)) ok = false;
        return w;
    };
    args.w_extend_a = gap_weight(p.gap_extend_a, usable);
    args.w_extend_b = gap_weight(p.gap_extend_b, usable);
    if constexpr (!linear) {
        args.w_open_a = gap_weight(p.gap_extend_a + p.gap_open_a, usable);
        args.w_open_b = gap_weight(p.gap_extend_b + p.gap_open_b, usable);
    }
    if (!usable) return false;

    // The forward tables and the kernel's six row buffers.
    grow_soft_tables(al, ws, false);
    const size_t row_len = static_cast<size_t>(n) + 2;
    AlignedVector<double>* rows[6] = {&ws.soft_row0, &ws.soft_row1, &ws.soft_row2,
                                      &ws.soft_row3, &ws.soft_row4, &ws.soft_row5};
    for (auto* row : rows) grow_to(*row, row_len);

    // Each row's column bounds: the cells computed and the padding around them.
    const size_t R1 = static_cast<size_t>(m) + 1;
    al.soft_row_bounds.resize(6 * R1);
    const SoftRowBounds rb = set_row_bounds(args, al.soft_row_bounds.data(), R1);
    const SoftRows<A> R(al);
    for (int32_t i = 0; i <= m; ++i) {
        rb.lo1[i] = R.lo1(i);
        rb.hi1[i] = rb.hi0[i] = R.hi(i);
        rb.lo0[i] = R.lo0(i);
        R.pad(i, rb.pad_lo[i], rb.pad_hi[i]);
    }

    // Room for the row exponents and statistics; B's weight profile, one row per letter.
    ws.soft_exps.resize(R1);
    al.soft_row_stats.resize(2 * R1);
    ws.soft_profile.assign(static_cast<size_t>(N) * row_len, 0.0);
    fill_weight_profile(ws.soft_profile.data(), al.exp_matrix.data(), N, al.seq_b, n);

    // The rest of the record: the pair, its tables, row buffers and outputs.
    args.len_a = m;
    args.len_b = n;
    args.alphabet_size = N;
    args.codes_a = al.seq_a;
    args.codes_b = al.seq_b;
    args.profile = ws.soft_profile.data();
    args.local = A::kMode == kLocal ? 1 : 0;
    args.full = A::kBanded ? 0 : 1;
    args.col0_last_row = R.col0_last_row();
    args.row0_last_col = rb.hi1[0];
    args.stride = al.row_stride;
    if constexpr (linear) {
        args.z_m = ws.lin_fwd.data();
    } else {
        args.z_m = ws.fm.data();
        args.z_x = ws.fx.data();
        args.z_y = ws.fy.data();
    }
    for (int k = 0; k < 6; ++k) args.row_bufs[k] = rows[k]->data();
    args.row_exp = ws.soft_exps.data();
    args.row_sum = al.soft_row_stats.data();
    args.row_max = al.soft_row_stats.data() + R1;
    args.grad_matrix = al.soft_grad_matrix.data();
    args.letter_scratch = al.soft_letter_scratch.data();

    // The forward-backward: the kernel of the aligner's level, or the scalar routine.
    const KernelTable* table = kernel_table_for(resolve_isa_level(al.isa_level));
    SoftPairFn fn = nullptr;
    if (table) fn = linear ? table->soft_pair_linear : table->soft_pair_affine;
    if (!fn) fn = linear ? &soft_fb_scaled_linear : &soft_fb_scaled_affine;
    fn(&args);

    // A pass the scaling could not hold is refused (the caller falls back to log
    // space or throws); otherwise log Z and the gap counts are kept (the kernel
    // wrote the substitution counts into soft_grad_matrix).
    if (!args.ok) return false;
    al.log_z = args.log_z;
    al.soft_grad_gaps = {args.grad_open_a, args.grad_extend_a, args.grad_open_b, args.grad_extend_b};
    return true;
}

// Points the aligner at a scaled parameter copy and restores the caller's
// parameters on every way out.
template <typename A>
struct ParamsSwap {
    A& al;
    const AlignParams* params;
    const double* matrix;
    ParamsSwap(A& aligner, const AlignParams& scaled)
        : al(aligner), params(aligner.params), matrix(aligner.matrix_f64) {
        al.params = &scaled;
        al.matrix_f64 = scaled.matrix.data();
    }
    ~ParamsSwap() {
        al.params = params;
        al.matrix_f64 = matrix;
    }
    ParamsSwap(const ParamsSwap&) = delete;
    ParamsSwap& operator=(const ParamsSwap&) = delete;
};

template <typename A, typename T>
void forward_back(A& al, DpWorkspace<T>& ws) {
    require_problem_set(al.problem_set);
    al.soft_grad_cached = 0;
    al.scaled_used = 0;
    const double temp = al.temperature;
    if (al.soft_impl != kSoftLog) {
        if (al.forward_back_scaled_(ws)) {
            al.scaled_used = 1;
            al.soft_grad_cached = 1;
            al.log_z = al.log_z * temp;
            return;
        }
        if (al.soft_impl == kSoftScaled) throw_soft_range(al.rows, al.cols);
    }

    // log space
    grow_soft_tables(al, ws, true);
    if (temp == 1.0) {
        al.forward_back_log_(ws);
        if (al.want_posterior) al.posterior_guide_(ws);
        return;
    }

    const AlignParams scaled = (*al.params) * (1.0 / temp);
    AlignParams acc(*scaled.alphabet);
    double log_z_scaled;
    {
        ParamsSwap<A> swap(al, scaled);
        al.forward_back_log_(ws);
        log_z_scaled = al.log_z;
        al.add_soft_counts(ws, acc);
        if (al.want_posterior) al.posterior_guide_(ws);
    }
    al.soft_grad_matrix.assign(acc.matrix.begin(), acc.matrix.end());
    al.soft_grad_gaps = {acc.gap_open_a, acc.gap_extend_a, acc.gap_open_b, acc.gap_extend_b};
    al.soft_grad_cached = 1;
    al.log_z = log_z_scaled * temp;
}

}  // namespace

template <typename T, int Gap, int Mode>
bool PairAligner<T, Gap, Mode>::forward_back_scaled_(DpWorkspace<T>& ws) {
    return scaled_setup(*this, ws);
}

template <typename T, int Gap, int Mode>
bool BandedPairAligner<T, Gap, Mode>::forward_back_scaled_(DpWorkspace<T>& ws) {
    return scaled_setup(*this, ws);
}

template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::compute_forward_back(DpWorkspace<T>& ws) {
    forward_back(*this, ws);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::compute_forward_back(DpWorkspace<T>& ws) {
    forward_back(*this, ws);
}

#define VARKEL_INSTANTIATE_DRIVER(T, G, M)                                             \
    template bool PairAligner<T, G, M>::forward_back_scaled_(DpWorkspace<T>&);         \
    template bool BandedPairAligner<T, G, M>::forward_back_scaled_(DpWorkspace<T>&);   \
    template void PairAligner<T, G, M>::compute_forward_back(DpWorkspace<T>&);         \
    template void BandedPairAligner<T, G, M>::compute_forward_back(DpWorkspace<T>&);
VARKEL_ALIGNER_INSTANCES(VARKEL_INSTANTIATE_DRIVER)
#undef VARKEL_INSTANTIATE_DRIVER

}  // namespace varkel
