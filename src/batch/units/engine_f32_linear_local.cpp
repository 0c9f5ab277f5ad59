// The engine core of one problem type; its roads are instantiated in a unit of
// their own (roads_*.cpp), so that a parallel build compiles the two side by side.
#include "batch/engine.hpp"

namespace varkel {

template class BatchEngine<float, kLinear, kLocal>;
template std::unique_ptr<BatchEngineApi<float>>
make_batch_engine<float, kLinear, kLocal>(const BatchSettings&, int32_t);

}  // namespace varkel
