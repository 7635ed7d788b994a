#pragma once
// From a diarizer's per-frame speaker probabilities to one speaker per recognised word:
// averaged to the recogniser's 80 ms frames, aligned to its frame count, brief speakers
// erased, then each word labelled by the clearly active speaker nearest its start.
// Probabilities are frame-major: speaker s of frame f at f × speakers + s.

#include <cstdint>
#include <span>
#include <vector>

#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-manager.hpp"

namespace sonavel::NemotronTranscribeLiteSpeakers {

// ⌈frames ÷ factor⌉ frames, each the mean of the input frames it covers (the last may
// cover fewer). Values past the end of a short input count as 0. factor > 0.
std::vector<float> downsample(std::span<const float> probabilities, std::int64_t frames, std::int64_t speakers,
                              std::int64_t factor);
// Exactly n frames: cut, or extended with copies of the last frame; zeros without frames.
std::vector<float> align(std::span<const float> probabilities, std::int64_t speakers, std::int64_t n);
// Speakers above threshold in fewer than minFrames frames are set to 0 everywhere.
std::vector<float> dropShortSpeakers(std::span<const float> probabilities, std::int64_t speakers, float threshold,
                                     std::int64_t minFrames);
// One speaker per word, in word order. A word whose start is not finite takes the previous
// word's speaker.
std::vector<std::int64_t> speakers(const std::vector<NemotronTranscribeLiteWord>& words,
                                   std::span<const float> probabilities, std::int64_t diarizerFrames,
                                   std::int64_t encoderFrames, std::int64_t speakerCount);

}  // namespace sonavel::NemotronTranscribeLiteSpeakers
