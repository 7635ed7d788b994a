/*
 * Turns raw text into fixed-width rows of model ids with matching masks. encode checks the
 * language, lets preprocess rewrite the text, then looks up each resulting code point in the table
 * given at construction. preprocess is a chain of replacements whose order matters, since later
 * steps tidy up the spaces and quotes that earlier ones leave. The length limit applies to the
 * rewritten text, which can be longer or shorter than the input.
 */
#include "sonavel/tts/supertonic3/supertonic3-unicode-processor.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/supertonic3/supertonic3-constants.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-latent-sampler.hpp"

namespace sonavel {
namespace {

using Replacement = std::pair<std::string_view, std::string_view>;

// Separators become spaces rather than vanish, so "and/or" reads as two words; the extra spaces
// are collapsed later.
constexpr std::array<Replacement, 17> characterMap = {{
    {"\u2013", "-"}, {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "}, {"\u201C", "\""}, {"\u201D", "\""},
    {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},  {"[", " "},      {"]", " "},
    {"|", " "},      {"/", " "},      {"#", " "},      {"\u2192", " "}, {"\u2190", " "},
}};
// These vanish without a space: a backslash between a and b leaves "ab".
constexpr std::array<std::string_view, 5> removedCharacters = {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};
// The abbreviations are matched with their comma, so a bare "e.g." stays as it is.
constexpr std::array<Replacement, 3> expansions = {{{"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}}};
// Closes gaps that the replacements above can open: "[one]," becomes " one ," and then " one,".
constexpr std::array<Replacement, 7> spaceBeforePunctuation = {
    {{" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"}}};
constexpr std::array<Replacement, 3> repeatedPairs = {{{"\"\"", "\""}, {"''", "'"}, {"``", "`"}}};

// Emoji and symbol blocks, inclusive.
constexpr std::array<std::pair<char32_t, char32_t>, 4> droppedBlocks = {
    {{0x2600, 0x27BF}, {0x1F1E6, 0x1F1FF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1FAFF}}};

// Searches the source and not the output, so inserted text is not replaced again in the same pass.
// from must not be empty: it would be found at the same place forever.
std::string replacedEverywhere(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = text.find(from); found != std::string_view::npos; found = text.find(from, at)) {
        out.append(text.substr(at, found - at)).append(to);
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

bool inDroppedBlock(char32_t scalar) {
    return std::any_of(droppedBlocks.begin(), droppedBlocks.end(), [scalar](const auto& block) { return scalar >= block.first && scalar <= block.second; });
}

const platform::RegularExpression& whitespaceRuns() {
    static const platform::RegularExpression pattern("\\s+");
    return pattern;
}

// Closing quotes and brackets count as endings, so a text ending in a quoted word gets no full
// stop after the quote.
const platform::RegularExpression& closingCharacter() {
    static const platform::RegularExpression pattern("[.!?;:,'\"\\u201C\\u201D\\u2018\\u2019)\\]}\u2026\u3002\u300D\u300F\u3011\u3009\u300B\u203A\u00BB]$");
    return pattern;
}

}  // namespace

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view language) {
    std::u32string kept;
    // Decomposition comes first, so the block test and the tables see plain forms: the single
    // character for the fi ligature is already "fi".
    for (const char32_t scalar : platform::toScalars(platform::normalizedNfkd(text))) {
        if (!inDroppedBlock(scalar)) kept.push_back(scalar);
    }
    std::string prepared = platform::fromScalars(kept);
    for (const auto& [from, to] : characterMap) prepared = replacedEverywhere(prepared, from, to);
    for (const auto removed : removedCharacters) prepared = replacedEverywhere(prepared, removed, "");
    for (const auto& [from, to] : expansions) prepared = replacedEverywhere(prepared, from, to);
    for (const auto& [from, to] : spaceBeforePunctuation) prepared = replacedEverywhere(prepared, from, to);
    // One pass is not enough: three quotes become two, and the second pass makes them one. Each
    // replacement shortens the text, so the loop ends.
    for (const auto& [pair, single] : repeatedPairs) {
        while (prepared.find(pair) != std::string::npos) prepared = replacedEverywhere(prepared, pair, single);
    }
    prepared = whitespaceRuns().replacingMatches(prepared, [](const platform::RegexMatch&) { return std::string(" "); });
    prepared = platform::trimmingWhitespaceAndNewlines(prepared);
    // An empty text gets no full stop and comes out as the bare pair of tags.
    if (!prepared.empty() && !closingCharacter().firstMatch(prepared)) prepared += ".";
    // The tags count towards the width: "<en>" and "</en>" take 9 of the 128 places, leaving 119
    // for the text and its full stop.
    return "<" + std::string(language) + ">" + prepared + "</" + std::string(language) + ">";
}

Supertonic3EncodedTexts Supertonic3UnicodeProcessor::encode(std::span<const std::string> texts, std::span<const std::string> languages) const {
    constexpr std::size_t width = Supertonic3Constants::textTFixed;
    Supertonic3EncodedTexts encoded;
    std::vector<std::size_t> lengths;
    for (std::size_t i = 0; i < texts.size() && i < languages.size(); ++i) {
        const auto& languagesKnown = Supertonic3Constants::availableLanguages;
        // Tested before preprocess, which writes the code into the tags unchecked.
        if (std::find(languagesKnown.begin(), languagesKnown.end(), languages[i]) == languagesKnown.end()) {
            throw Supertonic3Error::unsupportedLanguage(languages[i]);
        }
        const std::u32string scalars = platform::toScalars(preprocess(texts[i], languages[i]));
        // Must come before the row is filled, as row[j] is written without a bounds check.
        if (scalars.size() > width) {
            throw Supertonic3Error::textTooLong(static_cast<std::int64_t>(scalars.size()), static_cast<std::int64_t>(width));
        }
        std::vector<std::int64_t> row(width, 0);
        for (std::size_t j = 0; j < scalars.size(); ++j) {
            const auto codePoint = static_cast<std::size_t>(scalars[j]);
            // A code point beyond the table still takes its place in the row and counts as text in
            // the mask.
            row[j] = codePoint < indexer_.size() ? indexer_[codePoint] : -1;
        }
        encoded.ids.push_back(std::move(row));
        lengths.push_back(scalars.size());
    }
    encoded.mask = mask(lengths, width);
    return encoded;
}

std::vector<std::vector<float>> Supertonic3UnicodeProcessor::mask(std::span<const std::size_t> lengths, std::size_t maxLen) {
    std::vector<std::vector<float>> rows;
    rows.reserve(lengths.size());
    // The sampler's mask is called with one length at a time, giving a separate row for each text:
    // length 3 with maxLen 5 gives 1, 1, 1, 0, 0.
    for (const std::size_t length : lengths) rows.push_back(Supertonic3LatentSampler::mask(std::span(&length, 1), maxLen));
    return rows;
}

}  // namespace sonavel
