// The streaming align of one problem type.
#include "batch/stream_road_impl.hpp"

namespace varkel {

template class StreamRoad<double, kAffine, kGlobal>;

}  // namespace varkel
