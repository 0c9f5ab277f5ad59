// One engine instantiation per file, so that a parallel build compiles them side by side.
#include "batch/seq_pair_batch.hpp"

namespace varkel {

template class BatchEngine<float, kAffine, kLocal>;

}  // namespace varkel
