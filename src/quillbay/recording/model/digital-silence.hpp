#pragma once
// Whether a microphone delivers exact zeros (muted, or without access) rather than a
// merely quiet signal.

#include <span>

namespace quillbay {

struct DigitalSilence {
    static constexpr double windowSeconds = 0.75;

    double zeroSeconds = 0;  // exact-zero audio seen before the first non-zero sample
    bool heardSample = false;  // a non-zero sample was seen; the value never changes after

    void observe(std::span<const float> samples, double sampleRate);
    bool isDigitalSilence() const;

    // The microphone gave only zeros, the system audio never a non-zero sample, and
    // there is no video.
    static bool recordingIsSilent(const DigitalSilence& microphone, bool systemHeardSample, bool hasVideo);

    bool operator==(const DigitalSilence&) const = default;
};

}  // namespace quillbay
