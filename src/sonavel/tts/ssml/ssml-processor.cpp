/*
 * Swaps each recognised element in a copy of the text for the words to be spoken, and collects
 * phonetic overrides on the way. The parser delivers elements from last to first with byte ranges
 * in the original text, so no edit shifts a range still to come, and the text in front of an
 * element is still as written when its words are counted.
 */
#include "sonavel/tts/ssml/ssml-processor.hpp"

#include <algorithm>
#include <set>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/string-utils.hpp"
#include "sonavel/tts/ssml/say-as-interpreter.hpp"
#include "sonavel/tts/ssml/ssml-tag-parser.hpp"

namespace sonavel {
namespace {

// Needs a non-empty character, since front() is taken from its scalars. Letters and numbers are
// judged by the first scalar alone, so combining marks after it do not matter.
bool isWordCharacter(std::string_view character) {
    const char32_t first = platform::toScalars(character).front();
    return platform::isAlphabetic(first) || platform::hasNumericType(first) || isPhoneticApostrophe(character) ||
           isEmoji(character);
}

// A word is counted at the first non-word character after it, so "Hello big " gives 2 and "Hello
// big" gives 1.
int countWordsBeforeIndex(std::string_view text, std::size_t index) {
    int count = 0;
    bool inWord = false;
    for (const auto character : platform::graphemeClusters(text.substr(0, index))) {
        if (isWordCharacter(character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
    }
    return count;
}

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
    const std::string trimmed = platform::trimmingSpacesAndTabs(ph);
    // Only a space splits: a tab inside stays part of its token, and an empty ph gives one empty
    // token, not an empty list.
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    for (const auto piece : StringUtils::splitDroppingEmpty(trimmed, ' ')) tokens.emplace_back(piece);
    return tokens;
}

}  // namespace

bool isEmoji(std::string_view character) {
    for (char32_t scalar : platform::toScalars(character)) {
        if (platform::isEmojiPresentation(scalar) || platform::isEmoji(scalar)) return true;
    }
    return false;
}

bool isPhoneticApostrophe(std::string_view character) {
    // The whole character is compared, so an apostrophe carrying a combining mark is not found.
    static const std::set<std::string_view> apostrophes = {"'", "\u02BC", "\u201B", "\u2035", "\u2032"};
    return apostrophes.contains(character);
}

namespace SSMLProcessor {

SSMLProcessingResult process(std::string_view text) {
    SSMLProcessingResult result{std::string(text), {}};
    if (text.find('<') == std::string_view::npos) return result;
    std::string& working = result.text;
    // From the last element to the first, so the ranges still to come stay valid.
    for (const auto& tag : SSMLTagParser::parse(text)) {
        const auto [begin, end] = tag.range;
        std::string replacement;
        if (const auto* phoneme = std::get_if<SSMLParsedTag::Phoneme>(&tag.type)) {
            TtsPhoneticOverride override;
            // Markup in front counts as words: an earlier sub element with alias x and content a
            // adds five (sub, alias, x, a, sub).
            override.wordIndex = countWordsBeforeIndex(working, begin);
            override.tokens = tokenizePhonemes(phoneme->ph);
            for (const auto scalar : platform::scalarSlices(phoneme->ph)) override.scalarTokens.emplace_back(scalar);
            override.raw = phoneme->ph;
            override.word = platform::trimmingSpacesAndTabs(phoneme->content);
            result.phoneticOverrides.push_back(std::move(override));
            // Inserted untrimmed, so spaces inside the element survive in the text although
            // override.word loses them.
            replacement = phoneme->content;
        } else if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            const auto format = sayAs->format ? std::optional<std::string_view>(*sayAs->format) : std::nullopt;
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, format);
        }
        working.replace(begin, end - begin, replacement);
    }
    // The loop ran backwards, so the overrides were gathered with the highest index first.
    std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                     [](const auto& a, const auto& b) { return a.wordIndex < b.wordIndex; });
    return result;
}

}  // namespace SSMLProcessor
}  // namespace sonavel
