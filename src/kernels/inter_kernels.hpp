#pragma once
// Lane-group kernels: W pairs at once, one pair per vector lane. The Viterbi fills
// and score-only fills compute every lane's cells with the operations, order and
// tie rules of the scalar fills; the soft pass (kernels/soft_kernels.hpp) runs the
// scaled forward-backward of two pairs at once.
#include "kernels/inter_args.hpp"
#include "kernels/soft_inter_args.hpp"

namespace varkel {

// Full or banded Viterbi fill of a lane group (band_lo null: full tables).
void inter_fill_f64(InterGroupArgsT<double>* args);
void inter_fill_f32(InterGroupArgsT<float>* args);
// Viterbi scores of a lane group over rolling rows.
void inter_score_only_f64(InterGroupArgsT<double>* args);
void inter_score_only_f32(InterGroupArgsT<float>* args);
// The lane counts of the fills above on this build (0 when there is no vector layer).
int32_t inter_lanes_f64();
int32_t inter_lanes_f32();

}  // namespace varkel
