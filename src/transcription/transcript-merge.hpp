#pragma once
// One reading order for both channels of a recording, and the transcript text the system
// shows and stores: paragraphs of "[m:ss] [speaker N] text" separated by blank lines.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/channel.hpp"

namespace transcription {

// One optional speaker id per merged segment; entries beyond its end count as absent.
using SpeakerList = std::vector<std::optional<std::string>>;
// Printed speaker numbers (from 1) by speaker id.
using SpeakerNumbering = std::map<std::string, int>;

namespace TranscriptMerge {

// A run of one channel ends where a segment starts 1.0 s or more after the end of the one
// before it; runs of both channels are ordered by their first start, microphone first on a
// tie, and never interleaved.
std::vector<AttributedSegment> merge(std::span<const Segment> mic, std::span<const Segment> system);

// Where a merged segment comes from: its channel and its position in that channel's list.
struct MergedPlace {
    Channel channel = Channel::mic;
    std::size_t index = 0;
};
// The order merge puts the segments in, for callers that read them where they are.
std::vector<MergedPlace> mergeOrder(std::span<const Segment> mic, std::span<const Segment> system);

// Speakers are labelled when the non-blank blocks have two or more speakers, or one and
// labelLoneSpeaker is set. With timecodes every sentence is a paragraph of its own
// (unlabelled: a line of its own); without them an unlabelled transcript is one line.
std::string render(std::span<const AttributedSegment> merged, std::span<const std::optional<std::string>> speakers,
                   bool timecodes, bool labelLoneSpeaker);

// Speakers numbered by their first non-blank block.
SpeakerNumbering speakerNumbers(std::span<const AttributedSegment> merged,
                                std::span<const std::optional<std::string>> speakers);
// The numbers render prints with these arguments; empty when it prints no labels.
SpeakerNumbering printedSpeakerNumbers(std::span<const AttributedSegment> merged,
                                       std::span<const std::optional<std::string>> speakers, bool labelLoneSpeaker);

}  // namespace TranscriptMerge
}  // namespace transcription
