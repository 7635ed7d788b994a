/*
 * Adds up the exact zeros at the head of a sample stream, block by block, until the first other
 * sample ends the count for good, and calls the lead silence once it fills windowSeconds.
 */
#include "quillbay/recording/model/digital-silence.hpp"

#include <algorithm>

namespace quillbay {

void DigitalSilence::observe(std::span<const float> samples, double sampleRate) {
    if (heardSample || !(sampleRate > 0) || samples.empty()) return;
    // -0 compares equal to 0; not-a-number compares unequal and so counts as heard.
    const auto first = std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0; });
    zeroSeconds += static_cast<double>(first - samples.begin()) / sampleRate;
    if (first != samples.end()) heardSample = true;
}

bool DigitalSilence::isDigitalSilence() const {
    // The 1e-9 absorbs rounding in the summed block lengths, which could otherwise leave a full
    // window a hair short.
    return !heardSample && zeroSeconds + 1e-9 >= windowSeconds;
}

bool DigitalSilence::recordingIsSilent(const DigitalSilence& microphone, bool systemHeardSample, bool hasVideo) {
    return microphone.isDigitalSilence() && !systemHeardSample && !hasVideo;
}

}  // namespace quillbay
