#pragma once
// The Viterbi drivers of a full PairAligner: each resolves the processor level
// and looks up its kernel-table entries once per call, then runs a kernel or
// the scalar fills and passes of dp/full_fill.hpp and dp/hirschberg.hpp with
// plain function pointers.
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "dp/full_fill.hpp"
#include "dp/hirschberg.hpp"
#include "kernels/fill_args.hpp"
#include "kernels/hirschberg_args.hpp"
#include "kernels/isa_level.hpp"
#include "kernels/kernel_table.hpp"

namespace varkel {

namespace dp {

// The score-only variant of the vector kernels from VARKEL_SCORE_VARIANT:
// exactly "twopass" gives 1, exactly "fused3" gives 2, anything else 0.
int32_t score_variant_from_env();

// Per thread, how many score-only kernel calls ran each form (indexed by
// ScoreOnlyArgsT::form): the record behind the module's private
// _score_only_forms().
void note_score_only_form(int32_t form);
std::array<uint64_t, 4> score_only_forms_run();

// Whether the score-only kernels give the scalar bits for this problem. They
// evaluate linear gaps as affine ones with zero opens: the same bits for finite
// costs, but a NaN border of the linear recurrence feeds its diagonal where the
// affine one drops it, and a -0.0 extend gives its border -(k * e) = +0 where
// -(k * e + 0) = -0; such linear costs stay scalar.
template <typename T, int Gap>
inline bool score_only_kernel_fits(const AlignParams& p) {
    if constexpr (Gap == kLinear) {
        const auto negative_zero = [](double v) { return static_cast<T>(v) == T(0) && std::signbit(static_cast<T>(v)); };
        return params_all_finite<T>(p) && !negative_zero(p.gap_extend_a) && !negative_zero(p.gap_extend_b);
    }
    return true;
}

// ---- Hirschberg kernel adapters ----------------------------------------------

// The inputs that every Hirschberg kernel record shares: the pair, the gap costs
// in T, the block of rows and columns to walk (first index and step of each)
// and the workspace.
template <typename Args, typename AL>
void hb_block_args(Args& args, const AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t first_row,
                   int32_t row_step, int32_t first_col, int32_t col_step, int32_t row_count, int32_t col_count) {
    const GapCosts<typename AL::Scalar> g(*al.params);
    args.codes_a = al.seq_a;
    args.codes_b = al.seq_b;
    args.matrix = al.matrix;
    args.alphabet_size = al.alphabet_size;
    args.gap_open_a = g.oa;
    args.gap_extend_a = g.ea;
    args.gap_open_b = g.ob;
    args.gap_extend_b = g.eb;
    args.first_row = first_row;
    args.row_step = row_step;
    args.first_col = first_col;
    args.col_step = col_step;
    args.row_count = row_count;
    args.col_count = col_count;
    args.ws = &ws;
}

template <typename AL>
void hb_sweep_kernel(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t row0,
                     int32_t row_step, int32_t col0, int32_t col_step, int32_t R, int32_t w, bool flag,
                     typename AL::Scalar* out_m, typename AL::Scalar* out_x, typename AL::Scalar* out_y) {
    HalfSweepArgsT<typename AL::Scalar> args{};
    hb_block_args(args, al, ws, row0, row_step, col0, col_step, R, w);
    args.start_flag = flag ? 1 : 0;
    args.out_m = out_m;
    args.out_x = out_x;
    args.out_y = out_y;
    hp.sweep_kernel(&args);
}

// The kernel leaves its planes in ws.hb_leaf in the striped layout it reports.
template <typename AL>
void hb_leaf_fill_kernel(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws, int32_t i0,
                         int32_t j0, int32_t R, int32_t w, bool start_gap, HbLeafFill<typename AL::Scalar>& out) {
    BaseFillArgsT<typename AL::Scalar> args{};
    hb_block_args(args, al, ws, i0, 1, j0, 1, R, w);
    args.start_flag = start_gap ? 1 : 0;
    hp.leaf_kernel(&args);
    out.exit_m = args.exit_m;
    out.exit_x = args.exit_x;
    out.exit_y = args.exit_y;
    out.segment_length = args.segment_length;
    out.segment_lanes = args.segment_lanes;
    out.striped = true;
    out.plane = (static_cast<size_t>(R) + 1) * (static_cast<size_t>(args.segment_length) + 1) *
                static_cast<size_t>(args.segment_lanes);
}

template <typename AL>
typename AL::Scalar hb_local_pass_kernel(const HbPasses<AL>& hp, const AL& al, DpWorkspace<typename AL::Scalar>& ws,
                                         bool forward, int32_t rows, int32_t cols, int32_t& bi, int32_t& bj) {
    LocalBoxArgsT<typename AL::Scalar> args{};
    const int32_t step = forward ? 1 : -1;
    hb_block_args(args, al, ws, forward ? 0 : al.end_i - 1, step, forward ? 0 : al.end_j - 1, step, rows, cols);
    args.direction = forward ? 1 : 0;
    args.prefix_max = hp.pmax ? 1 : 0;
    hp.local_kernel(&args);
    bi = args.cell_i;
    bj = args.cell_j;
    return args.score;
}

// The affine passes of one pair: each pass the level's kernel when the table
// has one, else the scalar form.
template <typename AL>
HbPasses<AL> hb_passes_for(const AL& al, const KernelTable* kt) {
    using T = typename AL::Scalar;
    HbPasses<AL> hp = hb_scalar_passes<AL>(al.traceback == kTbHirschbergPmax);
    if (kt == nullptr) return hp;
    const KernelsOf<T> k = kernels_of<T>(*kt);
    if ((hp.sweep_kernel = k.hb_half_sweep(hp.pmax))) hp.sweep = &hb_sweep_kernel<AL>;
    if ((hp.leaf_kernel = k.hb_base_pointers())) hp.leaf_fill = &hb_leaf_fill_kernel<AL>;
    if ((hp.local_kernel = k.local_box())) hp.local_pass = &hb_local_pass_kernel<AL>;
    return hp;
}

// ---- the full Viterbi plan ---------------------------------------------------

// How a full Viterbi call fills, decided once from the traceback mode, the
// problem and the level's table.
enum class FillKind { kScores, kPointers, kRowwise, kStriped };

template <typename T>
struct ViterbiPlan {
    // Linear-memory traceback first (the fill below runs only when it hands back).
    bool linear_memory = false;
    // Hirschberg asked for with negative gaps and no "auto" to fall back on.
    bool refuse_negative_gaps = false;
    // Score tables grown before the fill.
    bool score_tables = false;
    FillKind fill = FillKind::kScores;
    RowKernelFn row_fill = nullptr;
    uint32_t strip_width = 0;
    typename KernelsOf<T>::StripedFill striped = nullptr;
    bool striped_pointers = false;
};

}  // namespace dp

// ---------------------------------------------------------------------------
// Score only: the level's score-only kernel or the rolling rows.
template <typename T, int Gap, int Mode>
double PairAligner<T, Gap, Mode>::compute_score_only(DpWorkspace<T>& ws) const {
    using namespace dp;
    require_problem_set(this->problem_set);
    const KernelTable* kt = kernel_table_for(resolve_isa_level(this->isa_level));
    if (kt != nullptr && score_only_kernel_fits<T, Gap>(*this->params)) {
        if (auto fn = kernels_of<T>(*kt).striped_score_only()) {
            // Read once per instantiation, on its first kernel call.
            static const int32_t variant = score_variant_from_env();
            const GapCosts<T> g(*this->params);
            ScoreOnlyArgsT<T> args{};
            args.codes_a = this->seq_a;
            args.len_a = this->rows;
            args.codes_b = this->seq_b;
            args.len_b = this->cols;
            args.matrix = this->matrix;
            args.alphabet_size = this->alphabet_size;
            args.gap_open_a = Gap == kAffine ? g.oa : T(0);
            args.gap_extend_a = g.ea;
            args.gap_open_b = Gap == kAffine ? g.ob : T(0);
            args.gap_extend_b = g.eb;
            args.mode = Mode;
            args.variant = variant;
            args.workspace = &ws;
            fn(&args);
            note_score_only_form(args.form);
            return canonical_score(args.score);
        }
    }
    return canonical_score(score_only_scalar_(ws));
}

// ---------------------------------------------------------------------------
// The full Viterbi driver: one plan (storage, linear-memory traceback, fill),
// then one switch that runs it.
template <typename T, int Gap, int Mode>
void PairAligner<T, Gap, Mode>::compute_viterbi(DpWorkspace<T>& ws) {
    using namespace dp;
    require_problem_set(this->problem_set);
    const int32_t tb = this->traceback;
    const bool hb_mode = tb == kTbHirschberg || tb == kTbHirschbergPmax;
    const bool ptr_mode = tb == kTbPointers;
    const bool scores_mode = !hb_mode && !ptr_mode;
    const int32_t m = this->rows;
    constexpr bool kDouble = std::is_same_v<T, double>;
    constexpr bool kRowwise = kDouble && Gap == kAffine;

    // Linear instances never consult the processor level.
    const KernelTable* kt = nullptr;
    if constexpr (Gap == kAffine) kt = kernel_table_for(resolve_isa_level(this->isa_level));

    ViterbiPlan<T> plan;
    if (hb_mode && m > this->hb_cutoff) {
        if (gaps_non_negative<Gap>(*this->params))
            plan.linear_memory = true;
        else
            plan.refuse_negative_gaps = !this->traceback_auto;
        // Negative gaps under "auto": the pointers fill below.
    }
    auto use_rowwise = [&] {
        plan.fill = FillKind::kRowwise;
        plan.row_fill = row_kernel_of(kt, Mode == kGlobal);
        plan.strip_width = kt->rowwise_strip_width;
    };
    auto use_striped = [&](typename KernelsOf<T>::StripedFill fn, bool pointers) {
        plan.fill = FillKind::kStriped;
        plan.striped = fn;
        plan.striped_pointers = pointers;
    };
    if constexpr (Gap == kLinear) {
        const bool table = scores_mode || (ptr_mode && this->traceback_auto && linear_table_fits<T>(this->cell_count));
        plan.fill = table ? FillKind::kScores : FillKind::kPointers;
        plan.score_tables = table;
    } else {
        const bool rowwise_ok = kRowwise && this->rowwise && row_kernel_of(kt, Mode == kGlobal);
        // A path traced from score tables and one traced from pointer bytes agree
        // for finite costs; under a non-finite cost the pointer modes keep bytes.
        const bool rowwise_paths = rowwise_ok && params_all_finite<T>(*this->params);
        if (kt == nullptr) {
            plan.fill = scores_mode ? FillKind::kScores : FillKind::kPointers;
        } else if (!scores_mode) {
            if (rowwise_paths && (ptr_mode || m <= this->hb_cutoff))
                use_rowwise();
            else if (auto fn = kernels_of<T>(*kt).striped_fill_pointers())
                use_striped(fn, true);
            else if (auto fs = kernels_of<T>(*kt).striped_fill_scores())
                use_striped(fs, false);
            else
                plan.fill = FillKind::kPointers;
        } else {
            if (rowwise_ok)
                use_rowwise();
            else if (auto fs = kernels_of<T>(*kt).striped_fill_scores())
                use_striped(fs, false);
            else if (kRowwise && row_kernel_of(kt, Mode == kGlobal))
                use_rowwise();
            else
                plan.fill = FillKind::kScores;
        }
        // A striped kernel sizes the tables of its own layout, whose rows are
        // longer than n + 1: grown here first, they would be grown twice.
        plan.score_tables = (scores_mode && plan.fill != FillKind::kStriped) || plan.fill == FillKind::kRowwise;
    }

    if (plan.score_tables) grow_score_tables<Gap>(ws, static_cast<size_t>(this->cell_count));
    reset_fill_layout(*this);

    if (plan.refuse_negative_gaps)
        throw std::invalid_argument(
            "varkel: traceback=\"hirschberg\" / \"hirschberg_pmax\" needs non-negative gap penalties (got a "
            "negative one); use traceback=\"pointers\" or \"auto\"");
    if (plan.linear_memory) {
        // The local forms hand back to the fill below when rounding keeps the
        // anchored pass from finding the start of a positive best, so a positive
        // best is never reported as 0.
        bool done = true;
        if constexpr (Gap == kAffine) {
            const HbPasses<PairAligner> hp = hb_passes_for(*this, kt);
            if constexpr (Mode == kGlobal)
                hirschberg_global_run_(hp, *this, ws);
            else
                done = hirschberg_local_(hp, *this, ws);
        } else {
            if constexpr (Mode == kGlobal)
                hirschberg_global_run_(HbPasses<PairAligner>{}, *this, ws);
            else
                done = hirschberg_local_linear_(*this, ws);
        }
        if (done) {
            this->soft_valid = 0;
            this->viterbi_valid = 1;
            return;
        }
        this->moves_kept = 0;
    }

    switch (plan.fill) {
        case FillKind::kScores:
            fill_scores_(ws);
            break;
        case FillKind::kPointers:
            fill_pointers_(ws);
            break;
        case FillKind::kRowwise:
            if constexpr (kRowwise) fill_scores_rowwise_(ws, plan.row_fill, plan.strip_width);
            break;
        case FillKind::kStriped: {
            const GapCosts<T> g(*this->params);
            StripedFillArgsT<T> args{};
            args.codes_a = this->seq_a;
            args.len_a = m;
            args.codes_b = this->seq_b;
            args.len_b = this->cols;
            args.matrix = this->matrix;
            args.alphabet_size = this->alphabet_size;
            args.gap_open_a = g.oa;
            args.gap_extend_a = g.ea;
            args.gap_open_b = g.ob;
            args.gap_extend_b = g.eb;
            args.mode = Mode;
            args.workspace = &ws;
            plan.striped(&args);
            this->viterbi_score = args.score;
            this->end_i = args.end_i;
            this->end_j = args.end_j;
            this->end_state = args.end_state == 0 || args.end_state == 1 ? args.end_state : kMoveY;
            this->striped = 1;
            this->segment_length = args.seg_len;
            this->segment_lanes = args.lanes;
            this->pointers_kept = plan.striped_pointers ? 1 : 0;
            break;
        }
    }

    this->soft_valid = 0;
    this->viterbi_valid = 1;
}

}  // namespace varkel
