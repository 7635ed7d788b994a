#pragma once
// Whether a recorded sine runs on without a dropout, judged by numpy under Debian's
// interpreter: the phase of each 50 ms block, fitted at the nominal frequency, must follow
// one straight line; a lost or repeated stretch of samples shows as a step in it.

#include <span>

namespace testsupport {

struct SineContinuity {
    double largestPhaseStep = 0;  // radians, between the fitted line and any block
    double smallestAmplitude = 0;  // of any block
};

SineContinuity sineContinuity(std::span<const float> samples, double sampleRate, double frequency);

}  // namespace testsupport
