/*
 * Joins the recogniser's word pieces into words, either over a finished list or step by step over
 * a growing one. The incremental builder runs the batch function on two stretches: the part before
 * the newest word start, whose words it keeps, and the rest, which it segments anew at each
 * update.
 */
#include "transcription/nemotron-segments.hpp"

#include "platform/unicode/unicode.hpp"

namespace transcription {
namespace {

constexpr std::string_view wordMark = "\u2581";

bool isTag(std::string_view token) { return token.starts_with('<') && token.ends_with('>'); }

bool startsWord(std::string_view token) { return token.starts_with(wordMark); }

}  // namespace

std::string_view liveNoteQuality(std::string_view engine) {
    if (engine == nemotronLiveEngineName || engine == windowsLiveEngineName || engine == androidLiveEngineName) {
        return nemotronLiveQuality;
    }
    return "apple";
}

std::vector<Segment> NemotronSegments::segments(std::span<const sonavel::TokenTiming> timings, double offset) {
    std::vector<Segment> out;
    std::string pieces;
    bool collected = false;
    double start = 0;
    double end = 0;
    auto close = [&] {
        std::string_view text = platform::trimmedView(pieces, platform::isWhitespaceOrNewline);
        if (!text.empty()) out.push_back({std::string(text), offset + start, offset + end});
    };
    for (const sonavel::TokenTiming& timing : timings) {
        std::string_view token = timing.token;
        // Skipped before the start, the end or the collected flag is touched, so a tag inside a
        // word neither splits it nor stretches its times.
        if (isTag(token)) continue;
        if (startsWord(token)) {
            if (collected) close();
            pieces.clear();
            collected = false;
            start = timing.startTime;
        }
        while (token.starts_with(wordMark)) token.remove_prefix(wordMark.size());
        // A piece that was only a mark still opens the word: "▁" at 1.0 s followed by "a" gives
        // "a" starting at 1.0 s.
        if (!collected) start = timing.startTime;
        pieces += token;
        collected = true;
        end = timing.endTime;
    }
    if (collected) close();
    return out;
}

std::vector<Segment> NemotronSegmentBuilder::update(std::span<const sonavel::TokenTiming> timings) {
    if (timings.size() < seen_) {
        settled_.clear();
        consumed_ = 0;
        seen_ = 0;
    }
    // Earlier positions were searched by previous updates, and a start at consumed_ itself would
    // settle nothing. With seen_ 5, consumed_ 3 and 8 timings, positions 7 down to 5 are tried; a
    // word start at 6 settles 3 to 5.
    const std::size_t lowest = std::max(seen_, consumed_ + 1);
    for (std::size_t k = timings.size(); k > lowest; --k) {
        if (startsWord(timings[k - 1].token)) {
            auto words = NemotronSegments::segments(timings.subspan(consumed_, k - 1 - consumed_), offset_);
            settled_.insert(settled_.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
            consumed_ = k - 1;
            break;
        }
    }
    seen_ = timings.size();
    auto tail = NemotronSegments::segments(timings.subspan(consumed_), offset_);
    std::vector<Segment> out;
    out.reserve(settled_.size() + tail.size());
    out.insert(out.end(), settled_.begin(), settled_.end());
    out.insert(out.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return out;
}

}  // namespace transcription
