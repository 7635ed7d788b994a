/*
 * Finds the time ranges in which a single speaker talks alone and, separately, picks the sample
 * windows to take from audio of a given length. The first part merges the speaker's turns and
 * everyone else's into sorted, disjoint lists and subtracts one from the other. The second works
 * on a sample count alone.
 */
#include "transcription/voice-solo.hpp"

#include <algorithm>

namespace transcription::VoiceSolo {
namespace {

// Sorted by start then end, empty and reversed ranges dropped, overlapping and touching
// ranges joined.
std::vector<TimeRange> merged(std::vector<TimeRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const TimeRange& a, const TimeRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    std::vector<TimeRange> result;
    for (const TimeRange& range : ranges) {
        if (!(range.start < range.end)) continue;
        // The sort makes it enough to compare with the last range kept. The larger end is taken
        // because a range may lie wholly inside the one before it.
        if (!result.empty() && range.start <= result.back().end) {
            result.back().end = std::max(result.back().end, range.end);
        } else {
            result.push_back(range);
        }
    }
    return result;
}

}  // namespace

std::vector<TimeRange> ranges(std::string_view speaker, std::span<const SpeakerTurn> turns) {
    std::vector<TimeRange> own, others;
    for (const SpeakerTurn& turn : turns) {
        (turn.speaker == speaker ? own : others).push_back({turn.start, turn.end});
    }
    own = merged(std::move(own));
    others = merged(std::move(others));
    std::vector<TimeRange> pieces;
    for (const TimeRange& range : own) {
        double from = range.start;
        for (const TimeRange& other : others) {
            // Relies on others being sorted and disjoint, so from only moves forward. For an own
            // range 0 to 10 and others 2 to 3 and 9 to 12, the pieces are 0 to 2 and 3 to 9; from
            // is then 12 and no tail is left.
            if (!(from < other.end && other.start < range.end)) continue;
            if (from < other.start) pieces.push_back({from, other.start});
            from = other.end;
        }
        if (from < range.end) pieces.push_back({from, range.end});
    }
    std::erase_if(pieces, [](const TimeRange& piece) { return piece.end - piece.start < minRunSeconds; });
    return pieces;
}

std::vector<SampleRange> windows(std::size_t sampleCount) {
    // 48,000 samples are 3 s at 16 kHz, the same length as minTotalSeconds.
    if (sampleCount < 48'000) return {};
    if (sampleCount < windowSamples) return {{0, sampleCount}};
    // The division rounds down, so audio after the last whole window is not used.
    const std::size_t full = sampleCount / windowSamples;
    std::vector<SampleRange> result;
    if (full <= maxWindows) {
        for (std::size_t i = 0; i < full; ++i) result.push_back({i * windowSamples, (i + 1) * windowSamples});
        return result;
    }
    for (std::size_t j = 0; j < maxWindows; ++j) {
        // Multiplying before dividing spreads the windows. With 45 full ones, j = 1, 2 and 29 pick
        // windows 1, 3 and 43. No window is picked twice, since full is larger than maxWindows
        // here.
        const std::size_t begin = (j * full) / maxWindows * windowSamples;
        result.push_back({begin, std::min(begin + windowSamples, sampleCount)});
    }
    return result;
}

}  // namespace transcription::VoiceSolo
