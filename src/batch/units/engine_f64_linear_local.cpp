// The engine core of one problem type; its roads are instantiated in a unit of
// their own (roads_*.cpp), so that a parallel build compiles the two side by side.
#include "batch/engine.hpp"

namespace varkel {

template class BatchEngine<double, kLinear, kLocal>;
template std::unique_ptr<BatchEngineApi<double>>
make_batch_engine<double, kLinear, kLocal>(const BatchSettings&, int32_t);

}  // namespace varkel
