// The pair road of one problem type.
#include "batch/pair_road_impl.hpp"

namespace varkel {

template class PairRoad<double, kAffine, kLocal>;

}  // namespace varkel
