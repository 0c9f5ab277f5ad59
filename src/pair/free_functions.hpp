#pragma once
// The free scoring and hard-gradient functions: one pair, aligned on the
// calling thread by an aligner and a workspace that live only for the call.
#include <cstdint>
#include <string_view>

#include "model/params.hpp"

namespace varkel {

struct ScoreAndGrad {
    double score;
    AlignParams grad;
};

// Best-path score; the full programme keeps no traceback storage.
template <typename T, int Gap, int Mode>
double free_score(std::string_view seq_a, std::string_view seq_b, const AlignParams& params, int32_t band,
                  std::string_view aligned_a, std::string_view aligned_b, std::string_view kernel);

// Best-path score with its hard gradient (the counts along one best path).
template <typename T, int Gap, int Mode>
ScoreAndGrad free_hard_grad(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                            int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                            std::string_view kernel);

}  // namespace varkel
