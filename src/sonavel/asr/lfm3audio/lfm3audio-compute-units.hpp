#pragma once
// Where each group of the family's models runs.

#include "platform/ml/model.hpp"

namespace sonavel {

struct LFM3AudioComputeUnits {
    platform::ComputeUnits languageModel = platform::ComputeUnits::cpuAndGPU;  // backbone stages and head
    platform::ComputeUnits offlineEncoder = platform::ComputeUnits::cpuAndGPU;  // encoder functions of 96 and 375
    platform::ComputeUnits liveEncoder = platform::ComputeUnits::cpuAndNeuralEngine;  // encoder function of 12
    platform::ComputeUnits depthDecoder = platform::ComputeUnits::cpuAndGPU;
    platform::ComputeUnits codec = platform::ComputeUnits::cpuAndNeuralEngine;

    static LFM3AudioComputeUnits defaults() { return {}; }
};

}  // namespace sonavel
