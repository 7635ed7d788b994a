#include "transcription/transcript-merge.hpp"

#include <algorithm>
#include <array>

#include "platform/unicode/unicode.hpp"
#include "transcription/timecode.hpp"

namespace transcription::TranscriptMerge {
namespace {

using Speaker = std::optional<std::string>;

// Seconds between two segments of one channel that start a new run.
constexpr double runGapSeconds = 1.0;
// Seconds of silence that end a sentence without punctuation.
constexpr double sentenceGapSeconds = 2.0;

struct Block {
    Speaker speaker;
    double start = 0;
    std::string text;
    std::vector<Segment> segments;
};

struct SentenceGroup {
    double start = 0;
    std::string text;
    std::vector<Segment> segments;
};

bool isBlank(const Segment& segment) {
    return platform::trimmedView(segment.text, platform::isWhitespaceOrNewline).empty();
}

bool endsSentence(const Segment& segment) {
    static constexpr std::array<std::string_view, 7> marks{".", "?", "!", "\u2026", "\u3002", "\uFF1F", "\uFF01"};
    std::string_view text = platform::trimmedView(segment.text, platform::isWhitespaceOrNewline);
    return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) { return text.ends_with(mark); });
}

std::vector<std::vector<AttributedSegment>> runs(Channel channel, std::span<const Segment> segments) {
    std::vector<Segment> sorted(segments.begin(), segments.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
    std::vector<std::vector<AttributedSegment>> out;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i == 0 || sorted[i].start - sorted[i - 1].end >= runGapSeconds) out.emplace_back();
        out.back().push_back({channel, std::move(sorted[i])});
    }
    return out;
}

const Speaker& speakerAt(std::span<const Speaker> speakers, std::size_t i) {
    static const Speaker none;
    return i < speakers.size() ? speakers[i] : none;
}

std::vector<Block> blocks(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers) {
    std::vector<Block> out;
    bool open = false;  // out.back() is still taking segments
    auto close = [&] {
        if (!open) return;
        Block& block = out.back();
        block.text = flatText(block.segments);
        block.start = block.segments.front().start;
        open = false;
    };
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // A blank segment neither opens nor splits a block: a stray empty word of another
        // speaker would otherwise cut one speaker's paragraph in two.
        if (isBlank(merged[i].segment)) continue;
        const Speaker& speaker = speakerAt(speakers, i);
        if (!open || out.back().speaker != speaker) {
            close();
            out.push_back(Block{speaker, 0, {}, {}});
            open = true;
        }
        out.back().segments.push_back(merged[i].segment);
    }
    close();
    return out;
}

template <class Segments>
std::vector<SentenceGroup> sentenceGroups(const Segments& segments) {
    std::vector<SentenceGroup> out;
    std::vector<Segment> group;
    auto close = [&] {
        if (group.empty()) return;
        std::string text = flatText(group);
        if (!text.empty()) out.push_back({group.front().start, std::move(text), std::move(group)});
        group.clear();
    };
    for (const Segment& segment : segments) {
        if (isBlank(segment)) continue;
        if (!group.empty() && (endsSentence(group.back()) || segment.start - group.back().end >= sentenceGapSeconds)) close();
        group.push_back(segment);
    }
    close();
    return out;
}

SpeakerNumbering numbering(const std::vector<Block>& blocks) {
    SpeakerNumbering out;
    for (const Block& block : blocks) {
        if (block.speaker) out.try_emplace(*block.speaker, static_cast<int>(out.size()) + 1);
    }
    return out;
}

std::string timecodePrefix(double start) { return "[" + Timecode::format(start) + "] "; }

}  // namespace

std::vector<AttributedSegment> merge(std::span<const Segment> mic, std::span<const Segment> system) {
    auto all = runs(Channel::mic, mic);
    auto systemRuns = runs(Channel::system, system);
    all.insert(all.end(), std::make_move_iterator(systemRuns.begin()), std::make_move_iterator(systemRuns.end()));
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.front().segment.start < b.front().segment.start;
    });
    std::vector<AttributedSegment> out;
    out.reserve(mic.size() + system.size());
    for (auto& run : all) out.insert(out.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    return out;
}

std::string render(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers, bool timecodes,
                   bool labelLoneSpeaker) {
    if (merged.empty()) return "";
    std::vector<Block> units = blocks(merged, speakers);
    const std::size_t distinct = numbering(units).size();
    const bool labelled = distinct >= 2 || (distinct == 1 && labelLoneSpeaker);

    auto segmentsOf = [&] {
        std::vector<Segment> all;
        all.reserve(merged.size());
        for (const AttributedSegment& s : merged) all.push_back(s.segment);
        return all;
    };
    std::string out;
    if (!labelled) {
        if (!timecodes) return flatText(segmentsOf());
        for (const SentenceGroup& group : sentenceGroups(segmentsOf())) {
            if (!out.empty()) out += '\n';
            out += timecodePrefix(group.start) + group.text;
        }
        return out;
    }
    if (timecodes) {
        std::vector<Block> sentences;
        for (Block& block : units) {
            for (SentenceGroup& group : sentenceGroups(block.segments)) {
                sentences.push_back({block.speaker, group.start, std::move(group.text), std::move(group.segments)});
            }
        }
        units = std::move(sentences);
    }
    const SpeakerNumbering numbers = numbering(units);
    for (const Block& unit : units) {
        if (!out.empty()) out += "\n\n";
        if (timecodes) out += timecodePrefix(unit.start);
        if (unit.speaker) out += "[speaker " + std::to_string(numbers.at(*unit.speaker)) + "] ";
        out += unit.text;
    }
    return out;
}

SpeakerNumbering speakerNumbers(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers) {
    return numbering(blocks(merged, speakers));
}

SpeakerNumbering printedSpeakerNumbers(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers,
                                       bool labelLoneSpeaker) {
    SpeakerNumbering numbers = speakerNumbers(merged, speakers);
    if (numbers.size() > 1 || (numbers.size() == 1 && labelLoneSpeaker)) return numbers;
    return {};
}

}  // namespace transcription::TranscriptMerge
