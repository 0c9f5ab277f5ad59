// Native check of banded lane groups whose members have different B lengths, on
// this build's vector level: the banded lane fill against each pair's own banded
// fill (table cells within each lane's band and padding, local ends, global
// scores), and banded_grad of a batch under lane groups against the per-pair
// fills and the scalar level (scores, guides, hard gradients, flags), all bit
// for bit; and the soft lane runner of score_and_grad against the per-pair soft
// passes (within rounding). Built and run by tests/test_native_inter.py (also for 64-bit Arm
// under qemu).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "batch/band_groups.hpp"
#include "batch/seq_pair_batch.hpp"
#include "kernels/inter_kernels.hpp"
#include "model/alphabet.hpp"
#include "model/pair_aligner.hpp"
#include "model/params.hpp"
#include "model/workspace.hpp"

using namespace varkel;

namespace {

int failures = 0;

template <typename T>
bool same(T a, T b) {
    // Bit-for-bit equality through memcmp, so 0.0 and -0.0 differ, while any two NaNs count as
    // equal whatever their payloads; random_params can seed a NaN into the matrix, and a NaN
    // result must then match a NaN reference.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(T)) == 0;
}

void fail(const std::string& what) {
    // Only the first 20 failures are printed, but every one is counted, and main reports the full
    // count.
    if (failures < 20) std::printf("FAIL %s\n", what.c_str());
    ++failures;
}

// The alphabet for N symbols is the first N letters of this string, so N may be at most 20.
const char* kSymbols = "ACDEFGHIKLMNPQRSTVWY";

// Distinct B lengths for `count` lanes, each 0 .. 60, and A lengths near them.
void ragged_lengths(std::mt19937& rng, int count, std::vector<int>& la, std::vector<int>& lb) {
    la.clear();
    lb.clear();
    // Rejects repeated draws, so every B length is distinct; count must not exceed 61, the number
    // of possible lengths, or the loop never ends.
    while (static_cast<int>(lb.size()) < count) {
        const int n = static_cast<int>(rng() % 61);
        bool seen = false;
        for (int x : lb) seen = seen || x == n;
        if (seen) continue;
        lb.push_back(n);
        // The A length is the B length plus an offset in -8 .. 8, clamped at zero: B length 3 with
        // offset -8 gives 0.
        la.push_back(std::max(0, n + static_cast<int>(rng() % 17) - 8));
    }
}

AlignParams random_params(std::mt19937& rng, int N, int trial) {
    std::vector<double> m(static_cast<size_t>(N) * N);
    // Integer scores from -4 to 6 (rng() % 11 gives 0 .. 10, minus 4).
    for (auto& v : m) v = static_cast<double>(static_cast<int>(rng() % 11) - 4);
    const double gaps[4][4] = {{3, 1, 2.5, 0.5}, {-1, 1, -2, 0.5}, {2, -0.5, 1, -0.25}, {0, 0, 0, 0}};
    // The trial picks one of four gap sets, the fourth all zero.
    const double* g = gaps[trial % 4];
    // Trials 6, 13, 20, ... put a NaN into the first matrix entry, so NaN must propagate
    // identically through every fill.
    if (trial % 7 == 6) m[0] = std::numeric_limits<double>::quiet_NaN();
    return AlignParams(Alphabet::get(std::string_view(kSymbols, static_cast<size_t>(N))), std::move(m), g[0], g[1],
                       g[2], g[3]);
}

// One ragged banded lane group through the lane fill against each pair's own
// banded fill.
template <typename T, int Gap, int Mode>
void check_fill(std::mt19937& rng, int trial, int W, void (*fill)(InterGroupArgsT<T>*)) {
    constexpr bool linear = Gap == kLinear;
    constexpr bool local = Mode == kLocal;
    const int N = 1 + static_cast<int>(rng() % 9);
    const AlignParams p = random_params(rng, N, trial);
    // Between 1 and W pairs, so some lanes may be left spare; band widths run from 0 to 8.
    const int pairs = 1 + static_cast<int>(rng() % W);
    const int32_t band = static_cast<int32_t>(rng() % 9);
    std::vector<int> la, lb;
    ragged_lengths(rng, pairs, la, lb);
    std::vector<std::vector<uint8_t>> A(pairs), B(pairs);
    for (int k = 0; k < pairs; ++k) {
        A[k].resize(la[k]);
        B[k].resize(lb[k]);
        for (auto& c : A[k]) c = static_cast<uint8_t>(rng() % N);
        for (auto& c : B[k]) c = static_cast<uint8_t>(rng() % N);
    }
    std::vector<BandedPairAligner<T, Gap, Mode>> al(pairs);
    std::vector<DpWorkspace<T>> ws(pairs);
    std::vector<const uint8_t*> pa(W), pb(W);
    std::vector<int32_t> lens_a(W, 0), lens_b(W);
    int32_t R = 0, C = 0;
    for (int l = 0; l < W; ++l) {
        // Spare lanes repeat the last pair's codes and B length but get no rows, so they add no
        // work and no results.
        const int k = l < pairs ? l : pairs - 1;
        pa[l] = A[k].data();
        pb[l] = B[k].data();
        lens_a[l] = l < pairs ? la[k] : 0;  // spare lanes: no rows
        lens_b[l] = lb[k];
        // R and C are the largest A and B lengths over all lanes and size the shared lane tables.
        R = std::max(R, lens_a[l]);
        C = std::max(C, lens_b[l]);
    }
    const size_t W_ = static_cast<size_t>(W);
    // Per-lane bands are stored row-major with the lane innermost (row i, lane k at i*W + k); lo 1
    // above hi 0 marks an empty band for rows a lane lacks. rlo/rhi start as an empty range (C+1
    // .. 0) and widen to the union over pairs.
    std::vector<int32_t> blo((R + 1) * W_, 1), bhi((R + 1) * W_, 0), rlo(R + 1, C + 1), rhi(R + 1, 0);
    // Spare lanes keep 0 for both edge limits.
    std::vector<int32_t> c0(W_, 0), r0(W_, 0);
    for (int k = 0; k < pairs; ++k) {
        // Every other pair gets a guide of its own: a random non-decreasing path.
        std::vector<int32_t> guide;
        // Only odd trials give guides, and only to pairs with a non-empty A.
        if (trial % 2 == 1 && la[k] > 0) {
            guide.resize(la[k] + 1);
            for (int i = 0; i <= la[k]; ++i) guide[i] = static_cast<int32_t>(rng() % (lb[k] + 1));
            // Sorting random columns in 0 .. lb[k] yields a non-decreasing path.
            std::sort(guide.begin(), guide.end());
            // A global path must start at (0,0) and end at (la, lb), so both guide ends are
            // pinned.
            if (!local) {
                guide[0] = 0;
                guide[la[k]] = lb[k];
            }
        }
        al[k].set_problem(A[k].data(), A[k].size(), B[k].data(), B[k].size(), p, band, std::move(guide));
        // Each pair's own banded fill writes its reference tables into ws[k], with row stride
        // lb[k]+1.
        al[k].compute_viterbi(ws[k]);
        for (int32_t i = 1; i <= la[k]; ++i) {
            blo[i * W_ + k] = al[k].band_lo(i);
            bhi[i * W_ + k] = al[k].band_hi(i);
            int32_t lo, hi;
            al[k].band_pad_range(i, lo, hi);
            // The row range for all lanes is the union of the pairs' padded ranges, starting at
            // column 1 at the earliest: ranges 0..5 and 3..9 give 1..9.
            rlo[i] = std::min(rlo[i], std::max(lo, 1));
            rhi[i] = std::max(rhi[i], hi);
        }
        int32_t last = 0;
        // Takes the last row of the leading run of rows whose guide column is at most the band;
        // the loop stops at the first row past it.
        for (int32_t i = 1; i <= la[k] && al[k].guide[i] <= al[k].band; ++i) last = i;
        c0[k] = last;
        r0[k] = al[k].band_hi(0);
    }
    std::vector<T> mat(p.matrix.size());
    // The matrix is cast to T, so for float the lane kernel and the reference see the same rounded
    // scores.
    for (size_t k = 0; k < mat.size(); ++k) mat[k] = static_cast<T>(p.matrix[k]);
    // One slab per lane: cell (i, j) of lane k lives at ((i*(C+1) + j)*W + k).
    const size_t cells = (static_cast<size_t>(R) + 1) * (static_cast<size_t>(C) + 1) * W_;
    // Cells outside every band keep their starting 7; only band and padding cells are compared
    // below.
    std::vector<T> tm(cells, T(7)), tx(cells, T(7)), ty(cells, T(7)), sc(W_);
    std::vector<int32_t> er(W_), ec(W_);
    InterGroupArgsT<T> a{};
    a.codes_a = pa.data();
    a.lens_a = lens_a.data();
    a.codes_b = pb.data();
    a.cols = C;
    a.rows = R;
    a.matrix = mat.data();
    a.alphabet_size = N;
    a.gap_open_a = static_cast<T>(p.gap_open_a);
    a.gap_extend_a = static_cast<T>(p.gap_extend_a);
    a.gap_open_b = static_cast<T>(p.gap_open_b);
    a.gap_extend_b = static_cast<T>(p.gap_extend_b);
    a.mode = local ? 1 : 0;
    a.linear = linear ? 1 : 0;
    a.dp_m = tm.data();
    // The linear fill uses only the M table, so X and Y are not passed.
    a.dp_x = linear ? nullptr : tx.data();
    a.dp_y = linear ? nullptr : ty.data();
    a.scores = sc.data();
    a.end_rows = er.data();
    a.end_cols = ec.data();
    a.band_lo = blo.data();
    a.band_hi = bhi.data();
    a.row_lo = rlo.data();
    a.row_hi = rhi.data();
    a.col0_last_row = c0.data();
    a.row0_last_col = r0.data();
    bool ragged = false;
    for (int l = 0; l < W; ++l) ragged = ragged || lens_b[l] != lens_b[0];
    // B lengths are passed only when lanes differ. With one pair, every lane shares its B length,
    // so the uniform path with null lens_b is used; with two or more pairs the distinct lengths
    // always make it ragged.
    a.lens_b = ragged ? lens_b.data() : nullptr;
    fill(&a);

    const std::string where = std::string(sizeof(T) == 8 ? "f64" : "f32") + (linear ? " linear" : " affine") +
                              (local ? " local" : " global") + " trial " + std::to_string(trial);
    for (int k = 0; k < pairs; ++k) {
        const int32_t m = la[k], n = lb[k];
        // The linear reference lives in v, the affine one in vm, vx and vy; the linear case checks
        // only the first table.
        const T* ref[3] = {linear ? ws[k].v.data() : ws[k].vm.data(), ws[k].vx.data(), ws[k].vy.data()};
        const T* got[3] = {tm.data(), tx.data(), ty.data()};
        bool ok = true;
        for (int s = 0; s < (linear ? 1 : 3) && ok; ++s)
            for (int32_t i = 0; i <= m && ok; ++i) {
                int32_t lo, hi;
                al[k].band_pad_range(i, lo, hi);
                // The scan covers each row's padded range from row 0, so padding cells must match
                // as well as band cells; ok stops it at the first mismatch for this lane.
                for (int32_t j = lo; j <= hi && ok; ++j)
                    ok = same(got[s][(i * (static_cast<size_t>(C) + 1) + j) * W_ + k], ref[s][i * (n + 1) + j]);
            }
        if (!ok) fail(where + " lane " + std::to_string(k) + ": table cell");
        double score;
        // Local mode reads the score and end cell the kernel reports; global mode takes the lane's
        // cell (m, n).
        if (local) {
            score = static_cast<double>(sc[k]);
            if (er[k] != al[k].end_i || ec[k] != al[k].end_j) fail(where + " lane " + std::to_string(k) + ": end cell");
        } else {
            const size_t c = (static_cast<size_t>(m) * (static_cast<size_t>(C) + 1) + n) * W_ + k;
            if constexpr (linear) {
                score = static_cast<double>(tm[c]);
            } else {
                const T M = tm[c], X = tx[c], Y = ty[c];
                // Affine global score is the largest of the three states, ties going to M, then X.
                score = static_cast<double>((M >= X && M >= Y) ? M : (X >= Y ? X : Y));
            }
        }
        // The T score is widened to double before the bitwise compare with the reference's double
        // score.
        if (!same(score, al[k].viterbi_score)) fail(where + " lane " + std::to_string(k) + ": score");
    }
}

// Everything banded_grad leaves per pair: score, guide, gradient record, flags.
struct Readout {
    std::vector<double> scores;
    std::vector<std::vector<int32_t>> guides;
    std::vector<double> grads;
    std::vector<uint8_t> flags;
    // Taken from the first count of lane_plan_counts; only lane runs check it.
    uint64_t groups = 0;
};

template <typename T>
Readout banded_run(int32_t mode, const std::vector<std::string>& sa, const std::vector<std::string>& sb,
                   const AlignParams& full, const AlignParams& banded, bool interpair, int32_t kernel,
                   int32_t threads, int32_t bandwidth) {
    SeqPairBatchT<T> batch(threads, kTbAuto);
    // Affine gaps with hard gradients in the requested mode.
    batch.set_problem_type(kAffine, mode, kGradHard);
    // Turns lane groups on or off for this batch.
    batch.engine_settings().fill_interpair = interpair ? 1 : 0;
    std::vector<std::string_view> va(sa.begin(), sa.end()), vb(sb.begin(), sb.end());
    batch.add_many(va, vb, full, std::nullopt, std::nullopt, std::nullopt, kernel);
    // The full-parameter pass runs first; the banded pass that follows uses the banded parameters
    // and bandwidth, and its results are what the readout records.
    batch.score_and_grad(false, false);
    batch.set_params(banded);
    batch.banded_grad(bandwidth, false, false);
    Readout r;
    r.scores = batch.scores();
    const size_t n = sa.size();
    const size_t nn = full.matrix.size();
    // Per pair, the matrix gradient takes nn values and the gap gradient 4; the record holds all
    // matrix blocks, then all gap blocks.
    std::vector<double> mats(n * nn), gaps(n * 4);
    batch.copy_grads(mats.data(), gaps.data());
    r.grads = mats;
    r.grads.insert(r.grads.end(), gaps.begin(), gaps.end());
    auto& e = batch.engine();
    for (size_t i = 0; i < n; ++i) {
        r.flags.push_back(e.flags(i));
        // A pair without a guide records an empty vector, so guide presence is compared too.
        r.guides.push_back(e.pair_guide(i).value_or(std::vector<int32_t>{}));
    }
    r.groups = e.lane_plan_counts().first;
    return r;
}

bool same_readout(const Readout& x, const Readout& y) {
    if (x.scores.size() != y.scores.size() || x.grads.size() != y.grads.size()) return false;
    for (size_t i = 0; i < x.scores.size(); ++i)
        if (!same(x.scores[i], y.scores[i])) return false;
    for (size_t i = 0; i < x.grads.size(); ++i)
        if (!same(x.grads[i], y.grads[i])) return false;
    // Guides and flags must match exactly as well as scores and gradients.
    return x.guides == y.guides && x.flags == y.flags;
}

// banded_grad on pairs whose B lengths all differ: lane groups (one and three
// threads) against the per-pair fills and the scalar level. The pairs are
// related and the full pass favours matches, so that their guides run near the
// diagonal and sharing lanes pays; the banded parameters are anything.
template <typename T>
void check_runner(std::mt19937& rng, int trial, int W) {
    const int32_t mode = trial % 2 ? kLocal : kGlobal;
    const int N = 4;
    // 3W+1 pairs, more than any single group of W lanes can hold.
    const int count = 3 * W + 1;
    std::vector<int> lb;
    while (static_cast<int>(lb.size()) < count) {
        // Distinct B lengths from 30 to 110; 81 choices, so 3W+1 must stay at most 81.
        const int n = 30 + static_cast<int>(rng() % 81);
        if (std::find(lb.begin(), lb.end(), n) == lb.end()) lb.push_back(n);
    }
    std::vector<std::string> sa(count), sb(count);
    for (int k = 0; k < count; ++k) {
        const int m = lb[k] + static_cast<int>(rng() % 5) - 2;
        for (int i = 0; i < m; ++i) sa[k] += kSymbols[rng() % N];
        for (int j = 0; j < lb[k]; ++j)
            sb[k] += j < m && rng() % 5 != 0 ? sa[k][static_cast<size_t>(j)] : kSymbols[rng() % N];
    }
    AlignParams full = random_params(rng, N, 0);
    // A diagonal of 8 beats every random entry (at most 6), so the full pass favours matches.
    for (int c = 0; c < N; ++c) full.matrix[static_cast<size_t>(c) * N + c] = 8.0;
    const AlignParams banded = random_params(rng, N, trial);
    // Bandwidth from 3 to 6.
    const int32_t bw = 3 + static_cast<int32_t>(rng() % 4);
    const std::string where = std::string(sizeof(T) == 8 ? "f64" : "f32") + (mode ? " local" : " global") +
                              " runner trial " + std::to_string(trial);
    // Every other run is checked against this one; the three lane-free and lane runs differ only
    // in kernel choice, lane grouping and thread count.
    const Readout want = banded_run<T>(mode, sa, sb, full, banded, false, -1, 1, bw);
    const Readout per_pair = banded_run<T>(mode, sa, sb, full, banded, false, -2, 1, bw);
    const Readout lanes1 = banded_run<T>(mode, sa, sb, full, banded, true, -2, 1, bw);
    const Readout lanes3 = banded_run<T>(mode, sa, sb, full, banded, true, -2, 3, bw);
    if (!same_readout(per_pair, want)) fail(where + ": per-pair fills");
    if (!same_readout(lanes1, want)) fail(where + ": lane groups, one thread");
    if (!same_readout(lanes3, want)) fail(where + ": lane groups, three threads");
    // Pairs of different B lengths share groups: fewer groups than pairs.
    if (W > 1 && !(lanes1.groups > 0 && lanes1.groups < static_cast<uint64_t>(count)))
        fail(where + ": no shared groups");
}

// score_and_grad in soft mode: lane groups (the two-lane soft pass, ragged or
// not, through the batch's soft lane runner) against the per-pair passes, which
// in turn equal the scalar level bit for bit; lane results agree within rounding.
struct SoftReadout {
    std::vector<double> scores, grads;
    uint64_t groups = 0;
};

template <typename T>
SoftReadout soft_run(int32_t gap, int32_t mode, const std::vector<std::string>& sa, const std::vector<std::string>& sb,
                     const AlignParams& p, bool interpair, int32_t kernel) {
    SeqPairBatchT<T> batch(1, kTbAuto);
    batch.set_problem_type(gap, mode, kGradSoft);
    batch.engine_settings().fill_interpair = interpair ? 1 : 0;
    std::vector<std::string_view> va(sa.begin(), sa.end()), vb(sb.begin(), sb.end());
    batch.add_many(va, vb, p, std::nullopt, std::nullopt, std::nullopt, kernel);
    batch.score_and_grad(false, false);
    SoftReadout r;
    r.scores = batch.scores();
    const size_t n = sa.size(), nn = p.matrix.size();
    std::vector<double> mats(n * nn), gaps(n * 4);
    batch.copy_grads(mats.data(), gaps.data());
    r.grads = mats;
    r.grads.insert(r.grads.end(), gaps.begin(), gaps.end());
    r.groups = batch.engine().lane_plan_counts().first;
    return r;
}

template <typename T>
void check_soft_runner(std::mt19937& rng, int trial) {
    // The trial cycles gap type on bit 0 and mode on bit 1; every third trial uses a 12-letter
    // alphabet.
    const int32_t gap = trial % 2 ? kLinear : kAffine;
    const int32_t mode = (trial / 2) % 2 ? kLocal : kGlobal;
    const int N = trial % 3 ? 4 : 12;
    const int count = 9;
    std::vector<std::string> sa(count), sb(count);
    for (int k = 0; k < count; ++k) {
        const int la = 5 + static_cast<int>(rng() % 36);
        // Every fourth trial gives equal lengths (uniform groups); otherwise lengths are
        // independent and may be ragged.
        const int lb = trial % 4 == 3 ? la : 5 + static_cast<int>(rng() % 36);
        for (int i = 0; i < la; ++i) sa[k] += kSymbols[rng() % N];
        for (int i = 0; i < lb; ++i) sb[k] += kSymbols[rng() % N];
    }
    // Trial 0 parameters: the first gap set and no NaN, since the tolerance check below could not
    // compare NaNs.
    const AlignParams p = random_params(rng, N, 0);
    const std::string where = std::string(sizeof(T) == 8 ? "f64" : "f32") + (gap == kLinear ? " linear" : " affine") +
                              (mode ? " local" : " global") + " soft runner trial " + std::to_string(trial);
    const SoftReadout scalar = soft_run<T>(gap, mode, sa, sb, p, false, -1);
    const SoftReadout per_pair = soft_run<T>(gap, mode, sa, sb, p, false, -2);
    const SoftReadout lanes = soft_run<T>(gap, mode, sa, sb, p, true, -2);
    // Per-pair passes must equal the scalar level bit for bit.
    for (size_t i = 0; i < scalar.scores.size(); ++i)
        if (!same(per_pair.scores[i], scalar.scores[i])) fail(where + ": per-pair score " + std::to_string(i));
    for (size_t i = 0; i < scalar.grads.size(); ++i)
        if (!same(per_pair.grads[i], scalar.grads[i])) fail(where + ": per-pair count " + std::to_string(i));
    // Relative tolerance 1e-9, floored at an absolute 1e-9: against 1000 a gap of 1e-6 is allowed,
    // against 0.5 only 1e-9.
    const auto close = [](double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); };
    for (size_t i = 0; i < scalar.scores.size(); ++i)
        if (!close(lanes.scores[i], scalar.scores[i])) fail(where + ": lane score " + std::to_string(i));
    for (size_t i = 0; i < scalar.grads.size(); ++i)
        if (!close(lanes.grads[i], scalar.grads[i])) fail(where + ": lane count " + std::to_string(i));
    // Lane grouping must actually have happened, or the lane comparison proves nothing.
    if (lanes.groups == 0) fail(where + ": no lane groups");
}

// The banded group cutter: a group's lane tables stay within the budget whatever
// its members' costs, up to exactly the budget; bands that run apart do not
// share lanes, bands that run together do.
void check_band_cutter() {
    BandCosts sharing;
    sharing.own_cell = 1e9;  // any member pays
    // Scratch band limits; each rows() call writes at offset `at`, so two live BandRows need
    // separate slices.
    std::vector<int32_t> lo(4096), hi(4096);
    const auto rows = [&](int32_t m, int32_t n, const BandCosts& c, const int32_t* guide = nullptr,
                          size_t at = 0) {
        return band_rows<kGlobal>(BandShape{m, n, std::min(2, n), guide}, c, lo.data() + at, hi.data() + at);
    };
    BandGroupCutter cut(sharing, 4, 0x140000, 12);  // 27,306 cells per lane
    const BandRows tall = rows(13652, 1, sharing);     // 13,653 x 2 cells
    const BandRows wide = rows(1, 5, sharing, nullptr, 4000);
    if (!cut.fits(tall)) fail("cutter: a member within the budget alone");
    // After one tall member the lane tables are 13,653 rows, so a 5-column member would widen
    // every lane.
    cut.take(tall);
    if (cut.fits(wide)) fail("cutter: tables of 13,653 x 6 cells");
    // A second member of the same shape leaves the table size unchanged, so it must fit and show a
    // gain.
    if (!cut.fits(tall) || !(cut.gain(tall) > 0.0)) fail("cutter: a second member of the same size");
    cut.take(tall);
    if (!cut.worth()) fail("cutter: a group that pays");
    // clear() resets the cutter for the next case.
    cut.clear();
    const BandRows square = rows(164, 164, sharing);  // 165 x 165 x 48 bytes = 1,306,800
    const BandRows longer = rows(165, 164, sharing, nullptr, 100);
    if (!cut.fits(square)) fail("cutter: 165 x 165 cells");
    cut.take(square);
    // One more row pushes the tables past the budget.
    if (cut.fits(longer)) fail("cutter: 166 x 165 cells");

    // Real costs: two diagonals of 100 rows at offsets 0 and d.
    BandCosts costs;
    costs.own_cell = 1.0;
    costs.group_fixed = 50.0;
    std::vector<int32_t> g0(101), g1(101);
    for (int32_t d : {1, 40}) {
        for (int32_t i = 0; i <= 100; ++i) {
            g0[static_cast<size_t>(i)] = i;
            // The second guide runs d columns right of the diagonal, clamped to the last column
            // 140.
            g1[static_cast<size_t>(i)] = std::min(140, i + d);
        }
        BandGroupCutter c(costs, 2, 0x140000, 24);
        const BandRows a = band_rows<kLocal>(BandShape{100, 140, 4, g0.data()}, costs, lo.data(), hi.data());
        const BandRows b = band_rows<kLocal>(BandShape{100, 140, 4, g1.data()}, costs, lo.data() + 100, hi.data() + 100);
        c.take(a);
        // A member joins only when it fits and its gain is positive.
        const bool joins = c.fits(b) && c.gain(b) > 0.0;
        if (joins) c.take(b);
        // Bands one column apart must join and form a worthwhile group; bands 40 columns apart
        // must stay apart, and a lone member is not worth a group.
        if (joins != (d == 1) || c.worth() != (d == 1)) fail("cutter: bands " + std::to_string(d) + " columns apart");
    }
}

}  // namespace

int main() {
    const int W64 = inter_lanes_f64(), W32 = inter_lanes_f32();
    // Without lane kernels for either type, nothing here can run, so this counts as a failure.
    if (W64 < 1 || W32 < 1) {
        std::printf("no lane kernels on this build\n");
        return 1;
    }
    check_band_cutter();
    // Fixed seed: each check draws from the one generator in call order, so reordering calls
    // changes every later case.
    std::mt19937 rng(2024);
    // Each trial runs all eight type, gap and mode combinations; odd trials add guides, and trials
    // 6, 13, ... add a NaN.
    for (int trial = 0; trial < 60; ++trial) {
        check_fill<double, kAffine, kGlobal>(rng, trial, W64, inter_fill_f64);
        check_fill<double, kAffine, kLocal>(rng, trial, W64, inter_fill_f64);
        check_fill<double, kLinear, kGlobal>(rng, trial, W64, inter_fill_f64);
        check_fill<double, kLinear, kLocal>(rng, trial, W64, inter_fill_f64);
        check_fill<float, kAffine, kGlobal>(rng, trial, W32, inter_fill_f32);
        check_fill<float, kAffine, kLocal>(rng, trial, W32, inter_fill_f32);
        check_fill<float, kLinear, kGlobal>(rng, trial, W32, inter_fill_f32);
        check_fill<float, kLinear, kLocal>(rng, trial, W32, inter_fill_f32);
    }
    // Runner trials alternate global and local mode; soft trials cycle gap type, mode, alphabet
    // size and equal lengths.
    for (int trial = 0; trial < 12; ++trial) {
        check_runner<double>(rng, trial, W64);
        check_runner<float>(rng, trial, W32);
        check_soft_runner<double>(rng, trial);
        check_soft_runner<float>(rng, trial);
    }
    // Any failure, printed or not, makes the exit status 1.
    if (failures) {
        std::printf("%d failures\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
