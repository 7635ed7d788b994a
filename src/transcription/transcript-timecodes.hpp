#pragma once
// Reads saved transcript text, hand edits included, back into timed speaker blocks. The
// readers never fail: text they do not recognise becomes block text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcription {

struct TimedBlock {
    std::optional<double> start;  // seconds, from the block's timecode
    std::optional<std::string> speaker;  // the label inside the brackets, "speaker 2"
    std::string text;  // without timecode and label; lines joined by line feeds

    bool operator==(const TimedBlock&) const = default;
};

namespace TranscriptTimecodes {

// With at least one line that opens with a bracketed timecode, each such line starts a
// block that runs to the next timecode line or blank line; otherwise blocks are the
// paragraphs between blank lines. A label counts only when its bracket begins "speaker ".
std::vector<TimedBlock> parse(std::string_view text);
// The 0-based line of the text as given (leading blank lines counted) where each block
// of parse starts.
std::vector<std::size_t> blockStartLines(std::string_view text);
// The blocks without timecodes: "[label] text" paragraphs when any block has a label,
// otherwise the texts joined by single blanks.
std::string plainText(const std::vector<TimedBlock>& blocks);

}  // namespace TranscriptTimecodes
}  // namespace transcription
