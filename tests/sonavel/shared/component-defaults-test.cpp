// The starting values are compile-time data. Those taken from shared constants must
// keep the numbers fixed for the components, whatever becomes of the constants.

#include "sonavel/shared/component-defaults.hpp"

namespace sonavel {

static_assert(CtcKeywordSpotterDefaults::sampleRate == 16000);
static_assert(CtcKeywordSpotterDefaults::maxModelSamples == 240000);
static_assert(CtcKeywordSpotterDefaults::chunkOverlapSamples == 32000);
static_assert(AsrManagerDefaults::punctuationTokenIds == std::array<int, 3>{7883, 7956, 8020});
static_assert(RnntDecoderDefaults::hiddenSize == 640);

}  // namespace sonavel
