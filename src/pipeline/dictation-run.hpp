#pragma once
// A whole recording replayed through the decision path of a live dictation, without a
// microphone: 0.1 s chunks to the transcriber and the voice detector, the silence gate told
// what they heard, then silence after the recording's end until the gate decides.

#include <span>
#include <string>

#include "dictation/silence-gate.hpp"
#include "pipeline/dictation-transcriber.hpp"
#include "pipeline/dictation-voice-activity.hpp"

namespace pipeline {

struct DictationOutcome {
    dictation::SilenceGate::Verdict verdict = dictation::SilenceGate::Verdict::giveUp;
    std::string text;  // what the dictation would type; empty after giveUp
    double at = 0;  // seconds of audio fed when the verdict fell, trailing silence included
};

namespace DictationRun {

inline constexpr std::size_t chunkSamples = 1600;  // 0.1 s at 16 kHz
inline constexpr double insertAfter = 2.0;  // seconds
inline constexpr double giveUpAfter = 5.0;  // seconds
inline constexpr double cap = 120.0;  // seconds
inline constexpr float speechLevel = 0.02f;  // RMS

// Both prepared by the caller; voiceActivity may be null.
DictationOutcome overFile(std::span<const float> samples, DictationTranscriber& transcriber,
                          DictationVoiceActivity* voiceActivity);

}  // namespace DictationRun
}  // namespace pipeline
