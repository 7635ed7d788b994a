#pragma once
// Clean-up of synthesized mono speech, in place and in 32-bit floats: rumble removed by a
// first-order high-pass, sibilants softened by a high-shelf biquad, the very top smoothed by
// a first-order low-pass. The length never changes; nothing fails.

#include <vector>

namespace sonavel::AudioPostProcessor {

// The rumble filter at 80 Hz, then the de-esser at 6000 Hz when deEssAmount (dB) is below
// zero, then the smoothing at 10000 Hz when asked.
void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing);

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz);
// reductionDb is the shelf gain: negative values cut.
void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb);
void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz);

}  // namespace sonavel::AudioPostProcessor
