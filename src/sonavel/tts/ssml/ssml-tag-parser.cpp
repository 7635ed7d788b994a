/*
 * Runs one case-insensitive pattern per kind of element over the whole text and turns the matches
 * into typed tags with byte ranges. A pattern captures the attribute text and the content; the
 * builder for that kind then picks its attributes out of the first and rejects the match when a
 * required one is missing. The passes fill one list kind by kind, so text order comes only from
 * the sort at the end.
 */
#include "sonavel/tts/ssml/ssml-tag-parser.hpp"

#include <algorithm>
#include <functional>

namespace sonavel::SSMLTagParser {
namespace {

using platform::RegularExpression;

RegularExpression compiled(const char* pattern) { return RegularExpression(pattern, {.caseInsensitive = true}); }

const RegularExpression& phonemePattern() {
    // Compiled on first use and kept; the language makes this initialisation safe when several
    // threads arrive at once.
    static const auto pattern = compiled(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)");
    return pattern;
}

const RegularExpression& subPattern() {
    static const auto pattern = compiled(R"(<sub\s+([^>]+)>([^<]*)</sub>)");
    return pattern;
}

const RegularExpression& sayAsPattern() {
    static const auto pattern = compiled(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)");
    return pattern;
}

// Quotes may be single or double and need not pair; a value holds neither.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
    // The word boundary and the equals sign make the name match whole: neither graph= nor phase=
    // is taken for ph.
    static const auto ph = compiled(R"(\bph\s*=\s*["']([^"']*)["'])");
    static const auto alphabet = compiled(R"(\balphabet\s*=\s*["']([^"']*)["'])");
    static const auto alias = compiled(R"(\balias\s*=\s*["']([^"']*)["'])");
    static const auto interpretAs = compiled(R"(\binterpret-as\s*=\s*["']([^"']*)["'])");
    static const auto format = compiled(R"(\bformat\s*=\s*["']([^"']*)["'])");
    // A name not listed falls through to interpret-as, so a new attribute needs both a pattern and
    // a branch here.
    const RegularExpression& pattern = name == "ph"         ? ph
                                       : name == "alphabet" ? alphabet
                                       : name == "alias"    ? alias
                                       : name == "format"   ? format
                                                            : interpretAs;
    const auto match = pattern.firstMatch(attributes);
    if (!match) return std::nullopt;
    // An attribute with an empty value gives an empty string, not nullopt, and so passes the
    // builders' checks for required attributes.
    return std::string(match->text(1).value_or(""));
}

using Builder = std::function<std::optional<SSMLParsedTag::TagType>(std::string_view attributes, std::string_view content)>;

void enumerateMatches(std::string_view text, const RegularExpression& pattern, const Builder& createTagType,
                      std::vector<SSMLParsedTag>& tags) {
    for (const auto& match : pattern.allMatches(text)) {
        const auto attributes = match.text(1);
        const auto content = match.text(2);
        if (!attributes || !content) continue;
        // When the builder returns nullopt no tag is made, so nothing later replaces that element
        // and its markup stays in the text.
        if (auto type = createTagType(*attributes, *content)) tags.push_back({std::move(*type), match.range()});
    }
}

}  // namespace

std::vector<SSMLParsedTag> parse(std::string_view text) {
    std::vector<SSMLParsedTag> tags;
    enumerateMatches(text, phonemePattern(), [](std::string_view attributes, std::string_view content) -> std::optional<SSMLParsedTag::TagType> {
        const auto ph = attribute(attributes, "ph");
        if (!ph) return std::nullopt;
        return SSMLParsedTag::Phoneme{attribute(attributes, "alphabet").value_or("ipa"), *ph, std::string(content)};
    }, tags);
    enumerateMatches(text, subPattern(), [](std::string_view attributes, std::string_view content) -> std::optional<SSMLParsedTag::TagType> {
        const auto alias = attribute(attributes, "alias");
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{*alias, std::string(content)};
    }, tags);
    enumerateMatches(text, sayAsPattern(), [](std::string_view attributes, std::string_view content) -> std::optional<SSMLParsedTag::TagType> {
        const auto interpretAs = attribute(attributes, "interpret-as");
        if (!interpretAs) return std::nullopt;
        // A missing format does not reject the element; it is handed on as nullopt.
        return SSMLParsedTag::SayAs{*interpretAs, attribute(attributes, "format"), std::string(content)};
    }, tags);
    // Tags starting at bytes 10, 40 and 25 come out as 40, 25, 10, which lets a caller replace
    // ranges in place without adjusting offsets.
    std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.range.begin > b.range.begin; });
    return tags;
}

}  // namespace sonavel::SSMLTagParser
