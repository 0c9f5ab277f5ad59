// Drives the aligners at the vector level (0) and at the scalar code (-1) on
// random problems and compares, bit for bit: scores, end cells and states, every
// cell of the score tables or pointer planes, Hirschberg moves, hard counts and
// the score-only fills; the per-pair scaled soft passes (scores, counts, posterior
// columns, range failures). Exit 0 and "all checks passed" on success, naming the
// copy of the soft kernels that the table took (on x86-64 the FMA copy or the
// plain one, by the processor).
//
// Built without Python from the numeric core (src/model, src/dp, src/soft,
// src/kernels) with this file as main; tests/test_native.py builds and runs it,
// also for aarch64 under qemu-user.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dp/viterbi_driver.hpp"
#include "kernels/kernel_table.hpp"
#include "kernels/soft_kernels.hpp"
#include "model/alphabet.hpp"
#include "model/isa.hpp"
#include "model/pair_aligner.hpp"
#include "model/params.hpp"
#include "kernels/soft_pair_args.hpp"

using namespace varkel;

namespace {

// Failed comparisons; every one is counted, but only the first 20 are printed.
int failures = 0;
// Total comparisons made, reported by main in both outcomes.
long checks = 0;
// Comparisons of the Viterbi runs that gave results, and of runs that both
// levels refused with the same error.
long viterbi_results = 0, viterbi_errors = 0;

// Bit equality, except that any two NaNs count as equal; a NaN against a number never matches, and
// 0.0 differs from -0.0.
template <typename T>
bool same(T a, T b) {
    if (a != a || b != b) return a != a && b != b;
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

void fail(const std::string& what, const std::string& where) {
    if (failures < 20) std::printf("FAIL %s [%s]\n", what.c_str(), where.c_str());
    ++failures;
}

// One random problem: the two coded sequences, the scoring parameters, and a name used in failure
// messages.
struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams p;
    std::string name;
};

// Banded aligners take the extra arguments 3 and an empty int32 vector; unbanded ones take 0.
template <typename AL>
void load(AL& al, const Problem& pr) {
    if constexpr (AL::kBanded)
        al.set_problem(pr.a.data(), pr.a.size(), pr.b.data(), pr.b.size(), pr.p, 3, std::vector<int32_t>{});
    else
        al.set_problem(pr.a.data(), pr.a.size(), pr.b.data(), pr.b.size(), pr.p, 0);
}

// One aligner's run: the error it raised, or its results.
template <typename AL>
struct Run {
    AL al;
    DpWorkspace<typename AL::Scalar> ws;
    std::string error;
    AlignParams grad;
    double score_only = 0;
    // The count record is built from the problem's alphabet, so its matrix has the same size as
    // the problem's matrix.
    explicit Run(const Problem& pr) : grad(*pr.p.alphabet) {}
};

// Order matters: load, traceback settings, level, then the Viterbi fill, and the hard counts read
// that fill's workspace. The score-only pass runs last in its own workspace, so it leaves the
// tables that compare reads intact.
template <typename AL>
void run(Run<AL>& r, const Problem& pr, int32_t level, int32_t tb, bool rowwise, int32_t cutoff) {
    using T = typename AL::Scalar;
    try {
        load(r.al, pr);
        if constexpr (AL::kBanded) {
            // Banded aligners always use the score traceback and ignore the traceback, rowwise and
            // cutoff arguments.
            r.al.traceback = kTbScores;
        } else {
            r.al.set_traceback(tb, resolve_auto_traceback<T, AL::kGap, AL::kMode>());
            r.al.rowwise = rowwise ? 1 : 0;
            r.al.hb_cutoff = cutoff;
        }
        r.al.isa_level = level;
        r.al.compute_viterbi(r.ws);
        r.al.add_hard_counts(r.ws, r.grad);
        if constexpr (!AL::kBanded) {
            DpWorkspace<T> ws2;
            r.score_only = r.al.compute_score_only(ws2);
        }
    } catch (const std::exception& e) {
        r.error = e.what();
    }
}

template <typename AL>
void compare(const Problem& pr, int32_t tb, bool rowwise, int32_t cutoff, const char* kind) {
    using T = typename AL::Scalar;
    // ref runs the scalar code at kIsaScalar; vec runs the level-0 kernels on the same problem.
    Run<AL> ref(pr), vec(pr);
    run(ref, pr, kIsaScalar, tb, rowwise, cutoff);
    run(vec, pr, 0, tb, rowwise, cutoff);
    const std::string where = pr.name + " " + kind + " tb=" + std::to_string(tb) + (rowwise ? " rowwise" : "");
    ++checks;
    // The two levels must raise the same message or both raise none.
    if (ref.error != vec.error) return fail("error " + ref.error + " / " + vec.error, where);
    // Both refusing with the same error is a passing case, counted separately so main can demand
    // that refusals occur.
    if (!ref.error.empty()) {
        ++viterbi_errors;
        return;
    }
    ++viterbi_results;
    const AL& a = ref.al;
    const AL& b = vec.al;
    if (!same(a.viterbi_score, b.viterbi_score)) fail("score", where);
    if (a.end_i != b.end_i || a.end_j != b.end_j) fail("end cell", where);
    if (AL::kGap == kAffine && a.end_state != b.end_state) fail("end state", where);
    if (a.moves_kept != b.moves_kept || a.moves != b.moves) fail("moves", where);
    if (a.path_start_i != b.path_start_i || a.path_start_j != b.path_start_j) fail("path start", where);
    for (size_t k = 0; k < ref.grad.matrix.size(); ++k)
        if (!same(ref.grad.matrix[k], vec.grad.matrix[k])) {
            fail("hard counts", where);
            break;
        }
    if (!same(ref.grad.gap_open_a, vec.grad.gap_open_a) || !same(ref.grad.gap_extend_a, vec.grad.gap_extend_a) ||
        !same(ref.grad.gap_open_b, vec.grad.gap_open_b) || !same(ref.grad.gap_extend_b, vec.grad.gap_extend_b))
        fail("hard gap counts", where);
    if constexpr (!AL::kBanded) {
        if (!same(ref.score_only, vec.score_only)) fail("score only", where);
        // When no moves are kept, the score-only pass must also reproduce the fill's own score.
        if (a.moves_kept == 0 && !same(vec.score_only, a.viterbi_score)) fail("score only vs fill", where);
    }
    // Every cell of the tables or planes both kept.
    if (a.moves_kept || b.moves_kept) return;
    const int32_t m = a.rows, n = a.cols;
    // Pointer planes are compared when both runs kept them and score tables when neither did;
    // mixed cases and linear runs skip the cell check.
    if (AL::kGap == kAffine && a.pointers_kept && b.pointers_kept) {
        const uint8_t* pa[3] = {ref.ws.ptr_m.data(), ref.ws.ptr_x.data(), ref.ws.ptr_y.data()};
        const uint8_t* pb[3] = {vec.ws.ptr_m.data(), vec.ws.ptr_x.data(), vec.ws.ptr_y.data()};
        for (int st = 0; st < 3; ++st)
            for (int32_t i = 0; i <= m; ++i)
                for (int32_t j = 0; j <= n; ++j)
                    if (a.pointer_at(pa[st], i, j) != b.pointer_at(pb[st], i, j))
                        return fail("pointer byte (" + std::to_string(i) + "," + std::to_string(j) + ") plane " +
                                        std::to_string(st),
                                    where);
    } else if (AL::kGap == kAffine && !a.pointers_kept && !b.pointers_kept) {
        const T* ta[3] = {ref.ws.vm.data(), ref.ws.vx.data(), ref.ws.vy.data()};
        const T* tbl[3] = {vec.ws.vm.data(), vec.ws.vx.data(), vec.ws.vy.data()};
        for (int st = 0; st < 3; ++st)
            for (int32_t i = 0; i <= m; ++i)
                for (int32_t j = 0; j <= n; ++j)
                    if (!same(a.cell_at(ta[st], i, j), b.cell_at(tbl[st], i, j)))
                        return fail("table cell (" + std::to_string(i) + "," + std::to_string(j) + ") table " +
                                        std::to_string(st),
                                    where);
    }
}

// Element-wise comparison with same, after the lengths match.
template <typename T>
bool same_rows(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k])) return false;
    return true;
}

// The Hirschberg passes one by one, the level's kernels against the scalar
// passes: half sweeps (both directions, both carries, with and without a start
// gap), base-case planes and exit values, local box passes (both directions).
template <typename T>
void check_hb_passes(const Problem& pr, std::mt19937_64& rng) {
    using AL = PairAligner<T, kAffine, kLocal>;
    AL al;
    load(al, pr);
    const int32_t m = al.rows, n = al.cols;
    // Rows are drawn modulo m, so an empty A is skipped.
    if (m == 0) return;
    const std::string where = pr.name + (std::is_same_v<T, float> ? " f32" : " f64");
    for (bool pmax : {false, true}) {
        al.traceback = pmax ? kTbHirschbergPmax : kTbHirschberg;
        const HbPasses<AL> ref = hb_scalar_passes<AL>(pmax);
        const HbPasses<AL> vec = dp::hb_passes_for(al, kernel_table_for(0));
        DpWorkspace<T> wr, wv;
        for (int rep = 0; rep < 3; ++rep) {
            // i0 lies in [0, m - 1] and i1 in (i0, m], so each box has at least one row; j0 and j1
            // satisfy 0 <= j0 <= j1 <= n, so the width may be 0. For example, m = 5 and i0 = 3
            // give i1 = 4 or 5.
            const int32_t i0 = static_cast<int32_t>(rng() % static_cast<uint64_t>(m));
            const int32_t i1 = i0 + 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(m - i0));
            const int32_t j0 = static_cast<int32_t>(rng() % static_cast<uint64_t>(n + 1));
            const int32_t j1 = j0 + static_cast<int32_t>(rng() % static_cast<uint64_t>(n - j0 + 1));
            const int32_t w = j1 - j0, R = i1 - i0;
            const bool flag = rng() % 2 == 0;
            for (bool forward : {true, false}) {
                std::vector<T> r[3], v[3];
                // All three rows start at 7 for both runs, so a slot only matches if both runs
                // write the same value or both leave it untouched.
                for (int k = 0; k < 3; ++k) r[k].assign(static_cast<size_t>(w) + 1, T(7)), v[k] = r[k];
                // The backward sweep starts at the box's last row and column and steps by -1.
                const int32_t row0 = forward ? i0 : i1 - 1, col0 = forward ? j0 : j1 - 1, step = forward ? 1 : -1;
                ref.sweep(ref, al, wr, row0, step, col0, step, R, w, flag, r[0].data(), r[1].data(), r[2].data());
                vec.sweep(vec, al, wv, row0, step, col0, step, R, w, flag, v[0].data(), v[1].data(), v[2].data());
                ++checks;
                if (!same_rows(r[0], v[0]) || !same_rows(r[1], v[1]) || !same_rows(r[2], v[2]))
                    fail(std::string("half sweep") + (pmax ? " pmax" : "") + (forward ? " forward" : " backward"),
                         where);
            }
            if (!pmax && (R > 0 || w > 0)) {
                HbLeafFill<T> lr, lv;
                ref.leaf_fill(ref, al, wr, i0, j0, R, w, flag, lr);
                vec.leaf_fill(vec, al, wv, i0, j0, R, w, flag, lv);
                ++checks;
                if (!same(lr.exit_m, lv.exit_m) || !same(lr.exit_x, lv.exit_x) || !same(lr.exit_y, lv.exit_y))
                    fail("base-case exit values", where);
                // Finds cell (i, j) of plane st: flat rows of w + 1 bytes, or striped rows of L *
                // (S + 1) bytes, with column 0 first and column j in segment slot (j - 1) % S of
                // lane (j - 1) / S. For example, S = 4, L = 2 and j = 6 give 2 * (i * 5 + 2) + 1.
                auto byte_at = [&](const HbLeafFill<T>& f, const DpWorkspace<T>& ws, int st, int32_t i, int32_t j) {
                    size_t idx;
                    const size_t S = static_cast<size_t>(f.segment_length), L = static_cast<size_t>(f.segment_lanes);
                    if (!f.striped)
                        idx = static_cast<size_t>(i) * (static_cast<size_t>(w) + 1) + static_cast<size_t>(j);
                    else if (j == 0)
                        idx = static_cast<size_t>(i) * (S + 1) * L;
                    else
                        idx = L * (static_cast<size_t>(i) * (S + 1) + 1 + static_cast<size_t>(j - 1) % S) +
                              static_cast<size_t>(j - 1) / S;
                    return ws.hb_leaf[static_cast<size_t>(st) * f.plane + idx];
                };
                for (int st = 0; st < 3; ++st)
                    for (int32_t i = 0; i <= R; ++i)
                        for (int32_t j = 0; j <= w; ++j)
                            if (byte_at(lr, wr, st, i, j) != byte_at(lv, wv, st, i, j)) {
                                fail("base-case byte (" + std::to_string(i) + "," + std::to_string(j) + ") plane " +
                                         std::to_string(st),
                                     where);
                                // Leaves all three loops after the first mismatched byte, so each
                                // base case adds at most one failure.
                                i = R + 1;
                                st = 3;
                                break;
                            }
            }
        }
        // Local box passes: forward over the whole problem, reverse from a cell.
        int32_t bi0, bj0, bi1, bj1;
        // The forward box pass spans the whole problem and returns its best score with the cell
        // where it is reached.
        const T f0 = ref.local_pass(ref, al, wr, true, m, n, bi0, bj0);
        const T f1 = vec.local_pass(vec, al, wv, true, m, n, bi1, bj1);
        ++checks;
        if (!same(f0, f1) || bi0 != bi1 || bj0 != bj1) fail(std::string("forward box") + (pmax ? " pmax" : ""), where);
        // The reverse pass starts from a random cell with row 1..m and column 1..n, or column 0
        // when B is empty.
        al.end_i = 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(m));
        al.end_j = n == 0 ? 0 : 1 + static_cast<int32_t>(rng() % static_cast<uint64_t>(n));
        const T r0 = ref.local_pass(ref, al, wr, false, al.end_i, al.end_j, bi0, bj0);
        const T r1 = vec.local_pass(vec, al, wv, false, al.end_i, al.end_j, bi1, bj1);
        ++checks;
        if (!same(r0, r1) || bi0 != bi1 || bj0 != bj1) fail(std::string("reverse box") + (pmax ? " pmax" : ""), where);
    }
}

// One soft pass: the error it raised, or its results.
template <typename AL>
struct SoftRun {
    AL al;
    DpWorkspace<typename AL::Scalar> ws;
    std::string error;
};

// Runs the scaled forward-backward with posteriors requested at the given temperature; any
// exception message is kept, as in run.
template <typename AL>
void soft_run(SoftRun<AL>& r, const Problem& pr, int32_t level, double temperature) {
    try {
        load(r.al, pr);
        r.al.isa_level = level;
        r.al.soft_impl = kSoftScaled;
        r.al.set_soft_temperature(temperature);
        r.al.want_posterior = 1;
        r.al.compute_forward_back(r.ws);
    } catch (const std::exception& e) {
        r.error = e.what();
    }
}

// Soft comparisons where both levels gave results, and where both raised the same error.
long soft_passes = 0, soft_failures = 0;

// The per-pair scaled soft pass at level 0 against the plain routine.
template <typename AL>
void compare_soft(const Problem& pr, double temperature, const char* kind) {
    SoftRun<AL> ref, vec;
    soft_run(ref, pr, kIsaScalar, temperature);
    soft_run(vec, pr, 0, temperature);
    const std::string where = pr.name + " soft " + kind + " T=" + std::to_string(temperature);
    ++checks;
    if (ref.error != vec.error) return fail("soft error " + ref.error + " / " + vec.error, where);
    if (!ref.error.empty()) {
        ++soft_failures;
        return;
    }
    ++soft_passes;
    const AL& a = ref.al;
    const AL& b = vec.al;
    if (!same(a.log_z, b.log_z)) fail("soft score", where);
    if (!same_rows(a.soft_grad_matrix, b.soft_grad_matrix)) fail("soft counts", where);
    for (int k = 0; k < 4; ++k)
        if (!same(a.soft_grad_gaps[k], b.soft_grad_gaps[k])) fail("soft gap counts", where);
    // The posterior containers are compared whole, so their sizes must match too.
    if (a.posterior != b.posterior) fail("posterior columns", where);
}

// Soft passes use double only: three temperatures, each across the full and banded aligners in
// linear and affine form.
template <int Mode>
void check_soft(const Problem& pr) {
    for (double temperature : {1.0, 0.3, 0.05}) {
        compare_soft<PairAligner<double, kLinear, Mode>>(pr, temperature, "linear");
        compare_soft<PairAligner<double, kAffine, Mode>>(pr, temperature, "affine");
        compare_soft<BandedPairAligner<double, kLinear, Mode>>(pr, temperature, "banded linear");
        compare_soft<BandedPairAligner<double, kAffine, Mode>>(pr, temperature, "banded affine");
    }
}

// Which copy of the soft kernels level 0 holds: the FMA copy exactly when the
// processor runs it (x86-64), else the plain one.
const char* soft_kernel_copy(const KernelTable& t0) {
    const bool plain = t0.soft_pair_linear == &isa_base::soft_pair_linear &&
                       t0.soft_pair_affine == &isa_base::soft_pair_affine;
#if defined(VARKEL_SOFT_FMA_COPY)
    const bool fma = t0.soft_pair_linear == &isa_fma::soft_pair_linear &&
                     t0.soft_pair_affine == &isa_fma::soft_pair_affine;
    // Fails unless the FMA copy is chosen exactly when it is usable and exactly one of the two
    // copies matches.
    if (fma != soft_fma_copy_usable() || plain == fma) fail("soft kernel copy", "table");
    return fma ? "fma" : "plain";
#else
    if (!plain) fail("soft kernel copy", "table");
    return "plain";
#endif
}

// One cutoff from 1 to 4 per call, shared by every comparison in it; all four tracebacks run for
// affine, and the row-wise form and banded runs only for double.
template <typename T, int Mode>
void check_problem(const Problem& pr, std::mt19937_64& rng) {
    const int32_t cutoff = static_cast<int32_t>(rng() % 4) + 1;
    for (int32_t tb : {kTbPointers, kTbScores, kTbHirschberg, kTbHirschbergPmax}) {
        compare<PairAligner<T, kAffine, Mode>>(pr, tb, false, cutoff, "affine");
        if constexpr (std::is_same_v<T, double>) compare<PairAligner<T, kAffine, Mode>>(pr, tb, true, cutoff, "affine");
    }
    compare<PairAligner<T, kLinear, Mode>>(pr, kTbPointers, false, cutoff, "linear");
    if constexpr (std::is_same_v<T, double>) compare<BandedPairAligner<T, kAffine, Mode>>(pr, kTbScores, false, 0, "banded");
}

// Entries that only count their calls: a driver at level -1 must never reach one.
int trap_calls = 0;
template <typename A>
void trap(A*) {
    ++trap_calls;
}
// Has the row kernels' signature, so it can fill those two entries; it counts the call and returns
// 0.
double trap_row(double*, double*, double*, const double*, const double*, const double*, const double*, int32_t,
                double, double, double, double, int32_t, uint32_t) {
    ++trap_calls;
    return 0.0;
}

// Runs every driver form at kIsaScalar and throws the results away; only trap_calls matters here.
template <typename T, int Mode>
void run_scalar_everywhere(const Problem& pr) {
    for (int32_t tb : {kTbPointers, kTbScores, kTbHirschberg, kTbHirschbergPmax})
        for (bool rowwise : {false, true}) {
            Run<PairAligner<T, kAffine, Mode>> r(pr);
            run(r, pr, kIsaScalar, tb, rowwise, 2);
        }
    Run<PairAligner<T, kLinear, Mode>> lin(pr);
    run(lin, pr, kIsaScalar, kTbPointers, false, 2);
    Run<BandedPairAligner<T, kAffine, Mode>> banded(pr);
    run(banded, pr, kIsaScalar, kTbScores, false, 0);
}

// The drivers with a partly filled level-0 record: a missing entry sends its own
// operation to the scalar code and leaves the others on their kernels, with the
// same bits; the row-wise fill needs both row kernels; level -1 reads no entry.
void check_partial_tables(const std::vector<Problem>& problems, std::mt19937_64& rng) {
    // Kept whole so each case can start from the full record, and restored before returning.
    const KernelTable saved = kernel_tables[0];
    const auto all_pairs = [&](const char* what) {
        // Problems are taken by value, so the name suffix does not change the stored list.
        for (Problem pr : problems) {
            pr.name += what;
            check_problem<float, kGlobal>(pr, rng);
            check_problem<float, kLocal>(pr, rng);
            check_problem<double, kGlobal>(pr, rng);
            check_problem<double, kLocal>(pr, rng);
        }
    };
    // Filling a record again empties its four score-only entries.
    const KernelTable& t = set_kernel_table_level(
        0, saved.striped_fill_scores_f64, saved.striped_fill_scores_f32, saved.striped_fill_pointers_f64,
        saved.striped_fill_pointers_f32, saved.rowwise_row_global_f64, saved.rowwise_row_local_f64,
        saved.hb_half_sweep_f64, saved.hb_half_sweep_f32, saved.hb_half_sweep_pmax_f64, saved.hb_half_sweep_pmax_f32,
        saved.hb_base_pointers_f64, saved.hb_base_pointers_f32, saved.local_box_f64, saved.local_box_f32,
        saved.rowwise_strip_width, saved.inter_fill_f64, saved.inter_lanes_f64, saved.inter_fill_f32,
        saved.inter_lanes_f32, saved.inter_soft, saved.soft_pair_linear, saved.soft_pair_affine);
    // The refill must leave the four score-only entries null before the all-pairs run without
    // them.
    if (t.striped_score_only_f64 || t.striped_score_only_f32 || t.inter_score_only_f64 || t.inter_score_only_f32)
        fail("a refilled record keeps its score-only entries", "table");
    all_pairs(" [no score-only]");

    // Each case starts from the saved record, so it removes only its own entries.
    const auto with = [&](const char* what, auto edit) {
        kernel_tables[0] = saved;
        edit(kernel_tables[0]);
        all_pairs(what);
    };
    with(" [no global row kernel]", [](KernelTable& k) { k.rowwise_row_global_f64 = nullptr; });
    with(" [no local row kernel]", [](KernelTable& k) { k.rowwise_row_local_f64 = nullptr; });
    with(" [no pointer fills]", [](KernelTable& k) {
        k.striped_fill_pointers_f64 = nullptr;
        k.striped_fill_pointers_f32 = nullptr;
        k.hb_base_pointers_f64 = nullptr;
        k.hb_base_pointers_f32 = nullptr;
    });
    with(" [no score fills]", [](KernelTable& k) {
        k.striped_fill_scores_f64 = nullptr;
        k.striped_fill_scores_f32 = nullptr;
        k.hb_half_sweep_f64 = nullptr;
        k.hb_half_sweep_pmax_f32 = nullptr;
        k.local_box_f64 = nullptr;
    });

    // Level -1 with every per-pair entry a trap.
    KernelTable& k = kernel_tables[0];
    k.striped_fill_scores_f64 = trap;
    k.striped_fill_scores_f32 = trap;
    k.striped_fill_pointers_f64 = trap;
    k.striped_fill_pointers_f32 = trap;
    k.rowwise_row_global_f64 = trap_row;
    k.rowwise_row_local_f64 = trap_row;
    k.hb_half_sweep_f64 = trap;
    k.hb_half_sweep_f32 = trap;
    k.hb_half_sweep_pmax_f64 = trap;
    k.hb_half_sweep_pmax_f32 = trap;
    k.hb_base_pointers_f64 = trap;
    k.hb_base_pointers_f32 = trap;
    k.local_box_f64 = trap;
    k.local_box_f32 = trap;
    k.striped_score_only_f64 = trap;
    k.striped_score_only_f32 = trap;
    for (const Problem& pr : problems) {
        run_scalar_everywhere<float, kGlobal>(pr);
        run_scalar_everywhere<float, kLocal>(pr);
        run_scalar_everywhere<double, kGlobal>(pr);
        run_scalar_everywhere<double, kLocal>(pr);
    }
    ++checks;
    // All four scalar driver passes over every problem must leave the trap count at zero.
    if (trap_calls != 0) fail(std::to_string(trap_calls) + " kernel calls at level -1", "table");
    kernel_tables[0] = saved;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a vector level nothing can be compared, so the program stops with exit 1.
    if (!kernel_level_filled(0)) {
        std::printf("no vector level registered\n");
        return 1;
    }
    // The level-0 record: every per-pair entry, the strip width, the scalar soft
    // routines; the other records stay empty.
    const KernelTable& t0 = kernel_tables[0];
    // These sixteen per-pair entries, the four score-only ones included, must all be set in the
    // level-0 record.
    const void* entries[] = {reinterpret_cast<const void*>(t0.striped_fill_scores_f64),
                             reinterpret_cast<const void*>(t0.striped_fill_scores_f32),
                             reinterpret_cast<const void*>(t0.striped_fill_pointers_f64),
                             reinterpret_cast<const void*>(t0.striped_fill_pointers_f32),
                             reinterpret_cast<const void*>(t0.rowwise_row_global_f64),
                             reinterpret_cast<const void*>(t0.rowwise_row_local_f64),
                             reinterpret_cast<const void*>(t0.hb_half_sweep_f64),
                             reinterpret_cast<const void*>(t0.hb_half_sweep_f32),
                             reinterpret_cast<const void*>(t0.hb_half_sweep_pmax_f64),
                             reinterpret_cast<const void*>(t0.hb_half_sweep_pmax_f32),
                             reinterpret_cast<const void*>(t0.hb_base_pointers_f64),
                             reinterpret_cast<const void*>(t0.hb_base_pointers_f32),
                             reinterpret_cast<const void*>(t0.local_box_f64),
                             reinterpret_cast<const void*>(t0.local_box_f32),
                             reinterpret_cast<const void*>(t0.striped_score_only_f64),
                             reinterpret_cast<const void*>(t0.striped_score_only_f32)};
    for (const void* e : entries)
        if (e == nullptr) fail("a per-pair entry of level 0 is empty", "table");
    // Level 0 must report a strip width of 256, 2 lanes for double and 4 for float.
    if (t0.rowwise_strip_width != 256) fail("strip width", "table");
    if (t0.inter_lanes_f64 != 2 || t0.inter_lanes_f32 != 4) fail("inter-pair lane counts", "table");
    const char* soft_copy = soft_kernel_copy(t0);
    // Only level 0 may be filled.
    for (int32_t lv = 1; lv < kNumKernelLevels; ++lv)
        if (kernel_level_filled(lv)) fail("level " + std::to_string(lv) + " filled", "table");

    // Optional arguments: the number of trials (150 by default), the maximum length (40), and the
    // seed (12345).
    const int trials = argc > 1 ? std::atoi(argv[1]) : 150;
    const int max_len = argc > 2 ? std::atoi(argv[2]) : 40;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 12345;
    const Alphabet& alpha = Alphabet::get("ACGT");
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::uniform_real_distribution<double> unif(0.0, 3.0);
    std::vector<Problem> partial;
    const int lens_b[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 19, 20, 21, 33};
    for (int t = 0; t < trials; ++t) {
        std::vector<double> mat(16);
        // Matrix values are rounded to three decimals; k % 5 == 0 picks the diagonal of the 4 by 4
        // matrix, which gets +2.
        for (int k = 0; k < 16; ++k) mat[k] = std::round((normal(rng) + (k % 5 == 0 ? 2.0 : 0.0)) * 1000) / 1000;
        double g[4];
        for (double& x : g) x = std::round(unif(rng) * 1000) / 1000;
        // t % 8 picks the kind: 1 fixed simple scores, 2 one zero gap cost, 3 one gap cost of
        // -0.25, 5 (every 16th trial) all signed zeros, 4 (every 16th trial) one NaN or infinity.
        const int kind = t % 8;
        if (kind == 1) {
            for (int k = 0; k < 16; ++k) mat[k] = k % 5 == 0 ? 2.0 : -1.0;
            g[0] = 3.0, g[1] = 1.0, g[2] = 2.5, g[3] = 0.5;
        } else if (kind == 2) {
            g[rng() % 4] = 0.0;
        } else if (kind == 3) {
            g[rng() % 4] = -0.25;
        } else if (kind == 5 && t % 16 == 5) {
            for (double& v : mat) v = -0.0;
            g[0] = -0.0, g[1] = -0.0, g[2] = 0.0, g[3] = -0.0;
        } else if (kind == 4 && t % 16 == 4) {
            const int which = static_cast<int>(rng() % 4);
            if (which == 0) g[1] = NAN;
            if (which == 1) g[0] = INFINITY;
            if (which == 2) mat[6] = NAN;
            if (which == 3) mat[0] = INFINITY;
        }
        std::string desc = "trial " + std::to_string(t);
        // Problems with injected NaN or infinity carry their gap values and the two matrix entries
        // in the name, so a failure shows them.
        if (kind == 4 && t % 16 == 4) {
            char buf[160];
            std::snprintf(buf, sizeof buf, " gaps %g %g %g %g m0 %g m6 %g", g[0], g[1], g[2], g[3], mat[0], mat[6]);
            desc += buf;
        }
        Problem pr{{}, {}, AlignParams(alpha, mat, g[0], g[1], g[2], g[3]), desc};
        const int la = static_cast<int>(rng() % (max_len + 1));
        // Odd trials take B's length from the fixed list, including 0, cycling with t / 2; even
        // trials draw it at random.
        const int lb = t % 2 ? lens_b[t / 2 % 16] : static_cast<int>(rng() % (max_len + 1));
        for (int k = 0; k < la; ++k) pr.a.push_back(static_cast<uint8_t>(rng() % 4));
        for (int k = 0; k < lb; ++k) {
            // B partly copies A, so that paths have long diagonals and gaps.
            if (k < la && rng() % 4 != 0)
                pr.b.push_back(pr.a[(k + static_cast<int>(rng() % 3)) % la]);
            else
                pr.b.push_back(static_cast<uint8_t>(rng() % 4));
        }
        check_problem<float, kGlobal>(pr, rng);
        check_problem<float, kLocal>(pr, rng);
        check_problem<double, kGlobal>(pr, rng);
        check_problem<double, kLocal>(pr, rng);
        check_hb_passes<float>(pr, rng);
        check_hb_passes<double>(pr, rng);
        check_soft<kGlobal>(pr);
        check_soft<kLocal>(pr);
        // The first 48 problems are reused by the partial-table checks.
        if (t < 48) partial.push_back(pr);
    }
    check_partial_tables(partial, rng);
    // The score-only variant names: exactly "twopass" or "fused3", anything else
    // (or nothing) the default form.
    const struct {
        const char* value;
        int32_t variant;
    } variants[] = {{"twopass", 1}, {"fused3", 2}, {"Twopass", 0}, {"fused3 ", 0}, {"twopass2", 0}, {"", 0}};
    for (const auto& v : variants) {
        setenv("VARKEL_SCORE_VARIANT", v.value, 1);
        ++checks;
        if (dp::score_variant_from_env() != v.variant) fail(std::string("variant of \"") + v.value + "\"", "env");
    }
    // With the variable unset, the variant must also be 0.
    unsetenv("VARKEL_SCORE_VARIANT");
    if (dp::score_variant_from_env() != 0) fail("variant without the variable", "env");
    // The soft cases reach both the scaled results and the range failure; the
    // Viterbi cases both results and refusals (a Hirschberg traceback under a
    // negative gap cost).
    ++checks;
    // Both the soft and the Viterbi problems must reach results and errors at least once, so
    // neither path goes untested.
    if (soft_passes == 0 || soft_failures == 0) fail("soft cases one-sided", "soft");
    ++checks;
    if (viterbi_results == 0 || viterbi_errors == 0) fail("viterbi cases one-sided", "viterbi");
    if (failures) {
        std::printf("%d of %ld comparisons failed\n", failures, checks);
        return 1;
    }
    std::printf("kernel checks: all checks passed (%s, soft kernels: %s copy, %ld comparisons)\n", isa_level_name(0),
                soft_copy, checks);
    return 0;
}
