/*
 * Edits the speaker labels of a transcript held as text, together with the map from speaker
 * numbers to names. Moving a block parses the text to find the block and its first line, settles
 * the new number, swaps the label on that line and joins the lines again. The result is parsed
 * once more to see which names are still in use. Parsing only locates things; the change is made
 * on the original lines, so the rest of the text is carried over as it was.
 */
#include "pipeline/speaker-edit.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "platform/text/decimal-integer.hpp"
#include "transcription/timecode.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace pipeline::SpeakerEdit {
namespace {

using transcription::TimedBlock;
namespace TranscriptTimecodes = transcription::TranscriptTimecodes;

// Parsed blocks hold the label without its brackets, as "speaker 2"; the bracketed form appears
// only in the text.
constexpr std::string_view labelPrefix = "speaker ";

// The number of a block label: digits only after "speaker ", leading zeros allowed.
std::optional<std::int64_t> number(const std::optional<std::string>& label) {
    if (!label || !label->starts_with(labelPrefix)) return std::nullopt;
    const std::string_view rest = std::string_view(*label).substr(labelPrefix.size());
    // Turns away "speaker -1" and "speaker 2b". The empty case needs its own test because all_of
    // is true for an empty range.
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return platform::parseDecimalInteger(rest);
}

// Keeps empty pieces, so joining the result with line feeds gives back the same text: "a\n"
// becomes "a" and "". An empty text gives one empty line. reassign relies on this when it puts the
// transcript together again.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    std::size_t from = 0;
    while (true) {
        const std::size_t end = text.find('\n', from);
        result.emplace_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) return result;
        from = end + 1;
    }
}

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The line with its label "[speaker from]" (at the start, or after a leading timecode)
// made "[speaker to]"; everything else kept byte for byte. The bytes looked at are ASCII,
// so working on bytes is working on scalars.
std::optional<std::string> replacingToken(const std::string& line, std::int64_t from, std::int64_t to) {
    std::size_t p = 0;
    while (p < line.size() && isBlankOrTab(line[p])) ++p;
    // A leading bracket is stepped over only when its content parses as a timecode. With a
    // timecode in front of "[speaker 1]", p ends at the label; when the label comes first, p stays
    // on its bracket.
    if (p < line.size() && line[p] == '[') {
        const std::size_t close = line.find(']');
        if (close != std::string::npos && close > p &&
            transcription::Timecode::parse(std::string_view(line).substr(p + 1, close - p - 1))) {
            p = close + 1;
            while (p < line.size() && isBlankOrTab(line[p])) ++p;
        }
    }
    const std::string expected = "[speaker " + std::to_string(from) + "]";
    // p is at most the line's length, so compare cannot throw; at the end of the line it sees an
    // empty piece and reports a difference.
    if (line.compare(p, expected.size(), expected) != 0) return std::nullopt;
    return line.substr(0, p) + "[speaker " + std::to_string(to) + "]" + line.substr(p + expected.size());
}

// Blocks without a numbered label add nothing. The set is ordered, so its last element is the
// highest number.
std::set<std::int64_t> labelledNumbers(const std::vector<TimedBlock>& blocks) {
    std::set<std::int64_t> numbers;
    for (const TimedBlock& block : blocks) {
        if (auto n = number(block.speaker)) numbers.insert(*n);
    }
    return numbers;
}

}  // namespace

Map rename(const Map& speakers, std::int64_t number, const std::string& name) {
    Map result = speakers;
    // The single entry goes through the normalisation used for whole maps. If it does not come
    // back, the old name is erased; the other entries are left as they are.
    const Map entry = tarnwick::SpeakerNames::normalized({{number, name}});
    if (auto it = entry.find(number); it != entry.end()) {
        result[number] = it->second;
    } else {
        result.erase(number);
    }
    return result;
}

bool blockMatches(std::string_view transcript, std::int64_t index, const std::optional<std::string>& speaker,
                  std::string_view text) {
    const std::vector<TimedBlock> blocks = TranscriptTimecodes::parse(transcript);
    if (index < 0 || static_cast<std::uint64_t>(index) >= blocks.size()) return false;
    const TimedBlock& block = blocks[static_cast<std::size_t>(index)];
    // Two absent labels are equal, so a block without a label matches only when speaker is
    // nullopt.
    return block.speaker == speaker && block.text == text;
}

std::optional<Reassigned> reassign(std::string_view transcript, const Map& speakers, std::int64_t block,
                                   const Target& target) {
    const std::vector<TimedBlock> blocks = TranscriptTimecodes::parse(transcript);
    const std::vector<std::size_t> starts = TranscriptTimecodes::blockStartLines(transcript);
    // The two lists come from separate passes over the same text and are used side by side, so
    // with different lengths starts[index] might belong to another block.
    if (block < 0 || static_cast<std::uint64_t>(block) >= blocks.size() || blocks.size() != starts.size()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(block);
    const std::optional<std::int64_t> from = number(blocks[index].speaker);
    if (!from) return std::nullopt;
    std::vector<std::string> text = lines(transcript);
    const std::size_t startLine = starts[index];
    if (startLine >= text.size()) return std::nullopt;

    std::int64_t to = 0;
    Map working = speakers;
    if (const auto* existing = std::get_if<Existing>(&target)) {
        to = existing->number;
    } else {
        std::set<std::int64_t> taken = labelledNumbers(blocks);
        // Named numbers count as taken even when they label no block; otherwise the new speaker
        // could take over somebody's name.
        for (const auto& [key, name] : speakers) taken.insert(key);
        // The new number is one above the highest in use: labels 1 and 3 with a name under 4 give
        // 5, and the gap at 2 is not filled. The largest int64 has no successor, and adding 1 to
        // it would overflow.
        if (taken.empty() || *taken.rbegin() == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
        to = *taken.rbegin() + 1;
        const Map entry = tarnwick::SpeakerNames::normalized({{to, std::get<New>(target).name}});
        if (auto it = entry.find(to); it != entry.end()) working[to] = it->second;
    }
    // Returns ahead of the clean-up below, so a move to the same speaker changes neither the text
    // nor the names.
    if (*from == to) return Reassigned{std::string(transcript), speakers};

    std::optional<std::string> rewritten = replacingToken(text[startLine], *from, to);
    if (!rewritten) return std::nullopt;
    text[startLine] = std::move(*rewritten);
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += text[i];
    }
    // Parsed again because the move may have taken the old speaker's last block. With labels 1, 2,
    // 1, moving block 1 to speaker 1 leaves no 2, so the name under 2 is dropped.
    const std::set<std::int64_t> present = labelledNumbers(TranscriptTimecodes::parse(joined));
    std::erase_if(working, [&](const auto& entry) { return !present.contains(entry.first); });
    return Reassigned{std::move(joined), std::move(working)};
}

}  // namespace pipeline::SpeakerEdit
