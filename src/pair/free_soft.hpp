#pragma once
// The free soft-gradient functions: one pair's soft score T * log Z(params / T)
// and its gradient, the expected counts under params / T, on the calling thread.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "model/params.hpp"

namespace varkel {

// Everything one soft pass of a free call yields.
struct SoftFreeResult {
    double score = 0.0;
    AlignParams grad;                // expected counts, over the alphabet of params
    std::vector<int32_t> posterior;  // m + 1 posterior columns when asked for
    bool scaled_used = false;        // the scaled probability-space pass produced the result
    bool grad_from_pass = false;     // the pass left the gradient (else counted from the log tables)

    explicit SoftFreeResult(const Alphabet& a) : grad(a) {}
};

// The shared body of the soft free functions; want_posterior also returns the
// posterior columns.
template <typename T, int Gap, int Mode>
SoftFreeResult run_soft_free(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                             int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                             std::string_view kernel, std::string_view soft_impl, double temperature,
                             bool want_posterior);

// (score, gradient) of one pair; T float for nw_soft_grad and its kin, double
// for the "_double" twins.
template <typename T, int Gap, int Mode>
std::pair<double, AlignParams> soft_grad_free(std::string_view seq_a, std::string_view seq_b,
                                              const AlignParams& params, int32_t band, std::string_view aligned_a,
                                              std::string_view aligned_b, std::string_view kernel,
                                              std::string_view soft_impl, double temperature) {
    SoftFreeResult r = run_soft_free<T, Gap, Mode>(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel,
                                                   soft_impl, temperature, false);
    return {r.score, std::move(r.grad)};
}

}  // namespace varkel
