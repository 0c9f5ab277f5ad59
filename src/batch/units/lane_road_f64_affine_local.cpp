// The lane road of one problem type, with the lane steps it shares with the
// streaming align.
#include "batch/lane_kit_impl.hpp"
#include "batch/lane_road_impl.hpp"

namespace varkel {

template struct LaneKit<double, kAffine, kLocal>;
template class LaneRoad<double, kAffine, kLocal>;

}  // namespace varkel
