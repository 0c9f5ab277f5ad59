/*
 * Aligns one batch pair at a time on a worker's Work and writes its score, gradient, guide and
 * path into the PairStore. Each job except ensure_guide opens with store_.begin_job. It then loads
 * the pair into the worker's full or banded aligner under its segment's parameters and kernel
 * level, runs a fill, and writes results through the private templated steps. It closes with
 * finish_job, or finish_job_guide_pending when no guide was made. The public store steps forward
 * to the templates so one body serves both aligner kinds, and a TableAllocError from any job is
 * rethrown naming the pair.
 */
#pragma once
// The definitions of PairRoad (batch/pair_road.hpp); included by the units that
// instantiate it.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "batch/pair_road.hpp"
#include "batch/problem_steps.hpp"
#include "model/table_alloc.hpp"

namespace varkel {

// Rethrows the TableAllocError in flight naming pair i of the store.
[[noreturn]] inline void rethrow_naming_batch_pair(const TableAllocError& e, const PairStore& store, uint64_t i) {
    // The label is "pair " plus the batch index, passed with both sequence lengths so the error
    // names which pair and what size failed.
    rethrow_naming_pair(e, "pair " + std::to_string(i), store.len_a(i), store.len_b(i));
}

// ---- loading one pair ---------------------------------------------------------------

// Loads pair i under the given parameters (the set-up of set_problem with band
// 0) and sets the aligner's kernel level to its segment's request.
template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::load_pair_under_(Aligner& al, uint64_t i, const AlignParams& params) const {
    // The trailing 0 is the band argument; here the kernel level is set after set_problem, while
    // load_banded_pair sets it before.
    al.set_problem(store_.seq_a(i), store_.len_a(i), store_.seq_b(i), store_.len_b(i), params, 0);
    al.isa_level = store_.segment_of(i).kernel;
}

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::load_pair(Aligner& al, uint64_t i) const {
    load_pair_under_(al, i, *store_.segment_of(i).params);
}

// The band follows the guide as stored now; the kernel level is set first.
template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::load_banded_pair(BandedAligner& al, uint64_t i, int32_t bandwidth) const {
    const ParamsSegment& seg = store_.segment_of(i);
    al.isa_level = seg.kernel;
    // The guide is read from the store as it stands, so a pending guide has to be completed before
    // this; banded_grad does that through ensure_guide.
    al.set_problem(store_.seq_a(i), store_.len_a(i), store_.seq_b(i), store_.len_b(i), *seg.params, bandwidth,
                   store_.guide(i));
}

// ---- storing results as pair i -------------------------------------------------------

template <typename T, int Gap, int Mode>
template <typename Al>
void PairRoad<T, Gap, Mode>::soft_score_and_grad_(uint64_t i, Al& al, Work& w, bool posterior) {
    // soft_problem adds into grad_acc, so it is cleared first; otherwise counts from the worker's
    // previous pair would enter pair i's gradient.
    w.grad_acc.zero();
    store_.scores[i] = problem_steps::soft_problem(al, w.workspace, w.grad_acc, posterior);
    store_.store_grad(i, w.grad_acc);
}

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::soft_score_and_grad(uint64_t i, Aligner& al, Work& w, bool posterior) {
    soft_score_and_grad_(i, al, w, posterior);
}

template <typename T, int Gap, int Mode>
template <typename Al>
void PairRoad<T, Gap, Mode>::store_hard_results_(uint64_t i, Al& al, Work& w, bool keep_paths) {
    DpWorkspace<T>& ws = w.workspace;
    store_.scores[i] = al.score();
    // Cleared for the same reason as in the soft step, since add_hard_counts also adds into the
    // accumulator.
    w.grad_acc.zero();
    // For affine gaps, an aligner that kept no moves gives hard counts and guide from one call
    // into w.guide_buf; every other case derives the guide from the path and adds the counts
    // separately.
    bool separate = true;
    if constexpr (Gap == kAffine) {
        if (!al.moves_kept) {
            al.add_hard_counts_and_guide(ws, w.grad_acc, &w.guide_buf);
            separate = false;
        }
    }
    if (separate) {
        w.guide_buf = al.guide_from_path(ws);
        al.add_hard_counts(ws, w.grad_acc);
    }
    store_.store_grad(i, w.grad_acc);
    store_.store_guide(i, w.guide_buf);
    if (keep_paths) store_path_(i, al, ws);
}

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::store_hard_results(uint64_t i, Aligner& al, Work& w, bool keep_paths) {
    store_hard_results_(i, al, w, keep_paths);
}

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::store_hard_results(uint64_t i, BandedAligner& al, Work& w, bool keep_paths) {
    store_hard_results_(i, al, w, keep_paths);
}

template <typename T, int Gap, int Mode>
template <typename Al>
JobResult PairRoad<T, Gap, Mode>::store_guide_and_score_(uint64_t i, Al& al, Work& w, bool keep_paths) {
    const std::vector<int32_t> g = al.guide_from_path(w.workspace);
    store_.store_guide(i, g);
    if (keep_paths) store_path_(i, al, w.workspace);
    // The soft pass reruns on the problem already loaded; its soft score replaces the Viterbi
    // score, so the Viterbi fill here only supplied the guide and path.
    if (grad_mode_ == kGradSoft) {
        soft_score_and_grad_(i, al, w, false);
        return JobResult::scored_with_grad;
    }
    store_.scores[i] = al.score();
    return JobResult::scored;
}

template <typename T, int Gap, int Mode>
JobResult PairRoad<T, Gap, Mode>::store_guide_and_score(uint64_t i, Aligner& al, Work& w, bool keep_paths) {
    return store_guide_and_score_(i, al, w, keep_paths);
}

// The best path the aligner's last Viterbi fill left (Hirschberg moves, pointer
// planes or score tables).
template <typename T, int Gap, int Mode>
template <typename Al>
void PairRoad<T, Gap, Mode>::store_path_(uint64_t i, Al& al, DpWorkspace<T>& ws) {
    std::vector<uint8_t> kinds;
    al.path_kinds_(ws, kinds);
    // Global alignments end at the table's far corner (rows, cols); other modes end where the fill
    // recorded its best cell.
    store_.store_path(i, kinds, Mode == kGlobal ? PathEnd{al.rows, al.cols} : PathEnd{al.end_i, al.end_j});
}

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::store_path(uint64_t i, Aligner& al, DpWorkspace<T>& ws) {
    store_path_(i, al, ws);
}

// ---- the per-pair full job ---------------------------------------------------------

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::score_and_grad(uint64_t i, Work& w, bool keep_paths) try {
    store_.begin_job(i);
    Aligner& al = w.aligner;
    DpWorkspace<T>& ws = w.workspace;
    load_pair(al, i);
    const bool soft = grad_mode_ == kGradSoft;
    JobResult result;
    if (grad_mode_ == kGradHard) {
        al.compute_viterbi(ws);
        store_hard_results_(i, al, w, keep_paths);
        result = JobResult::scored_with_grad;
    } else if (soft && !keep_paths && settings_.soft_guide_lazy) {
        soft_score_and_grad_(i, al, w, false);
        store_.finish_job_guide_pending(i, JobResult::scored_with_grad, store_.segment_of(i).params);
        return;
    } else if (soft && !keep_paths && settings_.soft_guide_posterior) {
        soft_score_and_grad_(i, al, w, true);
        const int32_t m = al.rows;
        const int32_t n = al.cols;
        if (al.posterior.size() < static_cast<size_t>(m) + 1)
            throw std::logic_error("varkel: internal: the soft pass left no posterior guide");
        // The guide is the running maximum of each row's posterior column clamped to [0, n], so it
        // never decreases. With n = 5 and posteriors {0, 2, 1, 7}, clamping gives {0, 2, 1, 5} and
        // the guide is {0, 2, 2, 5}.
        std::vector<int32_t> g(static_cast<size_t>(m) + 1);
        int32_t h = 0;
        for (int32_t r = 0; r <= m; ++r) {
            int32_t v = al.posterior[r];
            if (v < 0) v = 0;
            if (v > n) v = n;
            if (v > h) h = v;
            g[r] = h;
        }
        store_.store_guide(i, g);
        result = JobResult::scored_with_grad;
    } else {
        // Covers grad mode none, soft with keep_paths, and soft with neither guide setting: the
        // Viterbi fill yields guide and path, then the score follows the grad mode.
        al.compute_viterbi(ws);
        result = store_guide_and_score_(i, al, w, keep_paths);
    }
    store_.finish_job(i, result);
} catch (const TableAllocError& e) {
    rethrow_naming_batch_pair(e, store_, i);
}

// ---- the score-only job ---------------------------------------------------------------

template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::score_only(uint64_t i, Work& w) try {
    store_.begin_job(i);
    load_pair(w.aligner, i);
    // Anything full_problem adds into w.grad_acc is not stored as pair i's gradient; the job is
    // finished as scored only, with the guide left pending under the segment's params.
    store_.scores[i] = problem_steps::full_problem(grad_mode_, w.aligner, w.workspace, w.grad_acc);
    store_.finish_job_guide_pending(i, JobResult::scored, store_.segment_of(i).params);
} catch (const TableAllocError& e) {
    rethrow_naming_batch_pair(e, store_, i);
}

// ---- pending guides ---------------------------------------------------------------------

// A Viterbi fill under the parameters of the pass that left the guide pending.
template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::ensure_guide(uint64_t i, Work& w) try {
    // Pairs whose guide is not pending already hold one, so nothing is recomputed.
    if (!(store_.flags[i] & kGuidePending)) return;
    const ParamsSegment& seg = store_.segment_of(i);
    const ParamsEntry* p = store_.pending_params[i];
    // Parameters are taken in order: those recorded when the guide went pending, then the
    // segment's scored_params, then its params.
    if (!p) p = seg.scored_params ? seg.scored_params : seg.params;
    load_pair_under_(w.aligner, i, *p);
    w.aligner.compute_viterbi(w.workspace);
    const std::vector<int32_t> g = w.aligner.guide_from_path(w.workspace);
    store_.store_guide(i, g);
    // Clearing kGuideDoneBits marks the guide as present.
    store_.flags[i] = without_flags(store_.flags[i], kGuideDoneBits);
} catch (const TableAllocError& e) {
    rethrow_naming_batch_pair(e, store_, i);
}

// ---- the per-pair banded job ----------------------------------------------------------------

// Under the pair's current parameters; the guide is replaced by the banded best path.
template <typename T, int Gap, int Mode>
void PairRoad<T, Gap, Mode>::banded_grad(uint64_t i, Work& w, int32_t bandwidth, bool keep_paths) try {
    // Runs before the band is loaded, because load_banded_pair builds the band around the stored
    // guide, which must exist by then.
    ensure_guide(i, w);
    store_.begin_job(i);
    BandedAligner& al = w.banded_aligner;
    DpWorkspace<T>& ws = w.workspace;
    load_banded_pair(al, i, bandwidth);
    al.compute_viterbi(ws);
    JobResult result;
    if (grad_mode_ == kGradHard) {
        store_hard_results_(i, al, w, keep_paths);
        result = JobResult::scored_with_grad;
    } else {
        // A soft pass runs over the same band, the one around the guide the job
        // started from (the new guide is stored first).
        result = store_guide_and_score_(i, al, w, keep_paths);
    }
    store_.finish_job(i, result);
} catch (const TableAllocError& e) {
    rethrow_naming_batch_pair(e, store_, i);
}

}  // namespace varkel
