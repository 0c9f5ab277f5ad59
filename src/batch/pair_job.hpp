#pragma once
// The alignment of one batch pair on one worker's Work: the per-pair full job of
// score_and_grad, the score-only job, pending guides, the pair gradient, the
// banded job and the stored path. Included at the end of batch/engine.hpp.
#include <stdexcept>
#include <vector>

namespace varkel {

// ---- one loaded problem on a worker's buffers ------------------------------------
//
// These steps align the problem loaded in an aligner and add its gradient into
// an accumulator; they store nothing in the batch, so the batch's per-pair jobs
// and the streaming align share them.

template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::soft_pass_(Al& al, DpWorkspace<T>& ws, bool posterior) {
    al.want_posterior = posterior ? 1 : 0;
    try {
        al.compute_forward_back(ws);
    } catch (...) {
        al.want_posterior = 0;
        throw;
    }
    al.want_posterior = 0;
    al.viterbi_valid = 1;
    al.soft_valid = 1;
}

// Adds the expected counts of the aligner's last soft pass into acc: the
// gradient the pass cached, else the counts over its tables.
template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::add_soft_grad(const Al& al, const DpWorkspace<T>& ws, AlignParams& acc) {
    if (al.soft_grad_cached)
        al.add_cached_soft_grad(acc);
    else
        al.add_soft_counts(ws, acc);
}

// The soft pass on the loaded problem; adds its expected counts into acc and
// returns its soft score.
template <typename T, int Gap, int Mode>
template <typename Al>
double BatchEngine<T, Gap, Mode>::soft_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc, bool posterior) {
    soft_pass_(al, ws, posterior);
    add_soft_grad(al, ws, acc);
    return al.score();
}

// The Viterbi fill of the loaded problem; adds the hard counts of its best path
// into acc and returns its score. No guide is derived.
template <typename T, int Gap, int Mode>
template <typename Al>
double BatchEngine<T, Gap, Mode>::hard_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc) {
    al.compute_viterbi(ws);
    al.add_hard_counts(ws, acc);
    return al.score();
}

// The loaded full problem under the engine's grad mode: hard (Viterbi and hard
// counts), soft (forward-backward and expected counts, no Viterbi fill) or none
// (the score-only fill; acc untouched). Returns the score.
template <typename T, int Gap, int Mode>
double BatchEngine<T, Gap, Mode>::align_problem(Aligner& al, DpWorkspace<T>& ws, AlignParams& acc) const {
    if (grad_mode_ == kGradHard) return hard_problem(al, ws, acc);
    if (grad_mode_ == kGradSoft) return soft_problem(al, ws, acc, false);
    return al.compute_score_only(ws);
}

// The loaded banded problem under the engine's grad mode; as align_problem, but
// grad mode none runs the banded Viterbi fill (there is no banded score-only fill).
template <typename T, int Gap, int Mode>
double BatchEngine<T, Gap, Mode>::align_banded_problem(BandedAligner& al, DpWorkspace<T>& ws,
                                                      AlignParams& acc) const {
    if (grad_mode_ == kGradHard) return hard_problem(al, ws, acc);
    if (grad_mode_ == kGradSoft) return soft_problem(al, ws, acc, false);
    al.compute_viterbi(ws);
    return al.score();
}

// ---- storing results as pair i -------------------------------------------------------

// The soft pass on the loaded pair i, then its soft score and gradient.
template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::soft_score_and_grad_(uint64_t i, Al& al, Work& w, bool posterior) {
    w.grad_acc.zero();
    scores_[i] = soft_problem(al, w.workspace, w.grad_acc, posterior);
    store_grad(i, w.grad_acc);
}


// Pair i's Viterbi score, hard gradient and guide from the aligner's last fill,
// and its path when keep_paths is set.
template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::store_hard_results_(uint64_t i, Al& al, Work& w, bool keep_paths) {
    DpWorkspace<T>& ws = w.workspace;
    scores_[i] = al.score();
    w.grad_acc.zero();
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
    store_grad(i, w.grad_acc);
    store_guide(i, w.guide_buf);
    if (keep_paths) store_path(i, al, ws);
}

// Pair i's guide from the aligner's last fill (and its path when keep_paths is
// set), then its score: under grad_mode soft the soft score and gradient, else
// the Viterbi score. Returns the pair's flags apart from dp_valid.
template <typename T, int Gap, int Mode>
template <typename Al>
uint8_t BatchEngine<T, Gap, Mode>::store_guide_and_score_(uint64_t i, Al& al, Work& w, bool keep_paths) {
    const std::vector<int32_t> g = al.guide_from_path(w.workspace);
    store_guide(i, g);
    if (keep_paths) store_path(i, al, w.workspace);
    if (grad_mode_ == kGradSoft) {
        soft_score_and_grad_(i, al, w, false);
        return kPathValid | kScoreValid | kGradValid;
    }
    scores_[i] = al.score();
    return kPathValid | kScoreValid;
}

// ---- the per-pair full job ---------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_and_grad_pair_(uint64_t i, Work& w, bool keep_paths) {
    flags_[i] = static_cast<uint8_t>(flags_[i] & ~kDpValid);
    Aligner& al = w.aligner;
    DpWorkspace<T>& ws = w.workspace;
    load_pair(al, i);
    const bool soft = grad_mode_ == kGradSoft;
    uint8_t base;
    if (grad_mode_ == kGradHard) {
        al.compute_viterbi(ws);
        store_hard_results_(i, al, w, keep_paths);
        base = kPathValid | kScoreValid | kGradValid;
    } else if (soft && !keep_paths && settings_.soft_guide_lazy) {
        soft_score_and_grad_(i, al, w, false);
        pending_params_[i] = segment_of(i).params;
        base = kPathValid | kScoreValid | kGradValid | kGuidePending;
    } else if (soft && !keep_paths && settings_.soft_guide_posterior) {
        soft_score_and_grad_(i, al, w, true);
        const int32_t m = al.rows;
        const int32_t n = al.cols;
        if (al.posterior.size() < static_cast<size_t>(m) + 1)
            throw std::logic_error("varkel: internal: the soft pass left no posterior guide");
        std::vector<int32_t> g(static_cast<size_t>(m) + 1);
        int32_t h = 0;
        for (int32_t r = 0; r <= m; ++r) {
            int32_t v = al.posterior[r];
            if (v < 0) v = 0;
            if (v > n) v = n;
            if (v > h) h = v;
            g[r] = h;
        }
        store_guide(i, g);
        base = kPathValid | kScoreValid | kGradValid;
    } else {
        al.compute_viterbi(ws);
        base = store_guide_and_score_(i, al, w, keep_paths);
    }
    flags_[i] = static_cast<uint8_t>(base | (flags_[i] & kDpValid));
}

// ---- the score-only job ---------------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_only_pair_(uint64_t i, Work& w) {
    flags_[i] = static_cast<uint8_t>(flags_[i] & ~kDpValid);
    load_pair(w.aligner, i);
    scores_[i] = align_problem(w.aligner, w.workspace, w.grad_acc);
    pending_params_[i] = segment_of(i).params;
    flags_[i] = kPathValid | kScoreValid | kGuidePending;
}

// ---- pending guides ---------------------------------------------------------------------

// Completes pair i's pending guide with a Viterbi fill under the parameters of
// the pass that left it pending.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::ensure_guide(uint64_t i, Work& w) {
    if (!(flags_[i] & kGuidePending)) return;
    const ParamsSegment& seg = segment_of(i);
    const ParamsEntry* p = pending_params_[i];
    if (!p) p = seg.scored_params ? seg.scored_params : seg.params;
    load_pair_under_(w.aligner, i, *p);
    w.aligner.compute_viterbi(w.workspace);
    const std::vector<int32_t> g = w.aligner.guide_from_path(w.workspace);
    store_guide(i, g);
    flags_[i] = without_flags(flags_[i], kGuideDoneBits);
}

// ---- the per-pair banded job ----------------------------------------------------------------

// Realigns pair i in a band of half-width bandwidth around its stored guide under
// its current parameters and replaces the guide by the banded best path.
template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::banded_grad_pair_(uint64_t i, Work& w, int32_t bandwidth, bool keep_paths) {
    ensure_guide(i, w);
    flags_[i] = static_cast<uint8_t>(flags_[i] & ~kDpValid);
    BandedAligner& al = w.banded_aligner;
    DpWorkspace<T>& ws = w.workspace;
    const ParamsSegment& seg = segment_of(i);
    al.isa_level = seg.kernel;
    const uint64_t la = len_a(i);
    std::vector<int32_t> guide(guide_slot(i), guide_slot(i) + (la + 1));
    al.set_problem(codes_a_.data() + offsets_a_[i], la, codes_b_.data() + offsets_b_[i], len_b(i), *seg.params,
                   bandwidth, std::move(guide));
    al.compute_viterbi(ws);
    uint8_t base;
    if (grad_mode_ == kGradHard) {
        store_hard_results_(i, al, w, keep_paths);
        base = kPathValid | kScoreValid | kGradValid;
    } else {
        // A soft pass runs over the same band, the one around the guide the job
        // started from (the new guide is stored first).
        base = store_guide_and_score_(i, al, w, keep_paths);
    }
    flags_[i] = static_cast<uint8_t>(base | (flags_[i] & kDpValid));
}

// ---- stored paths -----------------------------------------------------------------------------

namespace path_detail {

// Replaces words by the run-length words of the column kinds. A run longer than
// the 30-bit length field is split into several words of its kind, which readers
// sum like one run.
inline void encode_runs(const std::vector<uint8_t>& kinds, std::vector<uint32_t>& words) {
    words.clear();
    uint64_t count = 0;
    uint8_t prev = 3;
    for (uint8_t k : kinds) {
        if (count != 0 && (k != prev || count == kRunLengthMask)) {
            words.push_back(static_cast<uint32_t>(count) | (static_cast<uint32_t>(prev) << kRunKindShift));
            count = 0;
        }
        prev = k;
        ++count;
    }
    if (count != 0) words.push_back(static_cast<uint32_t>(count) | (static_cast<uint32_t>(prev) << kRunKindShift));
}

}  // namespace path_detail

// Replaces pair i's stored path by the best path the aligner's last Viterbi fill
// left (Hirschberg moves, pointer planes or score tables) and sets dp_valid.
template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::store_path(uint64_t i, Al& al, DpWorkspace<T>& ws) {
    std::vector<uint8_t> kinds;
    al.path_kinds_(ws, kinds);
    path_detail::encode_runs(kinds, paths_[i]);
    path_ends_[i] = Mode == kGlobal ? PathEnd{al.rows, al.cols} : PathEnd{al.end_i, al.end_j};
    flags_[i] = static_cast<uint8_t>(flags_[i] | kDpValid);
}

}  // namespace varkel
