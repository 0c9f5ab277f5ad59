// The three roads of one problem type (pair, lane groups, streaming), apart
// from the engine core, which only declares them.
#include "batch/lane_kit_impl.hpp"
#include "batch/lane_road_impl.hpp"
#include "batch/pair_road_impl.hpp"
#include "batch/stream_road_impl.hpp"

namespace varkel {

template class PairRoad<float, kAffine, kLocal>;
template struct LaneKit<float, kAffine, kLocal>;
template class LaneRoad<float, kAffine, kLocal>;
template class StreamRoad<float, kAffine, kLocal>;

}  // namespace varkel
