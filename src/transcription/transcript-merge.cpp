#include "transcription/transcript-merge.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "platform/unicode/unicode.hpp"
#include "transcription/timecode.hpp"

namespace transcription::TranscriptMerge {
namespace {

using Speaker = std::optional<std::string>;

// Seconds between two segments of one channel that start a new run.
constexpr double runGapSeconds = 1.0;
// Seconds of silence that end a sentence without punctuation.
constexpr double sentenceGapSeconds = 2.0;

// Consecutive segments of merged of one speaker, from first to last inclusive; the blank
// segments among them take no part.
struct Block {
    Speaker speaker;
    double start = 0;
    std::string text;
    std::size_t first = 0;
    std::size_t last = 0;
};

struct SentenceGroup {
    double start = 0;
    std::string text;
};

bool isBlank(const Segment& segment) {
    return platform::trimmedView(segment.text, platform::isWhitespaceOrNewline).empty();
}

bool endsSentence(const Segment& segment) {
    static constexpr std::array<std::string_view, 7> marks{".", "?", "!", "\u2026", "\u3002", "\uFF1F", "\uFF01"};
    std::string_view text = platform::trimmedView(segment.text, platform::isWhitespaceOrNewline);
    return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) { return text.ends_with(mark); });
}

// As flatText over the segments from first to last inclusive.
std::string flatText(std::span<const AttributedSegment> merged, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t i = first; i <= last; ++i) {
        std::string_view text = platform::trimmedView(merged[i].segment.text, platform::isWhitespaceOrNewline);
        if (text.empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += text;
    }
    return out;
}

// One channel's segments in order of start, cut into runs.
class ChannelRuns {
public:
    explicit ChannelRuns(std::span<const Segment> segments) : segments_(segments) {
        // Recognisers give their segments in order already; every start being a number and
        // none lower than the one before is what makes the stable sort leave them be.
        bool ordered = true;
        for (std::size_t i = 1; i < segments.size() && ordered; ++i) ordered = segments[i - 1].start <= segments[i].start;
        if (!ordered) {
            order_.resize(segments.size());
            std::iota(order_.begin(), order_.end(), std::size_t{0});
            std::stable_sort(order_.begin(), order_.end(),
                             [&](std::size_t a, std::size_t b) { return segments[a].start < segments[b].start; });
        }
        for (std::size_t k = 0; k < segments.size(); ++k) {
            if (k == 0 || segments[position(k)].start - segments[position(k - 1)].end >= runGapSeconds) runStarts_.push_back(k);
        }
        runStarts_.push_back(segments.size());
    }

    std::size_t runCount() const { return runStarts_.size() - 1; }
    double runStart(std::size_t run) const { return segments_[position(runStarts_[run])].start; }
    // The positions of a run's segments, in order.
    template <class Visit>
    void visit(std::size_t run, Visit&& visit) const {
        for (std::size_t k = runStarts_[run]; k < runStarts_[run + 1]; ++k) visit(position(k));
    }

private:
    std::size_t position(std::size_t k) const { return order_.empty() ? k : order_[k]; }

    std::span<const Segment> segments_;
    std::vector<std::size_t> order_;  // positions by start; empty when they are in order
    std::vector<std::size_t> runStarts_;  // offsets into that order, with the count last
};

// Calls visit(channel, position) for every segment in merged order: both channels' runs by
// their first start, the microphone's first on a tie.
template <class Visit>
void inMergedOrder(std::span<const Segment> mic, std::span<const Segment> system, Visit&& visit) {
    const ChannelRuns micRuns(mic);
    const ChannelRuns systemRuns(system);
    std::size_t m = 0, k = 0;
    while (m < micRuns.runCount() || k < systemRuns.runCount()) {
        if (k == systemRuns.runCount() || (m < micRuns.runCount() && !(systemRuns.runStart(k) < micRuns.runStart(m)))) {
            micRuns.visit(m++, [&](std::size_t i) { visit(Channel::mic, i); });
        } else {
            systemRuns.visit(k++, [&](std::size_t i) { visit(Channel::system, i); });
        }
    }
}

const Speaker& speakerAt(std::span<const Speaker> speakers, std::size_t i) {
    static const Speaker none;
    return i < speakers.size() ? speakers[i] : none;
}

std::vector<Block> blocks(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers) {
    std::vector<Block> out;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // A blank segment neither opens nor splits a block: a stray empty word of another
        // speaker would otherwise cut one speaker's paragraph in two.
        if (isBlank(merged[i].segment)) continue;
        const Speaker& speaker = speakerAt(speakers, i);
        if (out.empty() || out.back().speaker != speaker) out.push_back(Block{speaker, merged[i].segment.start, {}, i, i});
        out.back().last = i;
    }
    for (Block& block : out) block.text = flatText(merged, block.first, block.last);
    return out;
}

std::vector<SentenceGroup> sentenceGroups(std::span<const AttributedSegment> merged, std::size_t first, std::size_t last) {
    std::vector<SentenceGroup> out;
    std::optional<std::size_t> groupFirst;
    std::size_t groupLast = 0;
    auto close = [&] {
        if (!groupFirst) return;
        std::string text = flatText(merged, *groupFirst, groupLast);
        if (!text.empty()) out.push_back({merged[*groupFirst].segment.start, std::move(text)});
        groupFirst.reset();
    };
    for (std::size_t i = first; i <= last; ++i) {
        const Segment& segment = merged[i].segment;
        if (isBlank(segment)) continue;
        if (groupFirst) {
            const Segment& previous = merged[groupLast].segment;
            if (endsSentence(previous) || segment.start - previous.end >= sentenceGapSeconds) close();
        }
        if (!groupFirst) groupFirst = i;
        groupLast = i;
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
    std::vector<AttributedSegment> out;
    out.reserve(mic.size() + system.size());
    inMergedOrder(mic, system, [&](Channel channel, std::size_t i) {
        out.push_back({channel, (channel == Channel::mic ? mic : system)[i]});
    });
    return out;
}

std::vector<MergedPlace> mergeOrder(std::span<const Segment> mic, std::span<const Segment> system) {
    std::vector<MergedPlace> out;
    out.reserve(mic.size() + system.size());
    inMergedOrder(mic, system, [&](Channel channel, std::size_t i) { out.push_back({channel, i}); });
    return out;
}

std::string render(std::span<const AttributedSegment> merged, std::span<const Speaker> speakers, bool timecodes,
                   bool labelLoneSpeaker) {
    if (merged.empty()) return "";
    std::vector<Block> units = blocks(merged, speakers);
    const std::size_t distinct = numbering(units).size();
    const bool labelled = distinct >= 2 || (distinct == 1 && labelLoneSpeaker);

    std::string out;
    if (!labelled) {
        if (!timecodes) return flatText(merged, 0, merged.size() - 1);
        for (const SentenceGroup& group : sentenceGroups(merged, 0, merged.size() - 1)) {
            if (!out.empty()) out += '\n';
            out += timecodePrefix(group.start) + group.text;
        }
        return out;
    }
    if (timecodes) {
        std::vector<Block> sentences;
        for (const Block& block : units) {
            for (SentenceGroup& group : sentenceGroups(merged, block.first, block.last)) {
                sentences.push_back({block.speaker, group.start, std::move(group.text), block.first, block.last});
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
