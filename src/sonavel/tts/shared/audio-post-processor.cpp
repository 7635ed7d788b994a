/*
 * Filters a sample buffer through up to three recursive stages, each overwriting its input and
 * feeding the next. Filter state lives in local variables and starts afresh with each call, so a
 * signal passed in pieces is not filtered as one continuous signal. Cutoffs and sample rate must
 * be positive, as they are divided by or set the filter coefficients.
 */
#include "sonavel/tts/shared/audio-post-processor.hpp"

#include <cmath>

namespace sonavel::AudioPostProcessor {
namespace {

// Slightly below 2π, as the filters have always been tuned with.
constexpr float twoPi = 6.283185f;

float timeConstant(float cutoffHz) { return 1.0f / (twoPi * cutoffHz); }

}  // namespace

void applyTtsPostProcessing(std::vector<float>& samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, 80.0f);
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, 6000.0f, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, 10000.0f);
}

void removeRumble(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float a = rc / (rc + dt);
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        // Passes on changes and lets the rest decay: a steady offset gives 0. At 80 Hz and 24 kHz
        // the factor a is about 0.979.
        const float y = a * (previousOutput + x - previousInput);
        samples[i] = y;
        // x holds the sample as it was before the overwrite; reading it back from the buffer would
        // give the filtered value.
        previousInput = x;
        previousOutput = y;
    }
}

void smoothHighFrequencies(std::vector<float>& samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = timeConstant(cutoffHz);
    const float dt = 1.0f / sampleRate;
    const float a = dt / (dt + rc);
    // Starting from the first sample rather than 0 avoids a ramp at the beginning. At 10000 Hz and
    // 24 kHz, a is about 0.72, so the new sample dominates.
    float previousOutput = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float y = (1.0f - a) * previousOutput + a * samples[i];
        samples[i] = y;
        previousOutput = y;
    }
}

void deEss(std::vector<float>& samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // This is the square root of the shelf's amplitude factor, hence 40 and not 20: -6 dB gives
    // 0.708, and the highest frequencies are scaled by its square, about 0.5.
    const float gain = std::pow(10.0f, reductionDb / 40.0f);
    // A cutoff below half the sample rate keeps the sine, and so alpha, positive.
    const float w0 = twoPi * cutoffHz / sampleRate;
    const float c = std::cos(w0);
    const float s = std::sin(w0);
    const float alpha = s / 1.414f;  // shelf slope 1, with the constant the filter was tuned with
    const float k = 2.0f * std::sqrt(gain) * alpha;

    float b0 = gain * ((gain + 1.0f) + (gain - 1.0f) * c + k);
    float b1 = -2.0f * gain * ((gain - 1.0f) + (gain + 1.0f) * c);
    float b2 = gain * ((gain + 1.0f) + (gain - 1.0f) * c - k);
    const float a0 = (gain + 1.0f) - (gain - 1.0f) * c + k;
    float a1 = 2.0f * ((gain - 1.0f) - (gain + 1.0f) * c);
    float a2 = (gain + 1.0f) - (gain - 1.0f) * c - k;
    // Dividing by a0 here saves the loop from doing so for each sample.
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;

    // Transposed direct form II.
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + s1;
        // s1 must take the old s2 before the next line replaces it.
        s1 = s2 + b1 * x - a1 * y;
        s2 = b2 * x - a2 * y;
        sample = y;
    }
}

}  // namespace sonavel::AudioPostProcessor
