#pragma once
// Pair aligners: one pair problem (codes, lengths, parameters, band, guide) with
// the settings that steer its algorithms and the results of its last fill and
// soft pass. The DP tables live in the DpWorkspace handed to each operation.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "model/encode.hpp"
#include "model/move_code.hpp"
#include "model/params.hpp"
#include "model/row_kernel.hpp"
#include "model/settings.hpp"
#include "model/workspace.hpp"

namespace varkel {

struct KernelTable;


void require_problem_set(uint8_t problem_set);
// invalid_argument unless the gradient accumulator is over the params' alphabet.
void check_grad_alphabet(const AlignParams& grad, const AlignParams& params);
[[noreturn]] void throw_negative_band(int32_t band);

// Every score leaves a fill through this: a NaN becomes the one quiet NaN
// 0x7ff8000000000000 (positive, no payload). Which NaN an operation on NaNs or
// an invalid one returns depends on the instruction and the operand order, so
// fills that agree on every other value would otherwise hand out other NaNs.
inline double canonical_score(double s) {
    return std::isnan(s) ? std::bit_cast<double>(uint64_t{0x7ff8000000000000}) : s;
}

// The aligner record shared by the full and the banded aligners.
template <typename T>
struct AlignerRecord {
    const uint8_t* seq_a = nullptr;
    uint64_t len_a = 0;
    const uint8_t* seq_b = nullptr;
    uint64_t len_b = 0;
    const AlignParams* params = nullptr;
    const double* matrix_f64 = nullptr;
    const T* matrix = nullptr;
    AlignedVector<float> matrix_copy;
    int32_t alphabet_size = 0;
    int32_t band = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    int64_t row_stride = 0;
    int64_t cell_count = 0;
    std::vector<int32_t> guide;
    uint8_t striped = 0;
    uint8_t rowwise = 0;
    uint8_t want_posterior = 0;
    std::vector<int32_t> posterior;
    int32_t lane_width = 0;
    int32_t lane = 0;
    int64_t lane_stride = 0;
    uint8_t pointers_kept = 0;
    uint8_t moves_kept = 0;
    std::vector<uint8_t> moves;
    int32_t path_start_i = 0;
    int32_t path_start_j = 0;
    int32_t hb_cutoff = 512;
    int32_t traceback = kTbPointers;
    uint8_t traceback_auto = 1;
    int32_t segment_length = 0;
    int32_t segment_lanes = 1;
    int32_t isa_level = -2;
    uint8_t problem_set = 0;
    uint8_t viterbi_valid = 0;
    uint8_t soft_valid = 0;
    double viterbi_score = 0;
    double log_z = 0;
    int32_t end_i = 0;
    int32_t end_j = 0;
    int32_t soft_impl = kSoftScaled;
    uint8_t scaled_used = 0;
    uint8_t soft_grad_cached = 0;
    double temperature = 1.0;
    std::vector<double> exp_matrix;
    std::vector<double> soft_grad_matrix;
    std::vector<double> soft_letter_scratch;
    std::vector<double> soft_row_stats;
    std::vector<int32_t> soft_row_bounds;
    std::array<double, 4> soft_grad_gaps{0.0, 0.0, 0.0, 0.0};
    int32_t end_state = 0;

    // Loads the problem's codes, lengths and parameters (steps shared by the
    // full and banded set-ups); throws on a negative band with problem_set clear.
    void load_problem_(const uint8_t* codes_a, uint64_t la, const uint8_t* codes_b, uint64_t lb,
                       const AlignParams& p, int32_t band_arg) {
        problem_set = 0;
        viterbi_valid = 0;
        soft_valid = 0;
        // Lengths are kept as 32-bit rows and columns with one border row and
        // column more: refuse anything that would not fit rather than truncate.
        check_sequence_length(la);
        check_sequence_length(lb);
        seq_a = codes_a;
        len_a = la;
        seq_b = codes_b;
        len_b = lb;
        params = &p;
        matrix_f64 = p.matrix.data();
        alphabet_size = p.alphabet->size();
        if constexpr (std::is_same_v<T, float>) {
            const size_t nn = static_cast<size_t>(alphabet_size) * static_cast<size_t>(alphabet_size);
            matrix_copy.resize(nn);
            for (size_t k = 0; k < nn; ++k) matrix_copy[k] = static_cast<float>(matrix_f64[k]);
            matrix = matrix_copy.data();
        } else {
            matrix = matrix_f64;
        }
        band = band_arg;
        rows = static_cast<int32_t>(la);
        cols = static_cast<int32_t>(lb);
        row_stride = static_cast<int64_t>(cols + 1);
        cell_count = static_cast<int64_t>(rows + 1) * static_cast<int64_t>(cols + 1);
        if (band_arg < 0) throw_negative_band(band_arg);
        band = band_arg < cols ? band_arg : cols;
    }

    // Soft score if present, else the Viterbi score.
    double score() const {
        if (soft_valid) return canonical_score(log_z);
        if (viterbi_valid) return canonical_score(viterbi_score);
        throw std::logic_error("varkel: call compute_viterbi() or compute_forward_back() before score()");
    }

    void set_soft_temperature(double t) {
        check_soft_temperature(t);
        temperature = t;
    }

    double* checked_grad_matrix(AlignParams& grad) const {
        check_grad_alphabet(grad, *params);
        return grad.matrix.data();
    }

    // Adds the expected counts that the last soft pass left in the aligner
    // (soft_grad_cached set) into grad, element by element.
    void add_cached_soft_grad(AlignParams& grad) const {
        double* mat = checked_grad_matrix(grad);
        const size_t nn = static_cast<size_t>(alphabet_size) * static_cast<size_t>(alphabet_size);
        if (soft_grad_matrix.size() < nn) throw std::logic_error("varkel: internal: the soft pass left no gradient");
        for (size_t k = 0; k < nn; ++k) mat[k] = mat[k] + soft_grad_matrix[k];
        grad.gap_open_a = grad.gap_open_a + soft_grad_gaps[0];
        grad.gap_extend_a = grad.gap_extend_a + soft_grad_gaps[1];
        grad.gap_open_b = grad.gap_open_b + soft_grad_gaps[2];
        grad.gap_extend_b = grad.gap_extend_b + soft_grad_gaps[3];
    }

    // Element index of cell (i, j) under the current table layout.
    int64_t cell_index(int32_t i, int32_t j) const {
        if (lane_width != 0)
            return (static_cast<int64_t>(i) * lane_stride + j) * lane_width + lane;
        if (!(striped & 1)) return static_cast<int64_t>(i) * row_stride + j;
        const int64_t S = segment_length;
        const int64_t L = segment_lanes;
        if (j == 0) return static_cast<int64_t>(i) * L * (S + 1);
        const int32_t q = (j - 1) / segment_length;
        const int32_t r = (j - 1) % segment_length;
        return L * (static_cast<int64_t>(i) * (S + 1) + 1 + r) + q;
    }
    T cell_at(const T* table, int32_t i, int32_t j) const { return table[cell_index(i, j)]; }
    uint32_t pointer_at(const uint8_t* plane, int32_t i, int32_t j) const { return plane[cell_index(i, j)]; }

    // The instance's traceback mode for "auto" (4) or an explicit mode.
    void set_traceback(int32_t mode, int32_t default_mode) {
        if (mode == kTbAuto) {
            traceback = default_mode;
            traceback_auto = 1;
        } else {
            traceback = mode;
            traceback_auto = 0;
        }
    }
};

// The default traceback of an instance: pointers for linear gaps and double affine
// local, the prefix-max Hirschberg for float affine, exact Hirschberg for double
// affine global.
template <typename T, int Gap, int Mode>
constexpr int32_t resolve_auto_traceback() {
    if (Gap == kLinear) return kTbPointers;
    if (std::is_same_v<T, float>) return kTbHirschbergPmax;
    return Mode == kLocal ? kTbPointers : kTbHirschberg;
}

template <typename T, int Gap, int Mode>
struct PairAligner : AlignerRecord<T> {
    using Scalar = T;
    static constexpr int kGap = Gap;
    static constexpr int kMode = Mode;
    static constexpr bool kBanded = false;

    void set_problem(const uint8_t* codes_a, uint64_t la, const uint8_t* codes_b, uint64_t lb,
                     const AlignParams& p, int32_t band_arg) {
        this->load_problem_(codes_a, la, codes_b, lb, p, band_arg);
        this->problem_set = 1;
    }

    // Viterbi drivers (dp/viterbi_driver.hpp): they choose between the kernels
    // and the scalar fills once per call.
    void compute_viterbi(DpWorkspace<T>& ws);
    double compute_score_only(DpWorkspace<T>& ws) const;
    // Viterbi fills (dp/full_fill.hpp).
    void fill_scores_(DpWorkspace<T>& ws);
    void fill_pointers_(DpWorkspace<T>& ws);
    void fill_scores_rowwise_(DpWorkspace<T>& ws, RowKernelFn row_fill, uint32_t strip_width)
        requires(Gap == kAffine && std::is_same_v<T, double>);
    double score_only_scalar_(DpWorkspace<T>& ws) const;

    // Path readers (dp/traceback.hpp). They read the path source that the last
    // compute_viterbi on this aligner and workspace left behind.
    void add_hard_counts(const DpWorkspace<T>& ws, AlignParams& grad) const;
    void add_hard_counts_and_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                   std::vector<int32_t>* guide) const
        requires(Gap == kAffine);
    void trace_scores_(const DpWorkspace<T>& ws, AlignParams& grad, std::vector<int32_t>* guide) const
        requires(Gap == kAffine);
    // The path's column kinds in path order, for the stored paths.
    void path_kinds_(const DpWorkspace<T>& ws, std::vector<uint8_t>& kinds) const;
    std::vector<int32_t> guide_from_path(const DpWorkspace<T>& ws) const;

    // Soft forward-backward (defined under soft/): the driver, its scaled and
    // log-space evaluations, the expected counts from the log-space tables and
    // the posterior guide.
    void compute_forward_back(DpWorkspace<T>& ws);
    bool forward_back_scaled_(DpWorkspace<T>& ws);
    void forward_back_log_(DpWorkspace<T>& ws);
    void add_soft_counts(const DpWorkspace<T>& ws, AlignParams& grad) const;
    void posterior_guide_(const DpWorkspace<T>& ws);
};

template <typename T, int Gap, int Mode>
struct BandedPairAligner : AlignerRecord<T> {
    using Scalar = T;
    static constexpr int kGap = Gap;
    static constexpr int kMode = Mode;
    static constexpr bool kBanded = true;

    BandedPairAligner() = default;

    void set_problem(const uint8_t* codes_a, uint64_t la, const uint8_t* codes_b, uint64_t lb,
                     const AlignParams& p, int32_t band_arg, std::vector<int32_t>&& guide_arg) {
        this->load_problem_(codes_a, la, codes_b, lb, p, band_arg);
        const int32_t m = this->rows;
        const int32_t n = this->cols;
        if (guide_arg.empty()) {
            this->guide.resize(static_cast<size_t>(m) + 1);
            if (m <= 0) {
                this->guide[0] = 0;
            } else {
                for (int32_t i = 0; i <= m; ++i)
                    this->guide[i] = static_cast<int32_t>(
                        std::llround((static_cast<double>(n) * static_cast<double>(i)) / static_cast<double>(m)));
            }
        } else {
            validate_guide_j(guide_arg);
            this->guide = std::move(guide_arg);
            guide_arg = std::vector<int32_t>();
        }
        this->problem_set = 1;
    }

    void validate_guide_j(const std::vector<int32_t>& g) const;

    // Banded Viterbi fills (dp/banded_fill.hpp): score tables only.
    void compute_viterbi(DpWorkspace<T>& ws);
    // The banded score alone, over rolling rows: no Viterbi result is left
    // for a walk (defined in dp/banded_fill.hpp).
    double compute_score_only(DpWorkspace<T>& ws);
    void fill_scores_(DpWorkspace<T>& ws) requires(Gap == kAffine);
    void fill_scores_rowwise_(DpWorkspace<T>& ws, RowKernelFn row_fill, uint32_t strip_width)
        requires(Gap == kAffine && std::is_same_v<T, double>);

    // Path readers over the banded score tables (dp/traceback.hpp).
    void add_hard_counts(const DpWorkspace<T>& ws, AlignParams& grad) const;
    void add_hard_counts_and_guide(const DpWorkspace<T>& ws, AlignParams& grad,
                                   std::vector<int32_t>* guide) const
        requires(Gap == kAffine);
    void trace_scores_(const DpWorkspace<T>& ws, AlignParams& grad, std::vector<int32_t>* guide) const
        requires(Gap == kAffine);
    void path_kinds_(const DpWorkspace<T>& ws, std::vector<uint8_t>& kinds) const;
    std::vector<int32_t> guide_from_path(const DpWorkspace<T>& ws) const;

    // Soft forward-backward (defined under soft/): the driver, its scaled and
    // log-space evaluations, the expected counts from the log-space tables and
    // the posterior guide.
    void compute_forward_back(DpWorkspace<T>& ws);
    bool forward_back_scaled_(DpWorkspace<T>& ws);
    void forward_back_log_(DpWorkspace<T>& ws);
    void add_soft_counts(const DpWorkspace<T>& ws, AlignParams& grad) const;
    void posterior_guide_(const DpWorkspace<T>& ws);

    int32_t band_lo0(int32_t i) const {
        const int32_t v = this->guide[i] - this->band;
        return v > 0 ? v : 0;
    }
    int32_t band_lo(int32_t i) const {
        const int32_t v = this->guide[i] - this->band;
        return v > 1 ? v : 1;
    }
    int32_t band_hi(int32_t i) const {
        const int32_t m = this->rows;
        const int32_t n = this->cols;
        const int32_t w = this->band;
        if (i == m) {
            if (Mode == kGlobal) return n;
            const int32_t v = w + this->guide[m];
            return v < n ? v : n;
        }
        const int32_t gi = this->guide[i];
        const int32_t gn = this->guide[i + 1] - 1;
        const int32_t v = w + (gi > gn ? gi : gn);
        return v < n ? v : n;
    }
    void band_pad_range(int32_t i, int32_t& pad_lo, int32_t& pad_hi) const {
        const int32_t m = this->rows;
        int32_t lo = band_lo0(i);
        int32_t hi = band_hi(i);
        for (int32_t k = i - 1; k <= i + 1; k += 2) {
            if (k < 0 || k > m) continue;
            const int32_t l = band_lo0(k);
            const int32_t h = band_hi(k);
            if (l < lo) lo = l;
            if (h > hi) hi = h;
        }
        pad_lo = lo - 1 > 0 ? lo - 1 : 0;
        pad_hi = hi + 1 < this->cols ? hi + 1 : this->cols;
    }
};

// Fills unknown (negative) guide entries by integer linear interpolation.
void interpolate_guide_j(int32_t* first, int32_t* last);
// The guide checks of a banded set-up against m rows and n columns.
void validate_guide_j(const std::vector<int32_t>& g, int32_t m, int32_t n);

template <typename T, int Gap, int Mode>
void BandedPairAligner<T, Gap, Mode>::validate_guide_j(const std::vector<int32_t>& g) const {
    varkel::validate_guide_j(g, this->rows, this->cols);
}

}  // namespace varkel
