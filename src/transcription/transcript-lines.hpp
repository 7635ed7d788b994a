#pragma once
// Display lines of a transcript, one per run of one speaker: from a live transcript while
// recording (with a stable key and a settled flag for views) or from saved text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcription/live-panel.hpp"

namespace transcription {

class LiveTranscript;

struct TranscriptLine {
    // A line's identity across successive live updates.
    struct Key {
        struct Live {
            std::string slot;
            double wordStart = 0;
            bool operator==(const Live&) const = default;
        };
        struct Position {
            std::int64_t id = 0;
            bool operator==(const Position&) const = default;
        };
        std::variant<Live, Position> value;
        bool operator==(const Key&) const = default;
    };

    std::int64_t id = 0;  // position in its list, from 0
    std::optional<std::int64_t> speakerNumber;  // printed number, from 1
    std::optional<double> start;  // seconds: first segment's start (live) or the block's timecode (saved)
    std::string text;
    std::optional<std::string> slot{};  // speaker id of a live line
    std::optional<double> wordStart{};  // seconds: earliest start of the segments with text
    std::optional<double> end{};  // seconds: latest end of the segments with text
    ChannelSet channels{};  // channels of the segments with text
    bool settled = false;  // diarization of all its channels is well past the line

    // By slot and word start when the line has both, else by position.
    Key liveKey() const;
    // The line as a live panel block; none without a slot.
    std::optional<LiveBlock> block() const;
    bool operator==(const TranscriptLine&) const = default;
};

namespace TranscriptLines {

// With the live panel's speakers: every diarized speaker.
std::vector<TranscriptLine> live(const LiveTranscript& transcript);
// With the speakers a saved note would keep.
std::vector<TranscriptLine> phoneLive(const LiveTranscript& transcript);
// One line per block of saved transcript text.
std::vector<TranscriptLine> saved(std::string_view text);
// Speaker number to name, from lines whose slot slotNames names; later lines win.
std::map<std::int64_t, std::string> names(const std::vector<TranscriptLine>& lines, const SlotNames& slotNames);
// Different speaker numbers among the lines.
std::size_t speakerCount(const std::vector<TranscriptLine>& lines);

}  // namespace TranscriptLines

namespace TranscriptGaps {

// A "[m:ss] (Recording paused)" paragraph for every pause, before the first paragraph
// that starts later (paragraphs without a timecode start at the end of time).
std::string insert(std::string_view text, std::vector<double> pausesAt);

}  // namespace TranscriptGaps
}  // namespace transcription

template <>
struct std::hash<transcription::TranscriptLine::Key> {
    std::size_t operator()(const transcription::TranscriptLine::Key& key) const noexcept;
};
