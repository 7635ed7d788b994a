/*
 * Edits the confirmed and volatile texts as plain strings: it adds window text at the end, cuts
 * withdrawn text off the end, and glues a word split between two windows. For a window that opens
 * in mid-word, joinMidWordWindow() has to run before updateTranscriptionState() adds that window,
 * or the fragment would be glued to its own window's text. retractDroppedText() needs
 * lastWindowReplacements and lastWindowRenderedLastWord to still describe the window whose tokens
 * are withdrawn. Words are split at U+0020 alone, while suffixes are matched and cut in grapheme
 * clusters.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-transcript.hpp"

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

// Pieces between U+0020 only, empty ones left out.
std::vector<std::string> wordsOf(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    // After a trailing space start equals text.size(), which substr still accepts; the empty piece
    // is dropped and the loop ends.
    while (start <= text.size()) {
        const auto end = text.find(' ', start);
        const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty()) words.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return words;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

bool isPunctuationOrBlank(char32_t scalar) { return platform::isPunctuation(scalar) || platform::isSpaceSeparatorOrTab(scalar); }
bool isPunctuationOrSymbol(char32_t scalar) { return platform::isPunctuation(scalar) || platform::isSymbol(scalar); }

// Whether text ends with suffix, in whole user-perceived characters.
bool endsWithCharacters(std::string_view text, std::string_view suffix) {
    // Comparing clusters rather than bytes keeps a suffix from matching inside a character, such
    // as a lone combining accent at the end of an accented letter.
    const auto characters = platform::graphemeClusters(text);
    const auto tail = platform::graphemeClusters(suffix);
    if (tail.size() > characters.size()) return false;
    return std::equal(tail.begin(), tail.end(), characters.end() - std::ptrdiff_t(tail.size()));
}

// count has to be at least 1, since 0 would index one past the last cluster. The clusters are
// views into text, so the pointer difference is the byte offset of the cut.
std::string droppingLastCharacters(const std::string& text, std::size_t count) {
    const auto characters = platform::graphemeClusters(text);
    if (count >= characters.size()) return {};
    const auto& first = characters[characters.size() - count];
    return text.substr(0, std::size_t(first.data() - text.data()));
}

// The first word and what follows it, without the spaces between: " ab  cd e" gives "ab" and "cd
// e". Blank text gives two empty strings.
std::pair<std::string, std::string> split(std::string_view text) {
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start);
    const auto end = text.find(' ');
    if (end == std::string_view::npos) return {std::string(text), {}};
    const auto rest = text.find_first_not_of(' ', end);
    return {std::string(text.substr(0, end)), rest == std::string_view::npos ? std::string() : std::string(text.substr(rest))};
}

}  // namespace

std::string SlidingWindowTranscript::appendingVolatile(const std::string& current, const std::string& addition,
                                                       std::string_view separator) {
    if (current.empty()) return addition;
    if (addition.empty()) return current;
    return current + std::string(separator) + addition;
}

void SlidingWindowTranscript::updateTranscriptionState(float confidence, const std::string& text, bool shouldConfirm,
                                                       std::string_view separator, double contextSeconds,
                                                       double minContextForConfirmation, const AppLogger& logger) {
    // Confirmation runs one window behind: with "hello" volatile, a confirmed "world" moves
    // "hello" to the confirmed text and stays volatile itself.
    if (shouldConfirm) {
        if (!volatileTranscript.empty()) confirmedTranscript = appendingVolatile(confirmedTranscript, volatileTranscript, separator);
        volatileTranscript = text;
        logger.debug(fmt::format("CONFIRMED ({}, {:.1f}s context): promoted to confirmed; new volatile '{}'", floatText(confidence),
                                 contextSeconds, text));
        return;
    }
    volatileTranscript = appendingVolatile(volatileTranscript, text, separator);
    const std::string reason = contextSeconds >= minContextForConfirmation
                                   ? std::string("low confidence")
                                   : fmt::format("insufficient context ({:.1f}s)", contextSeconds);
    logger.debug(fmt::format("VOLATILE ({}): {} - updated volatile '{}'", floatText(confidence), reason, text));
}

// Tries each candidate on the volatile text and then on the confirmed one, and stops at the first
// match, so at most one transcript is cut. Without a match both stay as they are. Dropping "cats"
// from "we saw cats" removes five characters, the separator included, and leaves "we saw".
void SlidingWindowTranscript::retractDroppedText(const std::string& droppedText, bool japanese) {
    if (droppedText.empty()) return;
    const std::string separator = japanese ? "" : " ";
    std::vector<std::string> candidates{droppedText};
    // The transcript may show the replaced wording instead of the decoded one, so both are looked
    // for, the decoded one first.
    if (auto rendered = renderingReplacements(droppedText, lastWindowReplacements); rendered != droppedText) {
        candidates.push_back(std::move(rendered));
    }
    // The last resort takes out the whole word shown last, even when droppedText is only a part of
    // it.
    if (lastWindowRenderedLastWord && !japanese) candidates.push_back(*lastWindowRenderedLastWord);
    for (const auto& candidate : candidates) {
        const std::size_t length = platform::graphemeClusters(candidate).size() + separator.size();
        for (std::string* transcript : {&volatileTranscript, &confirmedTranscript}) {
            // A transcript that is nothing but the candidate has no separator before it, so the
            // suffix test below would miss it.
            if (*transcript == candidate) {
                transcript->clear();
                return;
            }
            // The leading separator demands a word boundary: "cats" is not cut out of "concats".
            // For Japanese it is empty and any matching ending counts.
            if (endsWithCharacters(*transcript, separator + candidate)) {
                *transcript = droppingLastCharacters(*transcript, length);
                return;
            }
        }
    }
}

std::string SlidingWindowTranscript::renderingReplacements(const std::string& text, const std::vector<RescoringResult>& replacements) {
    auto words = wordsOf(text);
    for (const auto& replacement : replacements) {
        if (!replacement.shouldReplace || !replacement.replacementWord || replacement.replacementWord->empty()) continue;
        const auto span = wordsOf(replacement.originalWord);
        if (span.empty() || span.size() > words.size()) continue;
        // Searches from the right; five words and a span of two start at j = 3. Testing j before
        // decrementing it lets index 0 be tried without the unsigned counter wrapping inside the
        // loop.
        for (std::size_t j = words.size() - span.size() + 1; j-- > 0;) {
            if (!std::equal(span.begin(), span.end(), words.begin() + std::ptrdiff_t(j))) continue;
            const auto word = VocabularyRescorer::preservingBoundaryPunctuation(*replacement.replacementWord, span);
            words.erase(words.begin() + std::ptrdiff_t(j), words.begin() + std::ptrdiff_t(j + span.size()));
            // The replacement goes in as one element even if it contains spaces, so later
            // replacements can match it only as a whole.
            words.insert(words.begin() + std::ptrdiff_t(j), word);
            break;
        }
    }
    // Joining puts single spaces between words, so the result can differ from text even when
    // nothing was replaced.
    return joined(words);
}

std::optional<std::string> SlidingWindowTranscript::renderedLastWord(const std::string& rawText, const std::string& renderedText,
                                                                     const std::vector<RescoringResult>& replacements) {
    const auto raw = wordsOf(rawText);
    if (raw.empty()) return std::nullopt;
    const auto normalised = [](std::string_view word) { return platform::trimming(platform::lowercased(word), isPunctuationOrBlank); };
    const std::string last = normalised(raw.back());
    for (auto replacement = replacements.rbegin(); replacement != replacements.rend(); ++replacement) {
        // The whole original phrase is compared with the last raw word, ignoring case and outer
        // punctuation: "Cats." matches "cats", but "new york" does not match "york". The latest
        // match decides; if it carries no replacement word, the last word of the rendered text is
        // used.
        if (!replacement->shouldReplace || normalised(replacement->originalWord) != last) continue;
        if (replacement->replacementWord && !replacement->replacementWord->empty()) return *replacement->replacementWord;
        break;
    }
    const auto rendered = wordsOf(renderedText);
    return rendered.empty() ? std::nullopt : std::optional(rendered.back());
}

std::pair<std::string, std::string> SlidingWindowTranscript::joiningMidWordStart(const std::string& previous,
                                                                                 const std::string& windowText,
                                                                                 const std::string& rawWindowText,
                                                                                 const std::string& previousRawWord) {
    auto [fragment, rest] = split(windowText);
    // A first word that differs from the raw one was altered by a replacement and is no longer a
    // plain continuation, so both texts are returned unchanged.
    if (fragment.empty() || fragment != split(rawWindowText).first) return {previous, windowText};
    // Counts the bytes before the first punctuation mark or symbol: 6 for "lation,". With "trans"
    // both shown and decoded before it, the result is "translation,". Had "trans" been shown as
    // "Trance", only the comma would be appended, giving "Trance,".
    std::size_t head = 0;
    for (const auto slice : platform::scalarSlices(fragment)) {
        const auto scalars = platform::toScalars(slice);
        if (scalars.empty() || isPunctuationOrSymbol(scalars.front())) break;
        head += slice.size();
    }
    if (head > 0) {
        const auto words = wordsOf(previous);
        const auto normalised = [](std::string_view word) { return platform::trimming(platform::lowercased(word), isPunctuationOrSymbol); };
        // The previous word was shown otherwise than decoded: its continuation does not fit it.
        if (normalised(words.empty() ? std::string() : words.back()) != normalised(previousRawWord)) fragment.erase(0, head);
    }
    return {previous + fragment, rest};
}

std::string SlidingWindowTranscript::joinMidWordWindow(const std::string& windowText, const std::string& rawWindowText,
                                                       const std::string& previousRawWord) {
    // The window continues whatever text stands last, which is the confirmed transcript only while
    // nothing is volatile. The reference lets the joined word be written back in place.
    std::string& target = volatileTranscript.empty() ? confirmedTranscript : volatileTranscript;
    if (target.empty()) return windowText;
    auto [joinedTarget, rest] = joiningMidWordStart(target, windowText, rawWindowText, previousRawWord);
    target = std::move(joinedTarget);
    return rest;
}

}  // namespace sonavel
