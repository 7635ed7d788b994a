/*
 * Forwards to the AVX-512 kernel without testing the processor, so directConvRuns must have
 * returned true before directConvPositions.
 */
#include "platform/ml/mil/conv-direct.hpp"

#include "platform/ml/mil/processor-features.hpp"

namespace platform::mil {

bool directConvRuns() { return processorRunsAvx512(); }

void directConvPositions(const DirectConv1d& conv, std::size_t first, std::size_t count) { detail::directConvPositionsAvx512(conv, first, count); }

}  // namespace platform::mil
