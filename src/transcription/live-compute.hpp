#pragma once
// The processors the live diarizer runs on.

#include "platform/ml/model.hpp"

namespace transcription {

namespace LiveCompute {

// The processors the live diarizer runs on: CPU and Neural Engine on a phone, all here.
inline constexpr platform::ComputeUnits diarizerUnits(bool onIOS) {
    return onIOS ? platform::ComputeUnits::cpuAndNeuralEngine : platform::ComputeUnits::all;
}
// The value on this platform.
inline constexpr platform::ComputeUnits diarizerUnits() { return diarizerUnits(false); }

}  // namespace LiveCompute
}  // namespace transcription
