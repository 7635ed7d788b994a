/*
 * Groups recognised segments into transcript lines, reads lines back from saved text, and writes
 * pause notes into such text. Both live variants give the same builder a segment and a speaker for
 * each merged position; they differ only in where the speakers come from. The builder closes a
 * line when the speaker changes, numbers speakers as they first appear, and marks settled lines in
 * a second pass. Lines from saved text have a number but no slot, so the functions that need a
 * slot pass over them.
 */
#include "transcription/transcript-lines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "platform/text/decimal-integer.hpp"
#include "platform/unicode/unicode.hpp"
#include "transcription/live-transcript.hpp"
#include "transcription/speaker-assignment.hpp"
#include "transcription/timecode.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace transcription {

// A line with a slot keeps its key while text is added at its end or its position in the list
// shifts. Without a slot or a first word time, only the position is left to identify it.
TranscriptLine::Key TranscriptLine::liveKey() const {
    if (slot && wordStart) return {Key::Live{*slot, *wordStart}};
    return {Key::Position{id}};
}

std::optional<LiveBlock> TranscriptLine::block() const {
    if (!slot) return std::nullopt;
    // Falls back from the first word's time to the line's start and then to 0; without an end the
    // block has no length.
    const double from = wordStart ? *wordStart : start ? *start : 0;
    return LiveBlock{*slot, channels, from, end ? *end : from, settled};
}

namespace {

struct Group {
    std::optional<std::string> speaker;
    // The start of the segment that opened the group, whereas wordStart is the smallest start and
    // end the largest end of all its segments.
    std::optional<double> start;
    std::string text;  // the texts of its segments, trimmed, joined by blanks
    std::optional<double> wordStart;
    std::optional<double> end;
    ChannelSet channels;
};

// Lines of the count segments in merged order: segmentAt(i) gives the i-th one's channel and
// segment, speakerAt(i) its speaker (null for none).
template <class SegmentAt, class SpeakerAt>
std::vector<TranscriptLine> buildLines(std::size_t count, SegmentAt segmentAt, SpeakerAt speakerAt, const SettleHorizons& horizons) {
    std::vector<TranscriptLine> lines;
    std::map<std::string, std::int64_t> numbers;
    std::optional<Group> group;
    auto flush = [&] {
        if (!group) return;
        if (std::string& text = group->text; !text.empty()) {
            std::optional<std::int64_t> number;
            if (group->speaker) {
                // The size is read before the insertion, so the first speaker gets 1, and a
                // returning speaker keeps the old number: A, B, A gives 1, 2, 1.
                number = numbers.try_emplace(*group->speaker, static_cast<std::int64_t>(numbers.size()) + 1).first->second;
            }
            // The id is the line's position in the list. The settled flag is only a placeholder
            // until all lines are known.
            lines.push_back({static_cast<std::int64_t>(lines.size()), number, group->start, std::move(text), group->speaker,
                             group->wordStart, group->end, group->channels, false});
        }
        group.reset();
    };
    for (std::size_t i = 0; i < count; ++i) {
        // The pair holds a reference to the segment, so no text is copied for each one.
        const auto [channel, segment] = segmentAt(i);
        // Blank segments take no part in grouping: they would split one speaker's line.
        const std::string_view text = platform::trimmedView(segment.text, platform::isWhitespaceOrNewline);
        if (text.empty()) continue;
        const std::string* speaker = speakerAt(i);
        // Segments without a speaker match only a group without one, so neighbours of that kind
        // share a line.
        if (!group || !(speaker ? group->speaker == *speaker : !group->speaker)) {
            // The previous group must be turned into a line before it is overwritten, or its text
            // would be lost.
            flush();
            group = Group{speaker ? std::optional<std::string>(*speaker) : std::nullopt, segment.start, {}, std::nullopt, std::nullopt, {}};
        }
        if (!group->text.empty()) group->text += ' ';
        group->text += text;
        group->channels.insert(channel);
        // Segments of both channels can share a group, so the times are taken as a minimum and a
        // maximum instead of from the first and last segment.
        group->wordStart = std::min(group->wordStart.value_or(segment.start), segment.start);
        group->end = std::max(group->end.value_or(segment.end), segment.end);
    }
    flush();

    std::vector<ChannelSet> channelSets;
    for (const TranscriptLine& line : lines) channelSets.push_back(line.channels);
    // Which lines are newest depends on the channels of the whole list, so this has to wait until
    // the last group is flushed.
    const std::vector<bool> newest = LiveSettle::newest(channelSets);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i].settled = LiveSettle::isSettled(lines[i].end.value_or(0), lines[i].channels, newest[i], horizons);
    }
    return lines;
}

}  // namespace

std::vector<TranscriptLine> TranscriptLines::live(const LiveTranscript& transcript) {
    // Run at every update over the whole recording: the segments are read where they are and
    // each one's speaker is looked up as it comes, as LiveSpeakerLabels::speakers would give it.
    const auto order = TranscriptMerge::mergeOrder(transcript.micSegments, transcript.systemSegments);
    // The indexes only view these turns, so both locals must live until buildLines returns.
    const auto micTurns = transcript.effectiveMicTurns();
    const auto systemTurns = transcript.effectiveSystemTurns();
    const SpeakerAssignment::TurnIndex micIndex(micTurns);
    const SpeakerAssignment::TurnIndex systemIndex(systemTurns);
    auto segmentAt = [&](std::size_t i) -> std::pair<Channel, const Segment&> {
        const auto [channel, index] = order[i];
        return {channel, (channel == Channel::mic ? transcript.micSegments : transcript.systemSegments)[index]};
    };
    auto speakerAt = [&](std::size_t i) {
        const auto [channel, segment] = segmentAt(i);
        return (channel == Channel::mic ? micIndex : systemIndex).bridging(segment);
    };
    // The horizons come from the transcript's own turn lists, not from the effective ones that
    // name the speakers.
    return buildLines(order.size(), segmentAt, speakerAt, LiveSettle::horizons(transcript.micTurns, transcript.systemTurns));
}

std::vector<TranscriptLine> TranscriptLines::phoneLive(const LiveTranscript& transcript) {
    const auto merged = transcript.merged();
    const SpeakerList speakers = transcript.phoneNoteSpeakers();
    auto segmentAt = [&](std::size_t i) -> std::pair<Channel, const Segment&> { return {merged[i].channel, merged[i].segment}; };
    // Speakers are matched to merged segments by position; a position beyond the list, or an empty
    // entry, means no speaker. The pointer stays valid because the list outlives the call below.
    auto speakerAt = [&](std::size_t i) { return i < speakers.size() && speakers[i] ? &*speakers[i] : nullptr; };
    return buildLines(merged.size(), segmentAt, speakerAt, LiveSettle::horizons(transcript.micTurns, transcript.systemTurns));
}

// Slot, word start and end stay unset, so these lines have positional keys and give no block.
std::vector<TranscriptLine> TranscriptLines::saved(std::string_view text) {
    std::vector<TranscriptLine> lines;
    for (TimedBlock& block : TranscriptTimecodes::parse(text)) {
        std::optional<std::int64_t> number;
        // A label always begins with the eight characters "speaker ".
        if (block.speaker) number = platform::parseDecimalInteger(std::string_view(*block.speaker).substr(8));
        TranscriptLine line;
        line.id = static_cast<std::int64_t>(lines.size());
        line.speakerNumber = number;
        line.start = block.start;
        line.text = std::move(block.text);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Maps the numbers shown on the lines to the names stored by slot. Numbers whose slot has no name
// are left out, and further lines of the same speaker write the same entry again.
std::map<std::int64_t, std::string> TranscriptLines::names(const std::vector<TranscriptLine>& lines, const SlotNames& slotNames) {
    std::map<std::int64_t, std::string> out;
    if (slotNames.empty()) return out;
    for (const TranscriptLine& line : lines) {
        if (!line.slot || !line.speakerNumber) continue;
        if (auto name = slotNames.find(*line.slot); name != slotNames.end()) out[*line.speakerNumber] = name->second;
    }
    return out;
}

std::size_t TranscriptLines::speakerCount(const std::vector<TranscriptLine>& lines) {
    std::set<std::int64_t> numbers;
    for (const TranscriptLine& line : lines) {
        if (line.speakerNumber) numbers.insert(*line.speakerNumber);
    }
    return numbers.size();
}

// Splits the text at blank lines, inserts each pause by time and joins everything again. Without
// pauses the text comes back as it was.
std::string TranscriptGaps::insert(std::string_view text, std::vector<double> pausesAt) {
    if (pausesAt.empty()) return std::string(text);
    struct Entry {
        double start;
        std::string text;
    };
    std::vector<Entry> entries;
    // Empty text must give no entry; a blank one would leave a separator beside the first pause.
    if (!text.empty()) {
        std::size_t from = 0;
        while (true) {
            const auto at = text.find("\n\n", from);
            const std::string_view block = text.substr(from, at == std::string_view::npos ? at : at - from);
            std::optional<double> start;
            if (block.starts_with('[')) {
                // "[1:05] Hello" gives 65. A block without a readable time keeps the largest
                // double, so an ordinary pause is placed before it.
                if (auto close = block.find(']'); close != std::string_view::npos) start = Timecode::parse(block.substr(1, close - 1));
            }
            entries.push_back({start.value_or(std::numeric_limits<double>::max()), std::string(block)});
            if (at == std::string_view::npos) break;
            from = at + 2;
        }
    }
    // Not-a-number sorts last, so the order stays a strict weak one.
    std::sort(pausesAt.begin(), pausesAt.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
    for (double pause : pausesAt) {
        // Strictly later, so a pause goes after a block with the same time: with blocks at 0 and
        // 65, a pause at 30 falls between them and one at 65 after both. Not-a-number compares
        // false with everything and lands at the end.
        auto later = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.start > pause; });
        entries.insert(later, {pause, "[" + Timecode::format(pause) + "] (Recording paused)"});
    }
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += entries[i].text;
    }
    return out;
}

}  // namespace transcription

// Keys with a slot hash to even values and positional ones to odd values, so the two kinds never
// share a hash.
std::size_t std::hash<transcription::TranscriptLine::Key>::operator()(const transcription::TranscriptLine::Key& key) const noexcept {
    using Key = transcription::TranscriptLine::Key;
    if (const auto* live = std::get_if<Key::Live>(&key.value)) {
        return (std::hash<std::string>{}(live->slot) * 31 + std::hash<double>{}(live->wordStart)) * 2;
    }
    return std::hash<std::int64_t>{}(std::get<Key::Position>(key.value).id) * 2 + 1;
}
