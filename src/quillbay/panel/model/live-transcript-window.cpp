/*
 * Cuts a list of runs from either end and carries a reading position over when the runs change.
 * The tail functions count characters, whereas suffix, reanchor and utf8Count work in UTF-8 bytes,
 * so their numbers must not be mixed. An offset taken in old runs has to pass through reanchor
 * before suffix can apply it to new ones.
 */
#include "quillbay/panel/model/live-transcript-window.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace quillbay::LiveTranscriptWindow {

using transcription::LivePanelRun;

namespace {

// Four bytes hold any one UTF-8 scalar, so the slice has the first one whole; an empty grapheme
// counts as not white.
bool isWhiteSpaceCharacter(std::string_view grapheme) {
    // A character is white space when its first scalar is.
    const std::u32string scalars = platform::toScalars(grapheme.substr(0, std::min<std::size_t>(4, grapheme.size())));
    return !scalars.empty() && platform::isWhiteSpace(scalars.front());
}

// The text from its last count characters on.
std::string_view lastCharacters(std::string_view text, const std::vector<std::string_view>& characters, std::size_t count) {
    if (count >= characters.size()) return text;
    const std::size_t from = static_cast<std::size_t>(characters[characters.size() - count].data() - text.data());
    return text.substr(from);
}

std::string_view afterFirstBlank(std::string_view window) {
    // A blank is one byte and never part of a larger character.
    const auto blank = window.find(' ');
    // "ab cd" cut to four characters arrives as "b cd" and becomes "cd"; a window with no blank
    // stays as it is.
    return blank == std::string_view::npos ? window : window.substr(blank + 1);
}

// Runs that are empty or all white space go entirely; the first other run loses only its leading
// part and keeps its block.
void trimLeadingWhiteSpace(std::vector<LivePanelRun>& runs) {
    while (!runs.empty()) {
        std::string_view text = runs.front().text;
        std::size_t cut = 0;
        for (std::string_view character : platform::graphemeClusters(text)) {
            if (!isWhiteSpaceCharacter(character)) break;
            cut += character.size();
        }
        if (cut < text.size()) {
            runs.front().text.erase(0, cut);
            return;
        }
        runs.erase(runs.begin());
    }
}

}  // namespace

std::string tail(std::string_view text, std::ptrdiff_t max) {
    if (max <= 0) return "";
    const auto characters = platform::graphemeClusters(text);
    if (characters.size() <= static_cast<std::size_t>(max)) return std::string(text);
    return std::string(afterFirstBlank(lastCharacters(text, characters, static_cast<std::size_t>(max))));
}

std::vector<LivePanelRun> tail(const std::vector<LivePanelRun>& runs, std::ptrdiff_t max) {
    std::vector<LivePanelRun> kept;
    std::ptrdiff_t budget = max;
    for (auto run = runs.rbegin(); run != runs.rend() && budget >= 1; ++run) {
        const std::string cut = tail(run->text, budget);
        // Equal sizes mean nothing was cut, so the run is kept whole, block included.
        if (cut.size() == run->text.size()) {
            kept.push_back(*run);
            budget -= static_cast<std::ptrdiff_t>(platform::graphemeClusters(run->text).size());
            continue;
        }
        const auto characters = platform::graphemeClusters(run->text);
        const std::string_view window = lastCharacters(run->text, characters, static_cast<std::size_t>(budget));
        // At four bytes a character plus 64, a budget of 10 searches the last 104 bytes. A blank
        // there but not in the window drops the run; with no blank in either, the cut inside the
        // word stands, or text without blanks would show nothing.
        const std::size_t near = std::min(run->text.size(), static_cast<std::size_t>(4 * budget + 64));
        if (window.find(' ') != std::string_view::npos) {
            kept.push_back({cut, run->pending, std::nullopt});
        } else if (std::string_view(run->text).substr(run->text.size() - near).find(' ') == std::string_view::npos) {
            kept.push_back({cut, run->pending, std::nullopt});
        }
        // Otherwise a long word the window would cut is left out.
        break;
    }
    std::reverse(kept.begin(), kept.end());
    trimLeadingWhiteSpace(kept);
    return kept;
}

std::vector<LivePanelRun> suffix(const std::vector<LivePanelRun>& runs, std::ptrdiff_t bytes) {
    std::vector<LivePanelRun> out;
    std::ptrdiff_t drop = bytes;
    for (const LivePanelRun& run : runs) {
        if (drop <= 0) {
            out.push_back(run);
            continue;
        }
        const auto length = static_cast<std::ptrdiff_t>(run.text.size());
        // A run ending exactly at the cut goes too, and the next one stays whole with its block.
        if (drop >= length) {
            drop -= length;
            continue;
        }
        const auto characters = platform::graphemeClusters(run.text);
        // The first character that starts at or after the cut.
        std::size_t index = 0;
        while (index < characters.size() && characters[index].data() - run.text.data() < drop) ++index;
        // Dropping 2 bytes of "hello world" lands on the first l, moves on to the blank and starts
        // at "world"; dropping 6 already starts there.
        if (index > 0 && index < characters.size() && !isWhiteSpaceCharacter(characters[index - 1])) {
            // Inside a word: on to just after the next white space, if there is any.
            std::size_t next = index;
            while (next < characters.size() && !isWhiteSpaceCharacter(characters[next])) ++next;
            if (next < characters.size()) index = next + 1;
        }
        const std::size_t from = index < characters.size() ? static_cast<std::size_t>(characters[index].data() - run.text.data())
                                                            : run.text.size();
        if (from < run.text.size()) out.push_back({run.text.substr(from), run.pending, std::nullopt});
        drop = 0;
    }
    trimLeadingWhiteSpace(out);
    return out;
}

std::ptrdiff_t reanchor(std::ptrdiff_t offset, const std::vector<LivePanelRun>& from, const std::vector<LivePanelRun>& to) {
    if (offset <= 0) return offset;
    std::ptrdiff_t remaining = offset;
    std::ptrdiff_t mapped = 0;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        // Two runs that both carry a block may differ in text and length; other pairs must match
        // for the walk to go on.
        const bool bothLabels = from[i].block && to[i].block;
        if (!bothLabels && from[i].text != to[i].text) break;
        const auto oldLength = static_cast<std::ptrdiff_t>(from[i].text.size());
        const auto newLength = static_cast<std::ptrdiff_t>(to[i].text.size());
        // When a leading label shrinks from 9 bytes to 4 and the text after it is unchanged,
        // offset 12 becomes 7, while offset 5, inside the label, becomes 4, its new end.
        if (remaining < oldLength) return mapped + (bothLabels ? newLength : remaining);
        remaining -= oldLength;
        mapped += newLength;
        if (remaining <= 0) break;
    }
    // Past the last matched pair the remaining distance is carried over unchanged, so the result
    // may lie beyond the new text.
    return mapped + remaining;
}

std::size_t utf8Count(const std::vector<LivePanelRun>& runs) {
    std::size_t total = 0;
    for (const LivePanelRun& run : runs) total += run.text.size();
    return total;
}

}  // namespace quillbay::LiveTranscriptWindow
