#pragma once
// Where one speaker of a recording talks alone, and the fixed-length windows of that solo
// audio that go to the speaker-embedding model. Samples are 16 kHz mono.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription::VoiceSolo {

inline constexpr double minRunSeconds = 0.3;  // shortest solo piece kept, seconds
inline constexpr double minTotalSeconds = 3;  // least solo audio for a fingerprint, seconds
inline constexpr std::size_t windowSamples = 160'000;  // one embedding window: 10 s at 16 kHz
inline constexpr std::size_t maxWindows = 30;  // most windows taken from one speaker

struct TimeRange {
    double start = 0;  // seconds
    double end = 0;  // seconds
    bool operator==(const TimeRange&) const = default;
};

struct SampleRange {
    std::size_t begin = 0;
    std::size_t end = 0;  // exclusive
    bool operator==(const SampleRange&) const = default;
};

// The speaker's own turns, merged, minus every other speaker's turns; pieces shorter than
// minRunSeconds are dropped.
std::vector<TimeRange> ranges(std::string_view speaker, std::span<const SpeakerTurn> turns);

// None below 3 s; one window of everything below 10 s; otherwise whole 10 s windows from
// the start, and past 30 of them 30 windows spread evenly over the audio.
std::vector<SampleRange> windows(std::size_t sampleCount);

}  // namespace transcription::VoiceSolo
