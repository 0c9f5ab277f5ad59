#pragma once
// Path readers: the walks over Hirschberg moves, pointer planes and score
// tables, and what they produce along the path (hard counts, guide entries,
// column kinds for the stored paths).
//
// Every walk moves one row or column towards the origin per step and tests the
// table borders before it reads a neighbour, so it ends within m + n steps and
// never leaves its tables, whatever values the tables hold (NaN or infinite
// costs make comparisons fail; the walk then still stops at a border).
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "recurrence/dp_common.hpp"

namespace varkel {

namespace dp {

// What a walk reports per step. Backward steps: diag(i, j) is the step from
// (i, j) back to (i - 1, j - 1); vert and horiz likewise; `open` marks the
// first step of a gap run in path order (affine only).
struct PathSink {
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    int32_t n_letters = 0;
    // Hard counts.
    AlignParams* grad = nullptr;
    double* mat = nullptr;
    // Guide entries by the exit rule (the column where the path leaves a row).
    int32_t* guide = nullptr;
    // Column kinds, last column first: 0 a letter of A against a letter of B,
    // 1 a letter of A against a gap, 2 a letter of B against a gap.
    std::vector<uint8_t>* kinds = nullptr;

    void diag(int32_t i, int32_t j) {
        if (mat) mat[static_cast<int64_t>(a[i - 1]) * n_letters + b[j - 1]] += 1.0;
        if (guide) guide[i - 1] = j - 1;
        if (kinds) kinds->push_back(0);
    }
    void vert(int32_t i, int32_t j, bool open) {
        if (grad) {
            grad->gap_extend_b -= 1.0;
            if (open) grad->gap_open_b -= 1.0;
        }
        if (guide) guide[i - 1] = j;
        if (kinds) kinds->push_back(1);
    }
    void horiz(int32_t, int32_t, bool open) {
        if (grad) {
            grad->gap_extend_a -= 1.0;
            if (open) grad->gap_open_a -= 1.0;
        }
        if (kinds) kinds->push_back(2);
    }
    // The global affine border runs: one gap run down column 0 from row i, or
    // along row 0 from column j.
    void column0_run(int32_t i) {
        if (grad) {
            for (int32_t k = 0; k < i; ++k) grad->gap_extend_b -= 1.0;
            grad->gap_open_b -= 1.0;
        }
        if (guide)
            for (int32_t r = i - 1; r >= 0; --r) guide[r] = 0;
        if (kinds) kinds->insert(kinds->end(), static_cast<size_t>(i), uint8_t{1});
    }
    void row0_run(int32_t j) {
        if (grad) {
            for (int32_t k = 0; k < j; ++k) grad->gap_extend_a -= 1.0;
            grad->gap_open_a -= 1.0;
        }
        if (kinds) kinds->insert(kinds->end(), static_cast<size_t>(j), uint8_t{2});
    }
};

template <typename T>
PathSink make_sink(const AlignerRecord<T>& al) {
    PathSink s;
    s.a = al.seq_a;
    s.b = al.seq_b;
    s.n_letters = al.alphabet_size;
    return s;
}

// Refuses to walk tables that cannot hold the problem under the current layout
// (a walk without a fill before it).
template <typename T>
void check_tables(const AlignerRecord<T>& al, size_t size) {
    int64_t need;
    if (al.lane_width == 0 && (al.striped & 1))
        need = (static_cast<int64_t>(al.rows) + 1) * al.segment_lanes * (static_cast<int64_t>(al.segment_length) + 1);
    else
        need = al.cell_index(al.rows, al.cols) + 1;
    if (static_cast<int64_t>(size) < need)
        throw std::logic_error("varkel: internal: no DP tables to trace back; call compute_viterbi() first");
}

inline int32_t state_of_code(uint32_t code) { return code == 1 ? kMoveX : code == 2 ? kMoveY : kMoveM; }

// Forward walk of Hirschberg moves from the path start (counts only).
template <typename T, int Gap>
void walk_moves(const AlignerRecord<T>& al, PathSink& sink) {
    int32_t i = al.path_start_i;
    int32_t j = al.path_start_j;
    uint8_t prev = kMoveStop;
    for (const uint8_t mv : al.moves) {
        if (mv == kMoveM) {
            if (i >= al.rows || j >= al.cols) break;
            sink.diag(i + 1, j + 1);
            ++i;
            ++j;
        } else if (mv == kMoveX) {
            if (i >= al.rows) break;
            sink.vert(i + 1, j, Gap == kAffine && prev != kMoveX);
            ++i;
        } else {
            if (j >= al.cols) break;
            sink.horiz(i, j + 1, Gap == kAffine && prev != kMoveY);
            ++j;
        }
        prev = mv;
    }
}

// Linear backward walk over the pointer plane.
template <typename T, int Mode>
void walk_linear_pointers(const AlignerRecord<T>& al, const uint8_t* plane, PathSink& sink) {
    int32_t i = Mode == kGlobal ? al.rows : al.end_i;
    int32_t j = Mode == kGlobal ? al.cols : al.end_j;
    while (i > 0 || j > 0) {
        const uint32_t code = plane[al.cell_index(i, j)];
        if (code == kMoveStop) break;
        if (code == kMoveM && i > 0 && j > 0) {
            sink.diag(i, j);
            --i;
            --j;
        } else if ((code == kMoveX && i > 0) || j == 0) {
            sink.vert(i, j, false);
            --i;
        } else {
            sink.horiz(i, j, false);
            --j;
        }
    }
}

// Linear backward re-derivation over the score table, by exact equality with
// the fill's candidates (diagonal, then vertical, then horizontal).
template <typename T, int Mode>
void walk_linear_scores(const AlignerRecord<T>& al, const T* V, PathSink& sink) {
    const GapCosts<T> g(*al.params);
    int32_t i = Mode == kGlobal ? al.rows : al.end_i;
    int32_t j = Mode == kGlobal ? al.cols : al.end_j;
    while (i > 0 || j > 0) {
        const T v = al.cell_at(V, i, j);
        if (Mode == kLocal && v <= T(0)) break;
        if (i == 0) {
            sink.horiz(i, j, false);
            --j;
        } else if (j == 0) {
            sink.vert(i, j, false);
            --i;
        } else if (diag_step(al.cell_at(V, i - 1, j - 1), subst(al, i, j)) == v) {
            sink.diag(i, j);
            --i;
            --j;
        } else if (up_step(al.cell_at(V, i - 1, j), g) == v) {
            sink.vert(i, j, false);
            --i;
        } else {
            sink.horiz(i, j, false);
            --j;
        }
    }
}

// Affine backward walk over the three pointer planes.
template <typename T, int Mode>
void walk_affine_pointers(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, PathSink& sink) {
    const uint8_t* PM = ws.ptr_m.data();
    const uint8_t* PX = ws.ptr_x.data();
    const uint8_t* PY = ws.ptr_y.data();
    int32_t i = al.end_i;
    int32_t j = al.end_j;
    int32_t s = al.end_state;
    if constexpr (Mode == kGlobal) {
        while (i > 0 || j > 0) {
            if (i == 0) {
                sink.row0_run(j);
                break;
            }
            if (j == 0) {
                sink.column0_run(i);
                break;
            }
            if (s == kMoveX) {
                const uint32_t p = al.pointer_at(PX, i, j);
                sink.vert(i, j, p != 1);
                s = state_of_code(p);
                --i;
            } else if (s == kMoveY) {
                const uint32_t p = al.pointer_at(PY, i, j);
                sink.horiz(i, j, p != 2);
                s = state_of_code(p);
                --j;
            } else {
                const uint32_t p = al.pointer_at(PM, i, j);
                sink.diag(i, j);
                s = state_of_code(p);
                --i;
                --j;
            }
        }
    } else {
        while (i > 0 || j > 0) {
            if (s != kMoveX && s != kMoveY) {
                const uint32_t p = al.pointer_at(PM, i, j);
                if (p == kMoveStop) break;
                if (i > 0 && j > 0) {
                    sink.diag(i, j);
                    s = state_of_code(p);
                    --i;
                    --j;
                    continue;
                }
            }
            if (i > 0 && (s == kMoveX || j == 0)) {
                const uint32_t p = al.pointer_at(PX, i, j);
                sink.vert(i, j, p != 1);
                s = state_of_code(p);
                --i;
            } else {
                const uint32_t p = al.pointer_at(PY, i, j);
                sink.horiz(i, j, p != 2);
                s = state_of_code(p);
                --j;
            }
        }
    }
}

// Affine backward walk over the score tables: at each step the predecessor
// state is re-derived from the candidates the fill compared (ties M, X, Y).
template <typename T, int Mode>
void walk_affine_scores(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, PathSink& sink) {
    const T* VM = ws.vm.data();
    const T* VX = ws.vx.data();
    const T* VY = ws.vy.data();
    const GapCosts<T> g(*al.params);
    int32_t i = al.end_i;
    int32_t j = al.end_j;
    int32_t s = al.end_state;
    // A cell's M, X and Y, as the fill read them.
    auto cell = [&](int32_t ci, int32_t cj) -> AffineCell<T> {
        const int64_t k = al.cell_index(ci, cj);
        return {VM[k], VX[k], VY[k]};
    };
    while (i > 0 || j > 0) {
        if constexpr (Mode == kGlobal) {
            if (i == 0) {
                sink.row0_run(j);
                break;
            }
            if (j == 0) {
                sink.column0_run(i);
                break;
            }
        } else {
            if (s == kMoveX) {
                if (i == 0) break;
            } else if (s == kMoveY) {
                if (j == 0) break;
            } else if (i == 0 || j == 0 || al.cell_at(VM, i, j) <= T(0)) {
                break;
            }
        }
        if (s == kMoveX) {
            const AffineCell<T> c = x_candidates(cell(i - 1, j), g);
            const int32_t ns = argmax3(c.m, c.x, c.y);
            sink.vert(i, j, ns != kMoveX);
            s = ns;
            --i;
        } else if (s == kMoveY) {
            const AffineCell<T> c = y_candidates(cell(i, j - 1), g);
            const int32_t ns = argmax3(c.m, c.x, c.y);
            sink.horiz(i, j, ns != kMoveY);
            s = ns;
            --j;
        } else {
            const AffineCell<T> c = cell(i - 1, j - 1);
            sink.diag(i, j);
            s = argmax3(c.m, c.x, c.y);
            --i;
            --j;
        }
    }
}

// m + 1 entries of -1, then entry 0 = 0, entry m = n and (unless skipped)
// entry end_i = end_j.
template <typename T>
void preset_exit_guide(const AlignerRecord<T>& al, std::vector<int32_t>& g, bool with_end) {
    const int32_t m = al.rows;
    g.assign(static_cast<size_t>(m) + 1, -1);
    g[0] = 0;
    g[m] = al.cols;
    if (with_end && al.end_i >= 0 && al.end_i <= m) g[al.end_i] = al.end_j;
}

// The guide of a Hirschberg path: the column where the path enters each row.
template <typename T>
std::vector<int32_t> guide_from_moves(const AlignerRecord<T>& al) {
    const int32_t m = al.rows;
    const int32_t n = al.cols;
    std::vector<int32_t> g(static_cast<size_t>(m) + 1, -1);
    g[0] = 0;
    int32_t i = al.path_start_i;
    int32_t j = al.path_start_j;
    if (i >= 0 && i <= m) g[i] = j;
    for (const uint8_t mv : al.moves) {
        if (mv == kMoveM) {
            if (i >= m || j >= n) break;
            ++i;
            ++j;
            g[i] = j;
        } else if (mv == kMoveX) {
            if (i >= m) break;
            ++i;
            g[i] = j;
        } else {
            if (j >= n) break;
            ++j;
        }
    }
    g[m] = n;
    interpolate_guide_j(g.data(), g.data() + g.size());
    return g;
}

// Affine walk over whichever of planes or tables the fill kept.
template <typename T, int Mode>
void walk_affine(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, PathSink& sink) {
    if (al.pointers_kept) {
        check_tables(al, std::min({ws.ptr_m.size(), ws.ptr_x.size(), ws.ptr_y.size()}));
        walk_affine_pointers<T, Mode>(al, ws, sink);
    } else {
        check_tables(al, std::min({ws.vm.size(), ws.vx.size(), ws.vy.size()}));
        walk_affine_scores<T, Mode>(al, ws, sink);
    }
}

template <typename T, int Mode>
void walk_linear(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, PathSink& sink) {
    if (al.pointers_kept) {
        check_tables(al, ws.ptr_m.size());
        walk_linear_pointers<T, Mode>(al, ws.ptr_m.data(), sink);
    } else {
        check_tables(al, ws.v.size());
        walk_linear_scores<T, Mode>(al, ws.v.data(), sink);
    }
}

// Hard counts of the current path into grad (after the alphabet check).
template <typename T, int Gap, int Mode>
void add_hard_counts(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, AlignParams& grad,
                     std::vector<int32_t>* guide) {
    PathSink sink = make_sink(al);
    sink.mat = al.checked_grad_matrix(grad);
    sink.grad = &grad;
    if (al.moves_kept) {
        walk_moves<T, Gap>(al, sink);
        if (guide) *guide = guide_from_moves(al);
        return;
    }
    if (guide) {
        preset_exit_guide(al, *guide, true);
        sink.guide = guide->data();
    }
    if constexpr (Gap == kLinear)
        walk_linear<T, Mode>(al, ws, sink);
    else
        walk_affine<T, Mode>(al, ws, sink);
    if (guide) interpolate_guide_j(guide->data(), guide->data() + guide->size());
}

template <typename T, int Gap, int Mode>
std::vector<int32_t> guide_from_path(const AlignerRecord<T>& al, const DpWorkspace<T>& ws) {
    if (al.moves_kept) return guide_from_moves(al);
    std::vector<int32_t> g;
    preset_exit_guide(al, g, !(Gap == kLinear && Mode == kGlobal));
    PathSink sink = make_sink(al);
    sink.guide = g.data();
    if constexpr (Gap == kLinear)
        walk_linear<T, Mode>(al, ws, sink);
    else
        walk_affine<T, Mode>(al, ws, sink);
    interpolate_guide_j(g.data(), g.data() + g.size());
    return g;
}

template <typename T, int Mode>
void trace_scores(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, AlignParams& grad,
                  std::vector<int32_t>* guide) {
    check_tables(al, std::min({ws.vm.size(), ws.vx.size(), ws.vy.size()}));
    PathSink sink = make_sink(al);
    sink.mat = grad.matrix.data();
    sink.grad = &grad;
    if (guide && guide->size() == static_cast<size_t>(al.rows) + 1) sink.guide = guide->data();
    walk_affine_scores<T, Mode>(al, ws, sink);
}

// The column kinds of the current path in path order (see PathSink::kinds).
template <typename T, int Gap, int Mode>
void path_kinds(const AlignerRecord<T>& al, const DpWorkspace<T>& ws, std::vector<uint8_t>& kinds) {
    kinds.clear();
    if (al.moves_kept) {
        kinds.reserve(al.moves.size());
        for (const uint8_t mv : al.moves) kinds.push_back(mv == kMoveM ? 0 : (mv == kMoveX ? 1 : 2));
        return;
    }
    const int32_t i0 = Mode == kGlobal ? al.rows : al.end_i;
    const int32_t j0 = Mode == kGlobal ? al.cols : al.end_j;
    kinds.reserve(static_cast<size_t>(i0) + static_cast<size_t>(j0));
    PathSink sink = make_sink(al);
    sink.kinds = &kinds;
    if constexpr (Gap == kLinear)
        walk_linear<T, Mode>(al, ws, sink);
    else
        walk_affine<T, Mode>(al, ws, sink);
    std::reverse(kinds.begin(), kinds.end());
}

}  // namespace dp

// ---------------------------------------------------------------------------
// Members of the full aligner.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::add_hard_counts(const DpWorkspace<T>& ws, AlignParams& grad) const {
    dp::add_hard_counts<T, Gap, Mode>(*this, ws, grad, nullptr);
}

template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::add_hard_counts_and_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                                          std::vector<int32_t>* guide) const
    requires(Gap == kAffine)
{
    dp::add_hard_counts<T, Gap, Mode>(*this, ws, grad, guide);
}

template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::trace_scores_(const DpWorkspace<T>& ws, AlignParams& grad,
                                              std::vector<int32_t>* guide) const
    requires(Gap == kAffine)
{
    dp::trace_scores<T, Mode>(*this, ws, grad, guide);
}

template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::path_kinds_(const DpWorkspace<T>& ws, std::vector<uint8_t>& kinds) const {
    dp::path_kinds<T, Gap, Mode>(*this, ws, kinds);
}

template <typename T, int Gap, int Mode>
std::vector<int32_t> PairAligner<T, Gap, Mode>::guide_from_path(const DpWorkspace<T>& ws) const {
    return dp::guide_from_path<T, Gap, Mode>(*this, ws);
}

// Members of the banded aligner: its fills keep score tables only.
template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::add_hard_counts(const DpWorkspace<T>& ws, AlignParams& grad) const {
    dp::add_hard_counts<T, Gap, Mode>(*this, ws, grad, nullptr);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::add_hard_counts_and_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                                                std::vector<int32_t>* guide) const
    requires(Gap == kAffine)
{
    dp::add_hard_counts<T, Gap, Mode>(*this, ws, grad, guide);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::trace_scores_(const DpWorkspace<T>& ws, AlignParams& grad,
                                                    std::vector<int32_t>* guide) const
    requires(Gap == kAffine)
{
    dp::trace_scores<T, Mode>(*this, ws, grad, guide);
}

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::path_kinds_(const DpWorkspace<T>& ws, std::vector<uint8_t>& kinds) const {
    dp::path_kinds<T, Gap, Mode>(*this, ws, kinds);
}

template <typename T, int Gap, int Mode>
std::vector<int32_t> BandedPairAligner<T, Gap, Mode>::guide_from_path(const DpWorkspace<T>& ws) const {
    return dp::guide_from_path<T, Gap, Mode>(*this, ws);
}

}  // namespace varkel
