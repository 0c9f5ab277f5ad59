// Private test hook of the lane-group kernels: runs up to one lane group of pairs
// through a lane kernel and every pair through the scalar per-pair code, and
// returns the differences found (an empty list when they agree).
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "bindings/common.hpp"
#include "dp/banded_fill.hpp"
#include "dp/full_fill.hpp"
#include "kernels/inter_kernels.hpp"
#include "kernels/kernel_table.hpp"
#include "model/encode.hpp"
#include "model/pair_aligner.hpp"
#include "model/settings.hpp"
#include "model/text.hpp"
#include "model/workspace.hpp"
#include "soft/soft_weights.hpp"

namespace varkel::py {
namespace {

using Codes = std::vector<std::vector<uint8_t>>;

// The checks of every public call, made before any lane or table is touched:
// at least one pair and as many B sequences as A sequences, at most max_pairs
// pairs, lengths a DP can index, and letter codes inside the alphabet.
void validate_group(const Codes& a, const Codes& b, const AlignParams& p, size_t max_pairs) {
    // Group fills spare lanes from the last pair (index a.size() - 1), so at least one pair is
    // needed. Each A also needs its own B.
    if (a.empty() || a.size() != b.size())
        throw std::invalid_argument("varkel: _inter_kernel_check() needs as many B sequences as A sequences, at "
                                    "least one (got " + std::to_string(a.size()) + " and " +
                                    std::to_string(b.size()) + ")");
    // max_pairs is the lane count of the kernel under test. When the build has no lanes, the
    // caller passes a.size() itself, so this check then never fires.
    if (a.size() > max_pairs)
        throw std::invalid_argument("varkel: _inter_kernel_check() takes at most " + std::to_string(max_pairs) +
                                    " pairs, one per lane (got " + std::to_string(a.size()) + ")");
    // Codes are checked against p.size(), the alphabet size of the parameters, which is also the
    // side of the N x N matrix that the kernels index.
    const int32_t n_letters = p.size();
    for (const Codes* side : {&a, &b}) {
        for (size_t k = 0; k < side->size(); ++k) {
            const std::vector<uint8_t>& s = (*side)[k];
            // Each sequence's length is checked first, before any of its codes.
            check_sequence_length(s.size());
            for (size_t i = 0; i < s.size(); ++i)
                if (s[i] >= n_letters)
                    throw std::invalid_argument("varkel: letter code " + std::to_string(s[i]) + " at position " +
                                                std::to_string(i) + " of sequence " + (side == &a ? "a" : "b") +
                                                "[" + std::to_string(k) + "] is not below the alphabet size " +
                                                std::to_string(n_letters));
        }
    }
}

// Compares bit patterns, so -0 and +0 differ, while any two NaNs count as equal whatever their
// payloads. A lane kernel must match the scalar code bit for bit, not merely within a tolerance.
template <typename T>
bool same_bits(T a, T b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Collects the differences found, keeping only the first 20 so that a broken kernel gives a short
// list. Values print with 17 significant digits, which is enough to tell any two doubles apart.
struct Report {
    std::vector<std::string> out;
    template <typename... Args>
    void add(Args&&... args) {
        if (out.size() >= 20) return;
        std::ostringstream s;
        s.precision(17);
        (s << ... << args);
        out.push_back(s.str());
    }
};

// One lane group of W lanes: per-lane pointers and lengths, with rows and cols as the longest A
// and longest B over all lanes. Lanes beyond the given pairs repeat the last pair. For example, 2
// pairs on 4 lanes give lanes 2 and 3 pair 1. With spare_empty, those spare lanes get an A length
// of 0, while B keeps its length.
template <typename T>
struct Group {
    int W;
    std::vector<const uint8_t*> pa, pb;
    std::vector<int32_t> la, lb;
    int32_t rows = 0, cols = 0;
    bool ragged = false;
    Group(const Codes& a, const Codes& b, int lanes, bool spare_empty) : W(lanes), pa(lanes), pb(lanes), la(lanes), lb(lanes) {
        const int k = static_cast<int>(a.size());
        for (int l = 0; l < W; ++l) {
            const int src = l < k ? l : k - 1;
            pa[l] = a[src].data();
            pb[l] = b[src].data();
            la[l] = (l >= k && spare_empty) ? 0 : static_cast<int32_t>(a[src].size());
            lb[l] = static_cast<int32_t>(b[src].size());
            rows = std::max(rows, la[l]);
            cols = std::max(cols, lb[l]);
        }
        // ragged is set when any lane's B length differs from lane 0's.
        for (int l = 0; l < W; ++l) ragged = ragged || lb[l] != lb[0];
    }
};

// The group's sequences and lengths into a lane kernel's record.
template <typename Rec, typename T>
void set_group(Rec& r, const Group<T>& grp) {
    // Used for both the Viterbi record and the soft record, which share these field names.
    r.codes_a = grp.pa.data();
    r.lens_a = grp.la.data();
    r.codes_b = grp.pb.data();
    r.cols = grp.cols;
    r.rows = grp.rows;
    // lens_b stays null unless the B lengths differ; when it is null, every lane's B length equals
    // cols.
    r.lens_b = grp.ragged ? grp.lb.data() : nullptr;
}

// The matrix has already been narrowed to T by the caller. The four gap costs are narrowed here,
// and mode and linear are passed as 0/1 flags.
template <typename T>
void fill_record(InterGroupArgsT<T>& g, const Group<T>& grp, const std::vector<T>& mat, int32_t N,
                 const AlignParams& p, bool linear, bool local) {
    set_group(g, grp);
    g.matrix = mat.data();
    g.alphabet_size = N;
    g.gap_open_a = static_cast<T>(p.gap_open_a);
    g.gap_extend_a = static_cast<T>(p.gap_extend_a);
    g.gap_open_b = static_cast<T>(p.gap_open_b);
    g.gap_extend_b = static_cast<T>(p.gap_extend_b);
    g.mode = local ? 1 : 0;
    g.linear = linear ? 1 : 0;
}

// Runs one lane group through a lane kernel: the full-table fill for "fill" and "banded", with
// band arrays for "banded", or the score-only kernel for "score". It then compares each real lane
// with a scalar PairAligner or BandedPairAligner run on the same pair. The result lists the
// differences, at most 20.
template <typename T, int Gap, int Mode>
std::vector<std::string> check_viterbi(const std::string& kind, const Codes& a, const Codes& b, const AlignParams& p,
                                       int32_t band) {
    constexpr bool linear = Gap == kLinear;
    constexpr bool local = Mode == kLocal;
    // W is this build's lane count for T. A count of 0 or less means there is no lane kernel,
    // which is returned as a one-line message rather than raised.
    const int W = std::is_same_v<T, double> ? inter_lanes_f64() : inter_lanes_f32();
    Report rep;
    if (W <= 0) return {"no lane kernels on this build"};
    const bool banded = kind == "banded";
    const int32_t N = p.size();
    if (static_cast<int>(a.size()) > W) throw std::invalid_argument("more pairs than lanes");
    // Only in banded mode do spare lanes get an empty A; their expected contents are checked at
    // the end.
    Group<T> grp(a, b, W, banded);
    std::vector<T> mat(p.matrix.size());
    for (size_t k = 0; k < mat.size(); ++k) mat[k] = static_cast<T>(p.matrix[k]);
    InterGroupArgsT<T> g{};
    fill_record(g, grp, mat, N, p, linear, local);
    // Tables interleave the lanes: cell (i, j) of lane l sits at (i * (cols + 1) + j) * W + l. For
    // example, with cols 3 and W 4, cell (1, 2) of lane 1 is at (1*4 + 2)*4 + 1 = 25.
    const size_t cells = (static_cast<size_t>(grp.rows) + 1) * (static_cast<size_t>(grp.cols) + 1) * W;
    // Linear gaps use one state table and affine gaps three (dp_m, dp_x, dp_y). Unused pointers
    // stay null, so a kernel can tell the two apart.
    const size_t nstates = linear ? 1 : 3;
    // Tables pre-filled with a marker, so that a cell the fill should write but
    // does not shows up.
    std::vector<T> tabs[3];
    // 12345 marks unwritten cells: any cell the scalar code expects but the kernel never wrote
    // shows up as a difference, or in the stale count below.
    for (size_t s = 0; s < nstates; ++s) tabs[s].assign(cells, static_cast<T>(12345.0));
    // Outputs start at -7, so an unwritten score or end shows up as a difference.
    std::vector<T> scores(W, T(-7));
    std::vector<int32_t> er(W, -7), ec(W, -7);
    g.dp_m = tabs[0].data();
    g.dp_x = linear ? nullptr : tabs[1].data();
    g.dp_y = linear ? nullptr : tabs[2].data();
    g.scores = scores.data();
    g.end_rows = er.data();
    g.end_cols = ec.data();

    // Scalar aligners, one per real pair.
    const int k = static_cast<int>(a.size());
    // blo/bhi hold each lane's band per row, and rlo/rhi the union of the padded bands of all
    // lanes per row. c0 holds the last row of a lane's column 0 that its band reaches, and r0 its
    // last column of row 0.
    std::vector<int32_t> blo, bhi, rlo, rhi, c0(W, 0), r0(W, 0);
    std::vector<BandedPairAligner<T, Gap, Mode>> bal(banded ? k : 0);
    std::vector<DpWorkspace<T>> bws(banded ? k : 0);
    if (banded) {
        const size_t R1 = static_cast<size_t>(grp.rows) + 1;
        // lo 1 > hi 0 marks an empty band. Rows past a lane's own A length, and every row of a
        // spare lane, keep that empty band. The union starts as the empty range [cols + 1, 0], so
        // min and max build it up.
        blo.assign(R1 * W, 1);
        bhi.assign(R1 * W, 0);
        rlo.assign(R1, grp.cols + 1);
        rhi.assign(R1, 0);
        for (int l = 0; l < k; ++l) {
            auto& al = bal[l];
            // Each real pair is solved once by the scalar banded aligner. Its tables in bws[l] are
            // the reference, and its band rows feed the kernel record.
            al.set_problem(a[l].data(), a[l].size(), b[l].data(), b[l].size(), p, band, {});
            al.compute_viterbi(bws[l]);
            const int32_t m = al.rows;
            for (int32_t i = 1; i <= m; ++i) {
                blo[i * W + l] = al.band_lo(i);
                bhi[i * W + l] = al.band_hi(i);
                int32_t plo, phi;
                al.band_pad_range(i, plo, phi);
                // The row union is clamped to start at column 1; column 0 is described per lane by
                // col0_last_row instead.
                rlo[i] = std::min(rlo[i], std::max(plo, 1));
                rhi[i] = std::max(rhi[i], phi);
            }
            int32_t last = 0;
            // Walks down only while the guide stays within the band. For example, with guide[1..4]
            // = 1, 2, 5, 3 and band 2, last = 2: the loop stops at i = 3 even though guide[4]
            // would pass.
            for (int32_t i = 1; i <= m && al.guide[i] <= al.band; ++i) last = i;
            c0[l] = last;
            r0[l] = al.band_hi(0);
        }
        g.band_lo = blo.data();
        g.band_hi = bhi.data();
        g.row_lo = rlo.data();
        g.row_hi = rhi.data();
        g.col0_last_row = c0.data();
        g.row0_last_col = r0.data();
    }

    // The score-only kernel gets row buffers of cols + 1 cells per lane and state, pre-filled with
    // 99, in place of the full tables. tabs is then left alone, and only the scores are compared
    // below.
    if (kind == "score") {
        std::vector<T> rowbuf[3];
        for (size_t s = 0; s < nstates; ++s) rowbuf[s].assign((static_cast<size_t>(grp.cols) + 1) * W, T(99));
        g.dp_m = rowbuf[0].data();
        g.dp_x = linear ? nullptr : rowbuf[1].data();
        g.dp_y = linear ? nullptr : rowbuf[2].data();
        if constexpr (std::is_same_v<T, double>)
            inter_score_only_f64(&g);
        else
            inter_score_only_f32(&g);
    } else if constexpr (std::is_same_v<T, double>) {
        inter_fill_f64(&g);
    } else {
        inter_fill_f32(&g);
    }

    // The reference for each real lane is either the banded aligner's stored tables or a fresh
    // full-table PairAligner (band 0). The latter's fill_scores_ writes into a workspace grown to
    // its cell count.
    for (int l = 0; l < k; ++l) {
        const int32_t m = static_cast<int32_t>(a[l].size());
        const int32_t n = static_cast<int32_t>(b[l].size());
        const T* ref[3];
        // Both references are read row-major with n + 1 columns per row, while the lane tables use
        // cols + 1, the group's widest B.
        int64_t stride = n + 1;
        double score;
        int32_t ei, ej;
        PairAligner<T, Gap, Mode> al;
        DpWorkspace<T> ws;
        if (banded) {
            const auto& ba = bal[l];
            const auto& w = bws[l];
            if constexpr (linear) {
                ref[0] = w.v.data();
            } else {
                ref[0] = w.vm.data();
                ref[1] = w.vx.data();
                ref[2] = w.vy.data();
            }
            score = ba.viterbi_score;
            ei = ba.end_i;
            ej = ba.end_j;
        } else {
            al.set_problem(a[l].data(), a[l].size(), b[l].data(), b[l].size(), p, 0);
            const size_t c = static_cast<size_t>(al.cell_count);
            if constexpr (linear) {
                grow_to(ws.v, c);
                ref[0] = ws.v.data();
            } else {
                grow_to(ws.vm, c);
                grow_to(ws.vx, c);
                grow_to(ws.vy, c);
                ref[0] = ws.vm.data();
                ref[1] = ws.vx.data();
                ref[2] = ws.vy.data();
            }
            al.fill_scores_(ws);
            score = al.viterbi_score;
            ei = al.end_i;
            ej = al.end_j;
        }
        // Score mode compares only the final score, bit for bit, after the lane's T value is
        // widened to double.
        if (kind == "score") {
            if (!same_bits(static_cast<double>(scores[l]), score))
                rep.add("lane ", l, ": score ", scores[l], " != ", score);
            continue;
        }
        // End cells are compared only in local mode, together with the score.
        if (local && !(same_bits(static_cast<double>(scores[l]), score) && er[l] == ei && ec[l] == ej))
            rep.add("lane ", l, ": local end ", scores[l], " (", er[l], ",", ec[l], ") != ", score, " (", ei, ",", ej,
                    ")");
        const size_t pitch = static_cast<size_t>(grp.cols) + 1;
        for (size_t s = 0; s < nstates; ++s) {
            for (int32_t i = 0; i <= m; ++i) {
                int32_t lo = 0, hi = n;
                // In banded mode only the padded band of each row is compared. Cells outside it
                // are covered only by the marker scan below.
                if (banded) bal[l].band_pad_range(i, lo, hi);
                for (int32_t j = lo; j <= hi; ++j) {
                    const T got = tabs[s][(i * pitch + j) * W + l];
                    const T want = ref[s][i * stride + j];
                    if (!same_bits(got, want)) rep.add("lane ", l, " state ", s, " cell (", i, ",", j, "): ", got, " != ", want);
                }
            }
        }
    }
    // Under non-finite costs (or results that overflow) a walk may leave the band: the whole tables must then
    // read -infinity outside the computed cells, never what was there before.
    bool overflow = false;
    // An aligner whose Viterbi score is not finite counts as overflow.
    for (const auto& ba : bal) overflow = overflow || !std::isfinite(ba.viterbi_score);
    // The marker scan runs only in banded mode, and only when a cost is non-finite or some score
    // overflowed.
    if (banded && (!params_all_finite<T>(p) || overflow)) {
        size_t stale = 0;
        for (size_t s = 0; s < nstates; ++s)
            for (T v : tabs[s]) stale += v == static_cast<T>(12345.0);
        if (stale) rep.add("non-finite costs: ", stale, " cells keep an earlier value");
    }
    // Banded spare lanes hold -inf in every computed cell and score 0 at (0, 0).
    if (banded) {
        const size_t pitch = static_cast<size_t>(grp.cols) + 1;
        for (int l = k; l < W; ++l) {
            // A banded spare lane has an empty A, so in local mode its result must be score 0
            // ending at (0, 0).
            if (local && !(scores[l] == T(0) && er[l] == 0 && ec[l] == 0)) rep.add("spare lane ", l, ": local end");
            // Spare lanes are checked over the union of the padded bands (rlo to rhi) of every
            // row, in each state.
            for (int32_t i = 1; i <= grp.rows; ++i)
                for (int32_t j = rlo[i]; j <= rhi[i]; ++j)
                    for (size_t s = 0; s < nstates; ++s)
                        if (!(tabs[s][(i * pitch + j) * W + l] == -std::numeric_limits<T>::infinity()))
                            rep.add("spare lane ", l, " cell (", i, ",", j, ") not -inf");
        }
    }
    return rep.out;
}


// The checks of a soft lane call's arguments: one or two pairs, no empty
// sequence, every code a letter of the parameters' alphabet, and (when given)
// a column count that covers every B.
void check_soft_lanes(const Codes& a, const Codes& b, const AlignParams& p, int32_t cols) {
    // The pair cap is kSoftInterLanes, the soft kernel's lane count.
    validate_group(a, b, p, kSoftInterLanes);
    size_t longest_b = 0;
    for (const Codes* side : {&a, &b})
        for (const auto& seq : *side) {
            // Empty sequences are rejected on both sides. Each sequence is limited to 100000
            // letters, the same limit cols gets below.
            if (seq.empty()) throw std::invalid_argument("varkel: a soft lane needs letters on both sides");
            if (seq.size() > 100000) throw std::invalid_argument("varkel: sequence too long for a lane check");
        }
    for (const auto& seq : b) longest_b = std::max(longest_b, seq.size());
    // cols 0 means the group's own widest B; any other cols must lie in [longest B, 100000]. For
    // example, B lengths 5 and 8 accept cols 0 or 8 to 100000 and reject 7.
    if (cols != 0 && (cols < 0 || static_cast<size_t>(cols) < longest_b || cols > 100000))
        throw std::invalid_argument("varkel: cols " + std::to_string(cols) + " does not cover every B");
}

// Runs one soft lane call (pairs beyond the given ones repeat the last) and
// returns its raw outputs per real lane. cols > 0 widens the group as a longer
// member would; lengths that differ from cols are passed per lane.
struct SoftLaneRun {
    // log_z and ok hold one value per lane, grad W * N * N values and gaps 4 per lane. post is
    // interleaved: row r of lane l sits at r * W + l.
    std::vector<double> log_z, grad, gaps;
    std::vector<int32_t> ok, post;
    int32_t rows = 0, cols = 0;
};

SoftLaneRun run_soft_lanes(const Codes& a, const Codes& b, const AlignParams& p, bool affine, bool local,
                           double temperature, int32_t cols, bool posterior, bool& usable_weights) {
    constexpr int W = kSoftInterLanes;
    check_soft_lanes(a, b, p, cols);
    // Written as a negated test, so NaN is rejected along with 0, negative and infinite
    // temperatures.
    if (!(temperature > 0.0 && std::isfinite(temperature)))
        throw std::invalid_argument("varkel: temperature must be finite and > 0");
    // spare_empty is false here, so spare lanes run the last pair in full.
    Group<double> grp(a, b, W, false);
    if (cols > grp.cols) grp.cols = cols;
    // Widening cols makes every lane with a shorter B ragged, so per-lane B lengths are passed.
    // For example, B lengths 5 and 5 with cols 8 set ragged.
    for (int l = 0; l < W; ++l) grp.ragged = grp.ragged || grp.lb[l] != grp.cols;
    SoftInterArgs s{};
    std::vector<double> exp_matrix;
    SoftLaneRun r;
    // prepare_soft_weights fills exp_matrix and the weight fields of s for the given temperature,
    // with its second argument true for linear gaps. If it reports the weights unusable, no kernel
    // runs and r is returned empty.
    usable_weights = prepare_soft_weights(p, !affine, exp_matrix, s, temperature);
    if (!usable_weights) return r;
    const int32_t N = p.size();
    // Work areas pre-filled with values the kernel must not rely on.
    AlignedVector<double> scratch(soft_inter_scratch_doubles(grp.rows, grp.cols), -3.0);
    std::vector<int32_t> exps(soft_inter_row_exps(grp.rows), -7);
    r.log_z.assign(W, -1.0);
    r.grad.assign(static_cast<size_t>(W) * N * N, -1.0);
    r.gaps.assign(4 * W, -1.0);
    r.ok.assign(W, -1);
    r.post.assign((static_cast<size_t>(grp.rows) + 1) * W, -1);
    r.rows = grp.rows;
    r.cols = grp.cols;
    set_group(s, grp);
    s.mode = local ? 1 : 0;
    s.scratch = scratch.data();
    s.row_exps = exps.data();
    s.log_z = r.log_z.data();
    s.grad_matrix = r.grad.data();
    s.grad_gaps = r.gaps.data();
    s.lane_ok = r.ok.data();
    // When posteriors are not requested a null pointer is passed, and r.post keeps its -1s.
    s.posterior = posterior ? r.post.data() : nullptr;
    const KernelTable* kt = kernel_table_for(0);
    // A build without a soft lane kernel in kernel_table_for(0) raises runtime_error rather than
    // returning a message, unlike the Viterbi check.
    if (!kt || !kt->inter_soft) throw std::runtime_error("varkel: no soft lane kernel on this build");
    kt->inter_soft(&s);
    return r;
}

// The shared soft pass against each pair's own log-space pass.
template <int Gap, int Mode>
std::vector<std::string> check_soft(const Codes& a, const Codes& b, const AlignParams& p, double temperature) {
    constexpr int W = kSoftInterLanes;
    Report rep;
    bool usable;
    const SoftLaneRun r = run_soft_lanes(a, b, p, Gap == kAffine, Mode == kLocal, temperature, 0, true, usable);
    if (!usable) return {"weights unusable"};
    const int32_t N = p.size();
    // Relative tolerance 1e-9, taken as absolute below magnitude 1. For example, 1000 and
    // 1000.0000005 differ by 5e-7, which is at most 1e-6, so they pass.
    const auto close = [](double x, double y) {
        return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)));
    };
    for (int l = 0; l < static_cast<int>(a.size()); ++l) {
        PairAligner<double, Gap, Mode> al;
        DpWorkspace<double> ws;
        al.set_problem(a[l].data(), a[l].size(), b[l].data(), b[l].size(), p, 0);
        al.set_soft_temperature(temperature);
        al.soft_impl = kSoftLog;
        al.compute_forward_back(ws);
        AlignParams g(*p.alphabet);
        if (al.soft_grad_cached)
            al.add_cached_soft_grad(g);
        else
            al.add_soft_counts(ws, g);
        // A lane the kernel did not mark usable (ok != 1) is reported and skipped; the reference
        // has already been computed by then.
        if (r.ok[l] != 1) {
            rep.add("lane ", l, ": not usable");
            continue;
        }
        // The lane's log_z is multiplied by temperature before the comparison. For example, at
        // temperature 2 a lane value of 1.5 must match a reference of 3.0.
        if (!close(r.log_z[l] * temperature, al.log_z))
            rep.add("lane ", l, ": score ", r.log_z[l] * temperature, " != ", al.log_z);
        for (int32_t k = 0; k < N * N; ++k)
            if (!close(r.grad[static_cast<size_t>(l) * N * N + k], g.matrix[k]))
                rep.add("lane ", l, ": grad[", k, "] ", r.grad[static_cast<size_t>(l) * N * N + k], " != ", g.matrix[k]);
        const double want[4] = {g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b};
        for (int k = 0; k < 4; ++k)
            if (!close(r.gaps[4 * l + k], want[k])) rep.add("lane ", l, ": gap grad ", k, " ", r.gaps[4 * l + k], " != ", want[k]);
        // Posterior rows only need a column within [0, length of B]; their values are not compared
        // with the reference.
        for (int32_t row = 0; row <= static_cast<int32_t>(a[l].size()); ++row) {
            const int32_t c = r.post[static_cast<size_t>(row) * W + l];
            if (c < 0 || c > static_cast<int32_t>(b[l].size())) rep.add("lane ", l, ": posterior row ", row, " column ", c);
        }
    }
    return rep.out;
}

// Maps the runtime affine and local flags to the compile-time check_viterbi instance.
template <typename T>
std::vector<std::string> dispatch(const std::string& kind, bool affine, bool local, const Codes& a, const Codes& b,
                                  const AlignParams& p, int32_t band) {
    if (affine)
        return local ? check_viterbi<T, kAffine, kLocal>(kind, a, b, p, band)
                     : check_viterbi<T, kAffine, kGlobal>(kind, a, b, p, band);
    return local ? check_viterbi<T, kLinear, kLocal>(kind, a, b, p, band)
                 : check_viterbi<T, kLinear, kGlobal>(kind, a, b, p, band);
}

}  // namespace

void register_inter_check(nb::module_& m) {
    m.def(
        "_inter_kernel_check",
        [](const std::string& kind, bool f32, bool affine, bool local, const Codes& a, const Codes& b,
           const AlignParams& p, int32_t band, double temperature) {
            // kind is validated before anything else, including the lane count that depends on it.
            if (kind != "fill" && kind != "score" && kind != "banded" && kind != "soft")
                throw std::invalid_argument("varkel: _inter_kernel_check() kind must be \"fill\", \"score\", "
                                            "\"banded\" or \"soft\", got " + dquote(kind));
            // Soft checks use the fixed soft lane count whatever f32 says, since the soft path
            // always runs in double.
            const int32_t lanes = kind == "soft" ? kSoftInterLanes : f32 ? inter_lanes_f32() : inter_lanes_f64();
            // Without a lane kernel the pair cap becomes a.size(), so validation still runs and
            // check_viterbi then returns its no-kernel message.
            validate_group(a, b, p, lanes > 0 ? static_cast<size_t>(lanes) : a.size());
            if (kind == "soft") {
                // The temperature is checked here, and run_soft_lanes checks it again.
                check_soft_temperature(temperature);
                if (affine)
                    return local ? check_soft<kAffine, kLocal>(a, b, p, temperature)
                                 : check_soft<kAffine, kGlobal>(a, b, p, temperature);
                return local ? check_soft<kLinear, kLocal>(a, b, p, temperature)
                             : check_soft<kLinear, kGlobal>(a, b, p, temperature);
            }
            return f32 ? dispatch<float>(kind, affine, local, a, b, p, band)
                       : dispatch<double>(kind, affine, local, a, b, p, band);
        },
        "kind"_a, "f32"_a, "affine"_a, "local"_a, "a"_a, "b"_a, "params"_a, "band"_a = 0, "temperature"_a = 1.0,
        "Private test hook: compare a lane kernel with the per-pair scalar code on one lane group.");
    // Unlike the checker, this hook returns the raw outputs: weights_usable and, only when the
    // weights are usable, one dict per given pair. Spare lanes are left out.
    m.def(
        "_soft_lanes",
        [](const Codes& a, const Codes& b, const AlignParams& p, bool affine, bool local, double temperature,
           int32_t cols, bool posterior) {
            bool usable;
            const SoftLaneRun r = run_soft_lanes(a, b, p, affine, local, temperature, cols, posterior, usable);
            nb::dict d;
            d["weights_usable"] = usable;
            nb::list lanes;
            const size_t nn = static_cast<size_t>(p.size()) * static_cast<size_t>(p.size());
            for (size_t l = 0; usable && l < a.size(); ++l) {
                nb::dict lane;
                lane["log_z"] = r.log_z[l];
                lane["ok"] = r.ok[l];
                // Each lane's gradient is its own N * N slice of the interleaved buffer, from l *
                // nn to (l + 1) * nn.
                lane["grad"] = std::vector<double>(r.grad.begin() + l * nn, r.grad.begin() + (l + 1) * nn);
                lane["gaps"] = std::vector<double>(r.gaps.begin() + 4 * l, r.gaps.begin() + 4 * (l + 1));
                std::vector<int32_t> post;
                // The posterior list has rows + 1 entries, the group's longest A plus one; it is
                // empty when posterior is false.
                for (int32_t row = 0; posterior && row <= r.rows; ++row)
                    post.push_back(r.post[static_cast<size_t>(row) * kSoftInterLanes + l]);
                lane["posterior"] = post;
                lanes.append(lane);
            }
            d["lanes"] = lanes;
            return d;
        },
        "a"_a, "b"_a, "params"_a, "affine"_a, "local"_a, "temperature"_a = 1.0, "cols"_a = 0, "posterior"_a = true,
        "Private test hook: one call of the soft lane pass over one or two pairs (codes), its raw outputs per lane.");
}

}  // namespace varkel::py
