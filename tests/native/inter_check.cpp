// Native check of the lane-group Viterbi kernels on this build's vector level:
// random groups through the full fill and the rolling-row scores against a plain
// per-pair fill with the scalar recurrences, bit for bit. Built and run by
// tests/test_native_inter.py (also for 64-bit Arm under qemu).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/inter_kernels.hpp"
#include "kernels/soft_kernels.hpp"
#include "kernels/soft_pair_args.hpp"

using namespace varkel;

namespace {

// Counts mismatching lanes and mismatching soft trials; main prints the total and exits 1 when it
// is not zero.
int failures = 0;

// Bit equality through memcmp, so 0.0 and -0.0 differ, while any two NaNs count as equal whatever
// their payloads; a NaN against a number never matches.
template <typename T>
bool same(T a, T b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

// One pair's reference tables, row-major with row width n + 1, plus the final score and, in local
// mode, the end cell of the best score.
template <typename T>
struct Ref {
    std::vector<T> m, x, y;
    T score = 0;
    int ei = 0, ej = 0;
};

// The per-pair fill: borders, the cell recurrences with ties to the earlier
// candidate, and the local best as the first cell beating every earlier one.
template <typename T>
Ref<T> reference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<T>& mat, int N,
                 const T g[4], bool linear, bool local) {
    // Unset cells stay at minus infinity, so a state that cannot be reached never wins a max.
    const T ninf = -std::numeric_limits<T>::infinity();
    const int m = static_cast<int>(a.size()), n = static_cast<int>(b.size()), w = n + 1;
    const T oa = g[0], ea = g[1], ob = g[2], eb = g[3];
    Ref<T> r;
    // In linear mode only M is used, and its default 0 gives M[0] = 0 for the global case.
    r.m.assign((m + 1) * w, linear ? T(0) : ninf);
    r.x.assign((m + 1) * w, ninf);
    r.y.assign((m + 1) * w, ninf);
    T* M = r.m.data();
    T* X = r.x.data();
    T* Y = r.y.data();
    // Local mode: the whole first row and column of M are 0, and X and Y stay at minus infinity
    // there, so a path may start at any border cell for free.
    if (local) {
        for (int j = 0; j <= n; ++j) M[j] = 0;
        for (int i = 0; i <= m; ++i) M[i * w] = 0;
    } else if (linear) {
        // A linear global border pays extend per letter: with ea = 1, M[3] = -3.
        for (int j = 1; j <= n; ++j) M[j] = -(T(j) * ea);
        for (int i = 1; i <= m; ++i) M[i * w] = -(T(i) * eb);
    } else {
        M[0] = 0;
        // An affine global border lives in Y (top row) and X (left column) with a single open: j =
        // 2, oa = 3, ea = 1 gives Y[2] = -(2*1 + 3) = -5; M keeps minus infinity there except at
        // the corner.
        for (int j = 1; j <= n; ++j) Y[j] = -(T(j) * ea + oa);
        for (int i = 1; i <= m; ++i) X[i * w] = -(T(i) * eb + ob);
    }
    // Strict comparisons keep the earliest argument on ties, and a NaN in q or s loses every
    // comparison, so it is skipped.
    const auto max3 = [](T p, T q, T s) {
        T t = p;
        if (q > t) t = q;
        if (s > t) t = s;
        return t;
    };
    for (int i = 1; i <= m; ++i) {
        for (int j = 1; j <= n; ++j) {
            // k is the cell, d the diagonal neighbour, u the cell above (one letter of A consumed)
            // and l the cell to the left (one letter of B consumed).
            const int k = i * w + j, d = k - w - 1, u = k - w, l = k - 1;
            const T s = mat[a[i - 1] * N + b[j - 1]];
            T c;
            if (linear) {
                T t = M[d] + s;
                // An up move is charged the B-side extend and a left move the A-side one; strict >
                // keeps the diagonal on ties, then up over left.
                if (M[u] - eb > t) t = M[u] - eb;
                if (M[l] - ea > t) t = M[l] - ea;
                // Local clamping happens after the max, so a cell whose best candidate is negative
                // restarts at 0.
                if (local && t < 0) t = 0;
                M[k] = c = t;
            } else {
                T mm = s + max3(M[d], X[d], Y[d]);
                if (local && mm < 0) mm = 0;
                M[k] = mm;
                // The subtractions run in this order, open first, then extend, because the kernels
                // are compared bit for bit and a different rounding order could change the last
                // bit.
                X[k] = max3((M[u] - ob) - eb, X[u] - eb, (Y[u] - ob) - eb);
                Y[k] = max3((M[l] - oa) - ea, (X[l] - oa) - ea, Y[l] - ea);
                c = max3(M[k], X[k], Y[k]);
            }
            // Strict > means the first cell in row-major order that reaches the maximum is the end
            // cell; because the score starts at 0, a table with no positive cell reports 0 at (0,
            // 0).
            if (local && c > r.score) {
                r.score = c;
                r.ei = i;
                r.ej = j;
            }
        }
    }
    // Global mode reads the bottom-right corner, over all three states in affine mode.
    if (!local) r.score = linear ? M[m * w + n] : max3(M[m * w + n], X[m * w + n], Y[m * w + n]);
    return r;
}

// Runs one random group of W lanes through the full fill and the rolling score-only pass, then
// compares each real lane with its own reference.
template <typename T>
void check(std::mt19937& rng, int trial, int W, void (*fill)(InterGroupArgsT<T>*),
           void (*score)(InterGroupArgsT<T>*)) {
    // The alphabet size cycles with trial % 7, from 1 letter up to 20.
    const int sizes[] = {1, 2, 4, 5, 8, 9, 20};
    const int N = sizes[trial % 7];
    // Trial bits pick the variant: bit 0 linear, bit 1 local, bit 2 ragged B lengths. For example,
    // trial 6 gives N = 20, affine, local and ragged.
    const bool linear = trial & 1, local = (trial >> 1) & 1, ragged = (trial >> 2) & 1;
    std::vector<T> mat(N * N);
    // Matrix entries are multiples of 0.5 between -2.5 and 2.5, so they are exact in both float
    // and double.
    for (auto& v : mat) v = static_cast<T>(static_cast<int>(rng() % 11) - 5) * T(0.5);
    // The second and third gap sets have a negative open or negative extend costs; the set changes
    // every 8 trials.
    const T gap_sets[3][4] = {{3, 1, 2.5, 0.5}, {-1, 1, -2, 0.5}, {2, -0.5, 1, -0.25}};
    const T* g = gap_sets[(trial / 8) % 3];
    const int base = 1 + static_cast<int>(rng() % 90);
    // Between 1 and W lanes hold fresh pairs; the remaining lanes copy the last real pair, so the
    // group is full but only real lanes get checked.
    const int pairs = 1 + static_cast<int>(rng() % W);
    std::vector<std::vector<uint8_t>> A(W), B(W);
    std::vector<const uint8_t*> pa(W), pb(W);
    std::vector<int32_t> la(W), lb(W);
    int R = 0, C = 0;
    for (int l = 0; l < W; ++l) {
        if (l < pairs) {
            // A lengths run from 1 to base; B lengths equal base unless the trial is ragged.
            A[l].resize(1 + rng() % base);
            B[l].resize(ragged ? 1 + rng() % base : base);
            for (auto& c : A[l]) c = static_cast<uint8_t>(rng() % N);
            for (auto& c : B[l]) c = static_cast<uint8_t>(rng() % N);
        } else {
            A[l] = A[pairs - 1];
            B[l] = B[pairs - 1];
        }
        pa[l] = A[l].data();
        pb[l] = B[l].data();
        la[l] = static_cast<int32_t>(A[l].size());
        lb[l] = static_cast<int32_t>(B[l].size());
        R = std::max(R, la[l]);
        C = std::max(C, lb[l]);
    }
    bool differ = false;
    // Per-lane B lengths go to the kernel only when they differ; otherwise lens_b stays null.
    for (int l = 0; l < W; ++l) differ = differ || lb[l] != lb[0];
    // The full tables interleave lanes cell by cell, at index (i * (C + 1) + j) * W + l, sized for
    // the longest A and B in the group.
    const size_t cells = static_cast<size_t>(R + 1) * (C + 1) * W;
    // The score-only pass gets single rows of C + 1 cells per lane instead of full tables.
    std::vector<T> tm(cells), tx(cells), ty(cells), rm((C + 1) * W), rx((C + 1) * W), ry((C + 1) * W);
    std::vector<T> sc(W), so(W);
    std::vector<int32_t> er(W), ec(W);
    InterGroupArgsT<T> a{};
    a.codes_a = pa.data();
    a.lens_a = la.data();
    a.codes_b = pb.data();
    a.cols = C;
    a.rows = R;
    a.matrix = mat.data();
    a.alphabet_size = N;
    a.gap_open_a = g[0];
    a.gap_extend_a = g[1];
    a.gap_open_b = g[2];
    a.gap_extend_b = g[3];
    a.mode = local ? 1 : 0;
    a.linear = linear ? 1 : 0;
    a.lens_b = differ ? lb.data() : nullptr;
    a.dp_m = tm.data();
    // Linear fills have no X or Y table, so these are passed as null.
    a.dp_x = linear ? nullptr : tx.data();
    a.dp_y = linear ? nullptr : ty.data();
    a.scores = sc.data();
    a.end_rows = er.data();
    a.end_cols = ec.data();
    fill(&a);
    // The score-only pass starts from the same arguments but writes into its own rows and its own
    // score array, so both passes' scores can be compared.
    InterGroupArgsT<T> s = a;
    s.dp_m = rm.data();
    s.dp_x = linear ? nullptr : rx.data();
    s.dp_y = linear ? nullptr : ry.data();
    s.scores = so.data();
    score(&s);
    // Only real lanes are compared; copied lanes repeat the last pair.
    for (int l = 0; l < pairs; ++l) {
        const Ref<T> r = reference<T>(A[l], B[l], mat, N, g, linear, local);
        const int m = la[l], n = lb[l];
        // The score-only score is compared in both modes; local mode also needs the full fill's
        // score and its end cell to match the reference.
        bool ok = same(so[l], r.score);
        if (local) ok = ok && same(sc[l], r.score) && er[l] == r.ei && ec[l] == r.ej;
        // Only the lane's own (m + 1) by (n + 1) cells are compared; cells out to R and C belong
        // to padding.
        for (int i = 0; i <= m && ok; ++i)
            for (int j = 0; j <= n && ok; ++j) {
                const size_t k = (static_cast<size_t>(i) * (C + 1) + j) * W + l;
                const int rk = i * (n + 1) + j;
                ok = same(tm[k], r.m[rk]) && (linear || (same(tx[k], r.x[rk]) && same(ty[k], r.y[rk])));
            }
        if (!ok) {
            ++failures;
            std::printf("mismatch: %s trial %d lane %d\n", sizeof(T) == 8 ? "f64" : "f32", trial, l);
        }
    }
}

// ---- the soft lane pass against the per-pair scaled pass ----

struct SoftRef {
    // The per-pair scaled pass's results: log partition, N by N matrix gradient, four gap
    // gradients, posterior per row of A and the success flag.
    double log_z = 0;
    std::vector<double> grad;
    double gaps[4] = {0, 0, 0, 0};
    std::vector<int32_t> post;
    int ok = 0;
};

// Runs the per-pair scaled forward-backward over the whole table, with unrestricted row bounds, as
// the reference for one lane.
SoftRef soft_reference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<double>& em,
                       int N, const double w[4], bool linear, bool local) {
    const int m = static_cast<int>(a.size()), n = static_cast<int>(b.size());
    const size_t cells = static_cast<size_t>(m + 1) * (n + 1);
    // Six row buffers of n + 2 doubles and an N by (n + 2) weight profile, plus per-row sums,
    // maxima and exponents for the scaling.
    std::vector<double> zm(cells), zx(cells), zy(cells), rows(6 * static_cast<size_t>(n + 2)), prof(N * (n + 2), 0.0),
        rs(m + 1), rm(m + 1), letters(N);
    std::vector<int32_t> bounds(6 * static_cast<size_t>(m + 1)), rexp(m + 1);
    SoftRef r;
    r.grad.assign(static_cast<size_t>(N) * N, 0.0);
    r.post.assign(m + 1, 0);
    fill_weight_profile(prof.data(), em.data(), N, b.data(), n);
    SoftPairArgs p{};
    const SoftRowBounds rb = set_row_bounds(p, bounds.data(), m + 1);
    // Each row spans the full width: columns 0 to n, with lo1 starting at column 1, so the bounds
    // do not restrict the table.
    for (int i = 0; i <= m; ++i) {
        rb.lo1[i] = 1;
        rb.hi1[i] = rb.hi0[i] = rb.pad_hi[i] = n;
        rb.lo0[i] = rb.pad_lo[i] = 0;
    }
    p.len_a = m;
    p.len_b = n;
    p.alphabet_size = N;
    p.codes_a = a.data();
    p.codes_b = b.data();
    p.profile = prof.data();
    // Linear mode passes an open weight of zero to the per-pair pass; the lane pass gets w[0] and
    // w[2] together with its linear flag instead.
    p.w_open_a = linear ? 0.0 : w[0];
    p.w_extend_a = w[1];
    p.w_open_b = linear ? 0.0 : w[2];
    p.w_extend_b = w[3];
    p.local = local;
    p.full = 1;
    p.col0_last_row = m;
    p.row0_last_col = n;
    p.stride = n + 1;
    p.z_m = zm.data();
    p.z_x = zx.data();
    p.z_y = zy.data();
    for (int k = 0; k < 6; ++k) p.row_bufs[k] = rows.data() + k * static_cast<size_t>(n + 2);
    p.row_exp = rexp.data();
    p.row_sum = rs.data();
    p.row_max = rm.data();
    p.grad_matrix = r.grad.data();
    p.letter_scratch = letters.data();
    p.posterior = r.post.data();
    if (linear)
        soft_fb_scaled_linear(&p);
    else
        soft_fb_scaled_affine(&p);
    // ok reports whether the scaled pass succeeded; check_soft compares results only when both it
    // and the lane report success.
    r.ok = p.ok;
    r.log_z = p.log_z;
    r.gaps[0] = p.grad_open_a;
    r.gaps[1] = p.grad_extend_a;
    r.gaps[2] = p.grad_open_b;
    r.gaps[3] = p.grad_extend_b;
    return r;
}

// Relative tolerance of 1e-12 with the scale floored at 1: scale 0.5 allows 1e-12, scale 1e6
// allows 1e-6.
bool close12(double x, double y, double scale) { return std::fabs(x - y) <= 1e-12 * std::max(1.0, scale); }

// One call of the two-lane soft pass, pair l = (a[l], b[l]) in lane l, with its
// own work area (poisoned) and outputs.
struct SoftLaneRun {
    std::vector<double> scratch, grad;
    std::vector<int32_t> exps, post;
    double log_z[2], gaps[8];
    int32_t ok[2];

    SoftLaneRun(const std::vector<uint8_t> (&a)[2], const std::vector<uint8_t> (&b)[2], const std::vector<double>& em,
                int N, const double w[4], bool linear, bool local, bool posterior) {
        // The lane call is sized by the longer A and the longer B of the two pairs.
        const int rows = static_cast<int>(std::max(a[0].size(), a[1].size()));
        const int cols = static_cast<int>(std::max(b[0].size(), b[1].size()));
        const uint8_t* pa[2] = {a[0].data(), a[1].data()};
        const uint8_t* pb[2] = {b[0].data(), b[1].data()};
        int32_t la[2] = {static_cast<int32_t>(a[0].size()), static_cast<int32_t>(a[1].size())};
        int32_t lb[2] = {static_cast<int32_t>(b[0].size()), static_cast<int32_t>(b[1].size())};
        // Scratch is poisoned with -5.0 and has one spare double, so the start can move one
        // element forward to reach a 16-byte boundary.
        scratch.assign(soft_inter_scratch_doubles(rows, cols) + 1, -5.0);
        exps.resize(soft_inter_row_exps(rows));
        // Gradients are poisoned with -1.0 and hold one N by N block per lane, lane 0 first.
        grad.assign(2 * static_cast<size_t>(N) * N, -1.0);
        // Posteriors interleave the two lanes row by row: row i of lane l is at post[2 * i + l].
        post.resize(2 * static_cast<size_t>(rows + 1));
        SoftInterArgs s{};
        s.codes_a = pa;
        s.lens_a = la;
        s.codes_b = pb;
        s.cols = cols;
        s.rows = rows;
        // Per-lane B lengths are passed only when they differ, as in the Viterbi group check.
        s.lens_b = lb[0] != lb[1] ? lb : nullptr;
        s.exp_matrix = em.data();
        s.alphabet_size = N;
        s.w_open_a = w[0];
        s.w_extend_a = w[1];
        s.w_open_b = w[2];
        s.w_extend_b = w[3];
        s.mode = local;
        s.linear = linear;
        // 16-byte aligned start inside the vector.
        s.scratch = scratch.data() + (reinterpret_cast<uintptr_t>(scratch.data()) % 16 ? 1 : 0);
        s.row_exps = exps.data();
        s.log_z = log_z;
        s.grad_matrix = grad.data();
        // Four gap gradients per lane, read back as gaps[4 * l + k].
        s.grad_gaps = gaps;
        s.lane_ok = ok;
        s.posterior = posterior ? post.data() : nullptr;
        isa_base::soft_fb_inter(&s);
    }
};

// Two random pairs (equal or ragged B lengths, often different A lengths) in
// one lane call, each lane against its pair's per-pair scaled pass.
void check_soft(std::mt19937& rng, int trial) {
    // Trial bits pick the variant: even trials are linear, (trial / 2) % 2 gives local, (trial /
    // 4) % 2 gives ragged B lengths.
    const bool linear = trial % 2 == 0, local = (trial / 2) % 2 == 1, ragged = (trial / 4) % 2 == 1;
    // Every fifth trial uses an 11-letter alphabet; the rest use 4 letters.
    const int N = trial % 5 == 0 ? 11 : 4;
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> em(static_cast<size_t>(N) * N);
    // The weights are exponentials of uniform values in [-2, 2], with the diagonal raised by a
    // factor of e squared.
    for (int x = 0; x < N; ++x)
        for (int y = 0; y < N; ++y) em[x * N + y] = std::exp(u(rng) + (x == y ? 2.0 : 0.0));
    // Only the A-side open and B-side extend weights get a small random part; the other two are
    // fixed.
    const double w[4] = {std::exp(-1.0 - u(rng) * 0.2), std::exp(-0.7), std::exp(-1.3), std::exp(-0.9 + u(rng) * 0.2)};
    std::uniform_int_distribution<int> len(1, 45), letter(0, N - 1);
    std::vector<uint8_t> a[2], b[2];
    // nb is the shared B length used when the trial is not ragged.
    const int nb = len(rng);
    for (int l = 0; l < 2; ++l) {
        a[l].resize(len(rng));
        b[l].resize(ragged ? len(rng) : nb);
        for (auto& c : a[l]) c = static_cast<uint8_t>(letter(rng));
        for (auto& c : b[l]) c = static_cast<uint8_t>(letter(rng));
    }
    SoftLaneRun run(a, b, em, N, w, linear, local, true);
    const double* log_z = run.log_z;
    const double* gaps = run.gaps;
    const int32_t* ok = run.ok;
    const std::vector<double>& grad = run.grad;
    const std::vector<int32_t>& post = run.post;
    for (int l = 0; l < 2; ++l) {
        const SoftRef r = soft_reference(a[l], b[l], em, N, w, linear, local);
        // Both sides must report success before results are compared; a failure on either counts
        // once and skips that lane.
        if (!r.ok || ok[l] != 1) {
            std::printf("soft trial %d lane %d: ok %d / %d\n", trial, l, ok[l], r.ok);
            ++failures;
            continue;
        }
        // log Z uses a tolerance relative to its own size.
        bool good = close12(log_z[l], r.log_z, std::fabs(r.log_z));
        double gmax = 0;
        // Each gradient entry is checked against a tolerance scaled by the largest reference
        // entry, so tiny entries are not held to their own magnitude.
        for (double g : r.grad) gmax = std::max(gmax, std::fabs(g));
        for (int k = 0; k < N * N; ++k) good = good && close12(grad[l * N * N + k], r.grad[k], gmax);
        for (int k = 0; k < 4; ++k) good = good && close12(gaps[4 * l + k], r.gaps[k], std::fabs(r.gaps[k]));
        // Posteriors are integers and must match exactly, row by row, for every row of this lane's
        // A.
        for (size_t i = 0; i <= a[l].size(); ++i) good = good && post[2 * i + l] == r.post[i];
        if (!good) {
            std::printf("soft trial %d lane %d (%s %s %s): results differ\n", trial, l, linear ? "linear" : "affine",
                        local ? "local" : "global", ragged ? "ragged" : "equal");
            ++failures;
        }
    }
}

// A pair whose best path starts and ends with long gap runs (here also in
// the middle of the table, behind a shared prefix): at this temperature the
// forward pass drops its start and the backward pass its end. Neither the lane
// pass nor the per-pair pass may report such a pair as a success.
void check_soft_dropped_path() {
    const int N = 4;
    const double S[16] = {8.64134822,  0.41598212,  0.48061027,  -1.72478477, -1.32630648, 8.23979856,
                          -0.99539844, -1.29116425, -0.59176307, -1.67960978, 8.43129756,  -0.41569517,
                          -1.39385895, -0.38101908, -1.03719168, 7.17193161};
    const double oa = 5.356292138978445, ea = 10.567210742047529, ob = 1.9825256714876263, eb = 10.428490065430355;
    // The low temperature divides the scores, making the exponential weights span a huge range.
    const double T = 0.050138841085356725;
    std::vector<double> em(16);
    for (int k = 0; k < 16; ++k) em[k] = std::exp(S[k] / T);
    // Each open weight includes the extend cost of the first gap letter, so it is exp(-(open +
    // extend) / T).
    const double w[4] = {std::exp(-(oa + ea) / T), std::exp(-ea / T), std::exp(-(ob + eb) / T), std::exp(-eb / T)};
    const std::string core = "ACEDADCACECAEAADACACEDCCAADCACACA";
    // Runs once without and once with a shared prefix, which places the gap runs inside the table.
    for (const std::string prefix : {"", "CADEAACD"}) {
        // B is the prefix, six extra letters, then the first 28 letters of core, so both ends of
        // the best path need gap runs.
        const std::string sa = prefix + core, sb = prefix + "ECDCCC" + core.substr(0, 28);
        std::vector<uint8_t> a, b;
        // Letters map to their positions in "ACDE"; every letter of both strings belongs to that
        // set.
        for (char c : sa) a.push_back(static_cast<uint8_t>(std::string("ACDE").find(c)));
        for (char c : sb) b.push_back(static_cast<uint8_t>(std::string("ACDE").find(c)));
        for (int linear = 0; linear < 2; ++linear) {
            const SoftRef r = soft_reference(a, b, em, N, w, linear, false);
            // Both lanes get the same pair, and both must report failure.
            const std::vector<uint8_t> pair_a[2] = {a, a}, pair_b[2] = {b, b};
            const SoftLaneRun run(pair_a, pair_b, em, N, w, linear, false, false);
            const int32_t* ok = run.ok;
            // Any success, per pair or in either lane, counts as one failure.
            if (r.ok || ok[0] || ok[1]) {
                std::printf("dropped path (%s, prefix %zu letters): per pair ok %d, lanes ok %d %d\n",
                            linear ? "linear" : "affine", prefix.size(), r.ok, ok[0], ok[1]);
                ++failures;
            }
        }
    }
}

}  // namespace

int main() {
    // Fixed seed, so each run draws the same problems.
    std::mt19937 rng(12345);
    // The double and float checks share one random stream, so each float trial draws after its
    // double trial.
    for (int trial = 0; trial < 240; ++trial) {
        check<double>(rng, trial, inter_lanes_f64(), inter_fill_f64, inter_score_only_f64);
        check<float>(rng, trial, inter_lanes_f32(), inter_fill_f32, inter_score_only_f32);
    }
    // The soft trials keep drawing from the same stream after the 240 Viterbi trials.
    for (int trial = 0; trial < 160; ++trial) check_soft(rng, trial);
    check_soft_dropped_path();
    if (failures) {
        std::printf("%d failures\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
