#pragma once
// The alignment of one batch pair on one worker's Work: the per-pair full job of
// score_and_grad, the score-only job, pending guides, the pair gradient and the
// stored path. Included at the end of batch/engine.hpp.
#include <stdexcept>
#include <string>
#include <vector>

namespace varkel {

// ---- soft pass on a loaded full aligner ----------------------------------------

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
        base = kPathValid | kScoreValid | kGradValid;
    } else if (soft && !keep_paths && settings_.soft_guide_lazy) {
        soft_pass_(al, ws, false);
        scores_[i] = al.score();
        compute_pair_grad(i, al, w);
        pending_params_[i] = segment_of(i).params;
        base = kPathValid | kScoreValid | kGradValid | kGuidePending;
    } else if (soft && !keep_paths && settings_.soft_guide_posterior) {
        soft_pass_(al, ws, true);
        scores_[i] = al.score();
        compute_pair_grad(i, al, w);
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
        const std::vector<int32_t> g = al.guide_from_path(ws);
        store_guide(i, g);
        if (keep_paths) store_path(i, al, ws);
        if (soft) {
            soft_pass_(al, ws, false);
            scores_[i] = al.score();
            compute_pair_grad(i, al, w);
            base = kPathValid | kScoreValid | kGradValid;
        } else {
            scores_[i] = al.score();
            base = kPathValid | kScoreValid;
        }
    }
    flags_[i] = static_cast<uint8_t>(base | (flags_[i] & kDpValid));
}

// ---- the score-only job ---------------------------------------------------------------

template <typename T, int Gap, int Mode>
void BatchEngine<T, Gap, Mode>::score_only_pair_(uint64_t i, Work& w) {
    flags_[i] = static_cast<uint8_t>(flags_[i] & ~kDpValid);
    load_pair(w.aligner, i);
    scores_[i] = w.aligner.compute_score_only(w.workspace);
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
    flags_[i] = static_cast<uint8_t>(flags_[i] & 0xD7);
}

// ---- the pair gradient ---------------------------------------------------------------------

template <typename T, int Gap, int Mode>
template <typename Al>
void BatchEngine<T, Gap, Mode>::compute_pair_grad(uint64_t i, Al& al, Work& w) {
    AlignParams& acc = w.grad_acc;
    acc.zero();
    if (grad_mode_ == kGradHard) {
        al.add_hard_counts(w.workspace, acc);
    } else {
        double* mat = al.checked_grad_matrix(acc);
        if (al.soft_grad_cached) {
            const size_t nn = static_cast<size_t>(matrix_size_);
            if (al.soft_grad_matrix.size() < nn)
                throw std::logic_error("varkel: internal: the soft pass left no gradient");
            for (size_t k = 0; k < nn; ++k) mat[k] = mat[k] + al.soft_grad_matrix[k];
            acc.gap_open_a = acc.gap_open_a + al.soft_grad_gaps[0];
            acc.gap_extend_a = acc.gap_extend_a + al.soft_grad_gaps[1];
            acc.gap_open_b = acc.gap_open_b + al.soft_grad_gaps[2];
            acc.gap_extend_b = acc.gap_extend_b + al.soft_grad_gaps[3];
        } else {
            al.add_soft_counts(w.workspace, acc);
        }
    }
    store_grad(i, acc);
}

// ---- the per-pair banded job ----------------------------------------------------------------

// The guide of a linear banded fill's best path, from its score table: for every
// row the column at which the path leaves it (ties diagonal, then vertical, then
// horizontal, as the fill prefers its candidates); rows the path does not leave
// are interpolated.
template <typename T, int Mode>
std::vector<int32_t> banded_linear_guide(const BandedPairAligner<T, kLinear, Mode>& al, const DpWorkspace<T>& ws) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    if (ws.v.size() < static_cast<size_t>(al.cell_count))
        throw std::logic_error("varkel: internal: no DP tables to trace back; call compute_viterbi() first");
    std::vector<int32_t> g(static_cast<size_t>(m) + 1, -1);
    g[0] = 0;
    g[m] = n;
    if (Mode == kLocal) g[al.end_i] = al.end_j;
    const T* V = ws.v.data();
    const T e = static_cast<T>(al.params->gap_extend_b);
    const int32_t N = al.alphabet_size;
    int32_t i = Mode == kGlobal ? m : al.end_i;
    int32_t j = Mode == kGlobal ? n : al.end_j;
    while (i > 0 || j > 0) {
        const T here = al.cell_at(V, i, j);
        if (Mode == kLocal && here <= T(0)) break;
        if (i == 0) break;
        if (j == 0) {
            g[i - 1] = 0;
            --i;
            continue;
        }
        if (al.cell_at(V, i - 1, j - 1) + al.matrix[al.seq_a[i - 1] * N + al.seq_b[j - 1]] == here) {
            g[i - 1] = j - 1;
            --i;
            --j;
        } else if (al.cell_at(V, i - 1, j) - e == here) {
            g[i - 1] = j;
            --i;
        } else {
            --j;
        }
    }
    interpolate_guide_j(g.data(), g.data() + g.size());
    return g;
}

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
        scores_[i] = al.score();
        w.grad_acc.zero();
        if constexpr (Gap == kLinear) {
            w.guide_buf = banded_linear_guide<T, Mode>(al, ws);
            al.add_hard_counts(ws, w.grad_acc);
        } else {
            al.add_hard_counts_and_guide(ws, w.grad_acc, &w.guide_buf);
        }
        store_grad(i, w.grad_acc);
        store_guide(i, w.guide_buf);
        if (keep_paths) store_path(i, al, ws);
        base = kPathValid | kScoreValid | kGradValid;
    } else {
        std::vector<int32_t> g;
        if constexpr (Gap == kLinear)
            g = banded_linear_guide<T, Mode>(al, ws);
        else
            g = al.guide_from_path(ws);
        store_guide(i, g);
        if (keep_paths) store_path(i, al, ws);
        if (grad_mode_ == kGradSoft) {
            // Soft score and gradient over the same band, the one around the
            // guide the job started from.
            soft_pass_(al, ws, false);
            scores_[i] = al.score();
            compute_pair_grad(i, al, w);
            base = kPathValid | kScoreValid | kGradValid;
        } else {
            scores_[i] = al.score();
            base = kPathValid | kScoreValid;
        }
    }
    flags_[i] = static_cast<uint8_t>(base | (flags_[i] & kDpValid));
}

// ---- stored paths -----------------------------------------------------------------------------

namespace path_detail {

// Column kinds of a path: 0 a letter of A against a letter of B, 1 a letter of A
// against a gap, 2 a letter of B against a gap.
inline uint8_t column_kind(char a, char b) { return a == '-' ? 2 : (b == '-' ? 1 : 0); }

// Replaces words by the run-length words of the columns. A run longer than the
// 30-bit length field is split into several words of its kind, which readers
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
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    if (al.moves_kept) {
        kinds.reserve(al.moves.size());
        for (uint8_t mv : al.moves) kinds.push_back(mv == kMoveM ? 0 : (mv == kMoveX ? 1 : 2));
    } else {
        int32_t i0 = Mode == kGlobal ? m : al.end_i;
        int32_t j0 = Mode == kGlobal ? n : al.end_j;
        kinds.reserve(static_cast<size_t>(i0) + static_cast<size_t>(j0));
        if (al.pointers_kept) {
            const uint8_t* pm = ws.ptr_m.data();
            if constexpr (Gap == kLinear) {
                int32_t r = i0, c = j0;
                while (r != 0 || c != 0) {
                    const uint32_t p = al.pointer_at(pm, r, c);
                    if (p == kMoveStop) break;
                    if (p == kMoveM) {
                        kinds.push_back(0);
                        --r;
                        --c;
                    } else if (p == kMoveX) {
                        kinds.push_back(1);
                        --r;
                    } else {
                        kinds.push_back(2);
                        --c;
                    }
                }
            } else {
                const uint8_t* px = ws.ptr_x.data();
                const uint8_t* py = ws.ptr_y.data();
                int32_t r = i0, c = j0;
                uint32_t st = static_cast<uint32_t>(al.end_state);
                while (r != 0 || c != 0) {
                    if (Mode == kGlobal) {
                        if (r == 0) {
                            kinds.insert(kinds.end(), static_cast<size_t>(c), uint8_t{2});
                            break;
                        }
                        if (c == 0) {
                            kinds.insert(kinds.end(), static_cast<size_t>(r), uint8_t{1});
                            break;
                        }
                    } else if (st == kMoveM) {
                        if (al.pointer_at(pm, r, c) == kMoveStop) break;
                    }
                    if (st == kMoveM && r > 0 && c > 0) {
                        const uint32_t p = al.pointer_at(pm, r, c);
                        kinds.push_back(0);
                        --r;
                        --c;
                        st = p == kMoveX ? kMoveX : (p == kMoveY ? kMoveY : kMoveM);
                    } else if (r > 0 && (st == kMoveX || c == 0)) {
                        const uint32_t p = al.pointer_at(px, r, c);
                        kinds.push_back(1);
                        --r;
                        st = p == kMoveX ? kMoveX : (p == kMoveY ? kMoveY : kMoveM);
                    } else {
                        const uint32_t p = al.pointer_at(py, r, c);
                        kinds.push_back(2);
                        --c;
                        st = p == kMoveY ? kMoveY : (p == kMoveX ? kMoveX : kMoveM);
                    }
                }
            }
        } else if constexpr (Gap == kLinear) {
            const T* v = ws.v.data();
            const T e = static_cast<T>(al.params->gap_extend_b);
            const int32_t N = al.alphabet_size;
            int32_t r = i0, c = j0;
            while (r != 0 || c != 0) {
                const T here = al.cell_at(v, r, c);
                if (Mode == kLocal && here <= T(0)) break;
                if (r == 0) {
                    kinds.push_back(2);
                    --c;
                } else if (c == 0) {
                    kinds.push_back(1);
                    --r;
                } else if (al.matrix[al.seq_a[r - 1] * N + al.seq_b[c - 1]] + al.cell_at(v, r - 1, c - 1) == here) {
                    kinds.push_back(0);
                    --r;
                    --c;
                } else if (al.cell_at(v, r - 1, c) - e == here) {
                    kinds.push_back(1);
                    --r;
                } else {
                    kinds.push_back(2);
                    --c;
                }
            }
        } else {
            std::string out_a, out_b;
            al.trace_scores_aligned_(ws, out_a, out_b);
            if (out_a.size() != out_b.size())
                throw std::logic_error("varkel: internal: gapped strings of different lengths");
            for (size_t k = 0; k < out_a.size(); ++k) kinds.push_back(path_detail::column_kind(out_a[k], out_b[k]));
        }
        std::reverse(kinds.begin(), kinds.end());
    }
    path_detail::encode_runs(kinds, paths_[i]);
    path_ends_[i] = Mode == kGlobal ? PathEnd{m, n} : PathEnd{al.end_i, al.end_j};
    flags_[i] = static_cast<uint8_t>(flags_[i] | kDpValid);
}

}  // namespace varkel
