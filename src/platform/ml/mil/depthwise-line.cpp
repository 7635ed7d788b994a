#include "platform/ml/mil/depthwise-line.hpp"

#include "platform/ml/mil/processor-features.hpp"

namespace platform::mil {

bool depthwiseLineRuns() { return processorRunsAvx512(); }

void depthwiseLine(const DepthwiseLine& line) { detail::depthwiseLineAvx512(line); }

}  // namespace platform::mil
