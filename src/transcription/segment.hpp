#pragma once
// The records recognised text travels in: a span of text with its times, an ordered list
// of such spans, and a span of time one speaker held. Times are seconds from the start of
// the recording; both channels of a recording share one time axis.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace transcription {

struct Segment {
    std::string text;  // as recognised; may carry blanks at either end or be blank
    double start = 0;  // seconds
    double end = 0;  // seconds

    // Not clamped: a malformed segment gives a negative duration.
    double duration() const { return end - start; }
    bool operator==(const Segment&) const = default;
};

// The segments' texts, each trimmed of white space and line breaks, blank ones left out,
// joined by single blanks.
std::string flatText(std::span<const Segment> segments);

struct Transcript {
    std::vector<Segment> segments;  // in the order given

    std::string flatText() const { return transcription::flatText(segments); }
    bool operator==(const Transcript&) const = default;
};

struct SpeakerTurn {
    std::string speaker;  // a channel prefix and a diarizer slot ("mic:0"), or a slot the user made
    double start = 0;  // seconds
    double end = 0;  // seconds, exclusive

    bool operator==(const SpeakerTurn&) const = default;
};

}  // namespace transcription

template <>
struct std::hash<transcription::Segment> {
    std::size_t operator()(const transcription::Segment& segment) const noexcept;
};
