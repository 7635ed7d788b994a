/*
 * Sends a line to the AVX-512 build or else, without a test, to AVX2, so callers must ask
 * depthwiseLineRuns first.
 */
#include "platform/ml/mil/depthwise-line.hpp"

#include "platform/ml/mil/processor-features.hpp"

namespace platform::mil {

bool depthwiseLineRuns() { return processorRunsAvx2(); }

void depthwiseLine(const DepthwiseLine& line) {
    static const bool wide = processorRunsAvx512();
    if (wide) {
        detail::depthwiseLineAvx512(line);
    } else {
        detail::depthwiseLineAvx2(line);
    }
}

}  // namespace platform::mil
