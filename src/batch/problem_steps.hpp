#pragma once
// The steps that align one problem loaded in a pair aligner on a worker's
// buffers and add its gradient into an accumulator. They store nothing in a
// batch, so the per-pair jobs of the batch and the streaming align share them.
#include <cstdint>

#include "model/params.hpp"
#include "model/settings.hpp"
#include "model/workspace.hpp"

namespace varkel::problem_steps {

// The aligner's soft pass (with the posterior guide when asked).
template <typename T, typename Al>
void soft_pass(Al& al, DpWorkspace<T>& ws, bool posterior) {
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
template <typename T, typename Al>
void add_soft_grad(const Al& al, const DpWorkspace<T>& ws, AlignParams& acc) {
    if (al.soft_grad_cached)
        al.add_cached_soft_grad(acc);
    else
        al.add_soft_counts(ws, acc);
}

// The soft pass on the loaded problem; adds its expected counts into acc and
// returns its soft score.
template <typename T, typename Al>
double soft_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc, bool posterior) {
    soft_pass(al, ws, posterior);
    add_soft_grad(al, ws, acc);
    return al.score();
}

// The Viterbi fill of the loaded problem; adds the hard counts of its best path
// into acc and returns its score. No guide is derived.
template <typename T, typename Al>
double hard_problem(Al& al, DpWorkspace<T>& ws, AlignParams& acc) {
    al.compute_viterbi(ws);
    al.add_hard_counts(ws, acc);
    return al.score();
}

// The loaded full problem under grad_mode: hard (Viterbi and hard counts), soft
// (forward-backward and expected counts, no Viterbi fill) or none (the
// score-only fill; acc untouched). Returns the score.
template <typename T, typename Al>
double full_problem(int32_t grad_mode, Al& al, DpWorkspace<T>& ws, AlignParams& acc) {
    if (grad_mode == kGradHard) return hard_problem(al, ws, acc);
    if (grad_mode == kGradSoft) return soft_problem(al, ws, acc, false);
    return al.compute_score_only(ws);
}

// The loaded banded problem under grad_mode, as full_problem: grad mode none
// runs the banded fill over rolling rows.
template <typename T, typename Al>
double banded_problem(int32_t grad_mode, Al& al, DpWorkspace<T>& ws, AlignParams& acc) {
    if (grad_mode == kGradHard) return hard_problem(al, ws, acc);
    if (grad_mode == kGradSoft) return soft_problem(al, ws, acc, false);
    return al.compute_score_only(ws);
}

}  // namespace varkel::problem_steps
