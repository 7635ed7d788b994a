/*
 * Prepares recogniser output for a vocabulary boost and writes the boost's replacements back into
 * the words. On the audio side, token timings lose their language tags and are grouped into sample
 * windows whose times count from the window's own start. On the text side, replacement texts can
 * be given the user's spelling and are then applied to the segments by comparing word keys. The
 * functions share no state: each works on its own copies and leaves the caller's data as it was.
 */
#include "transcription/vocabulary-rescoring.hpp"

#include <algorithm>
#include <cmath>

#include "platform/unicode/unicode.hpp"

namespace transcription::VocabularyRescoring {
namespace {

constexpr std::string_view wordMark = "\u2581";

// The size test comes first because front() and back() must not be called on an empty token.
bool isLanguageTag(std::string_view token) { return token.size() >= 2 && token.front() == '<' && token.back() == '>'; }

// A sample position clamped to [0, sampleCount]; NaN counts as below the audio.
std::size_t clampedSample(double position, std::size_t sampleCount) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // ends at 0 and never reaches the cast.
    if (!(position > 0)) return 0;
    if (position >= static_cast<double>(sampleCount)) return sampleCount;
    return static_cast<std::size_t>(position);
}

}  // namespace

std::vector<sonavel::TokenTiming> withoutLanguageTags(std::span<const sonavel::TokenTiming> timings) {
    std::vector<sonavel::TokenTiming> out;
    out.reserve(timings.size());
    for (const sonavel::TokenTiming& timing : timings) {
        if (!isLanguageTag(timing.token)) out.push_back(timing);
    }
    return out;
}

std::vector<Window> windows(std::span<const sonavel::TokenTiming> timings, std::size_t sampleCount, double sampleRate,
                            double seconds) {
    std::vector<Window> out;
    if (timings.empty() || sampleCount == 0 || !(sampleRate > 0)) return out;

    auto close = [&](std::span<const sonavel::TokenTiming> group) {
        // At 16000 samples a second, a group from 5.25 s to 9.5 s gives samples 68000 to 168000,
        // one second wider on each side. A group starting at 0.5 s would begin at -8000 and is
        // clamped to 0.
        const double lowerPosition = sampleRate * (group.front().startTime - 1.0);
        const std::size_t lower = clampedSample(std::trunc(lowerPosition), sampleCount);
        // The last token in order, not the latest ending one; NaN widens to the end.
        const double upperPosition = std::ceil(sampleRate * (group.back().endTime + 1.0));
        const std::size_t upper = std::isnan(upperPosition) ? sampleCount : clampedSample(upperPosition, sampleCount);
        // A group whose times lie wholly outside the audio leaves no samples and gives no window,
        // so its tokens are missing from the result.
        if (lower >= upper) return;
        Window window{{lower, upper}, {group.begin(), group.end()}, static_cast<double>(lower) / sampleRate};
        // The shift uses the start after clamping, not the first token's time minus one second, so
        // the times fit the samples really cut out. Adding window.start gives the time in the
        // recording again.
        for (sonavel::TokenTiming& timing : window.timings) {
            timing.startTime -= window.start;
            timing.endTime -= window.start;
        }
        out.push_back(std::move(window));
    };

    std::size_t first = 0;
    for (std::size_t i = 1; i < timings.size(); ++i) {
        const sonavel::TokenTiming& timing = timings[i];
        // Both conditions are needed: the length alone could cut between two tokens of one word.
        // With seconds at 30 and a group from 2.0 s, an unmarked token at 32.5 s stays in the
        // group and a marked one at 32.7 s opens the next.
        if (timing.startTime - timings[first].startTime > seconds && timing.token.starts_with(wordMark)) {
            close(timings.subspan(first, i - first));
            first = i;
        }
    }
    close(timings.subspan(first));
    return out;
}

std::vector<Replacement> canonicalizingCase(std::span<const Replacement> replacements,
                                            std::span<const std::string> canonical) {
    std::vector<std::string> canonicalKeys;
    canonicalKeys.reserve(canonical.size());
    // Case ignored is full case folding: "STRASSE" meets "Straße".
    for (const std::string& text : canonical) canonicalKeys.push_back(platform::caseFolded(text));
    std::vector<Replacement> out(replacements.begin(), replacements.end());
    for (Replacement& replacement : out) {
        const std::string key = platform::caseFolded(replacement.replacement);
        // The search stops at the first equal key, so of two canonical texts that differ only in
        // case the earlier one wins.
        auto found = std::find(canonicalKeys.begin(), canonicalKeys.end(), key);
        if (found != canonicalKeys.end()) replacement.replacement = canonical[static_cast<std::size_t>(found - canonicalKeys.begin())];
    }
    return out;
}

Applied apply(std::span<const Replacement> replacements, std::span<const Segment> segments) {
    Applied out{{segments.begin(), segments.end()}, {}};
    // keys[i] belongs to out.segments[i] throughout, so each change below must be made to both
    // lists.
    std::vector<std::string> keys;
    keys.reserve(out.segments.size());
    for (const Segment& segment : out.segments) keys.push_back(VocabularyAliases::wordKey(segment.text));

    for (const Replacement& replacement : replacements) {
        const std::vector<std::string> words = VocabularyAliases::ruleWords(replacement.original);
        const std::size_t n = words.size();
        // A rule without words would match anywhere, and one longer than the text can match
        // nowhere.
        if (n == 0 || n > keys.size()) continue;
        std::size_t at = 0;
        while (at + n <= keys.size() && !std::equal(words.begin(), words.end(), keys.begin() + static_cast<std::ptrdiff_t>(at))) ++at;
        if (at + n > keys.size()) continue;

        const Segment& first = out.segments[at];
        const Segment& last = out.segments[at + n - 1];
        // Built before the erase, because first and last refer into the vector that the erase
        // shifts. The new segment spans the time from the first matched word's start to the last
        // one's end.
        Segment joined{VocabularyAliases::leadingRun(first.text) + replacement.replacement + trailingPunctuation(last.text),
                       first.start, last.end};
        const auto from = static_cast<std::ptrdiff_t>(at);
        const auto to = static_cast<std::ptrdiff_t>(at + n);
        out.segments.erase(out.segments.begin() + from + 1, out.segments.begin() + to);
        keys.erase(keys.begin() + from + 1, keys.begin() + to);
        // The key is taken anew so that later replacements are matched against the changed text.
        keys[at] = VocabularyAliases::wordKey(joined.text);
        out.segments[at] = std::move(joined);
        if (std::find(out.applied.begin(), out.applied.end(), replacement.replacement) == out.applied.end()) {
            out.applied.push_back(replacement.replacement);
        }
    }
    return out;
}

}  // namespace transcription::VocabularyRescoring
