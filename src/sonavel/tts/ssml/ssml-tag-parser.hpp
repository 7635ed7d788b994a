#pragma once
// The three SSML elements the synthesisers understand, found with regular expressions:
// <phoneme ph="..." [alphabet="..."]>, <sub alias="...">, <say-as interpret-as="..." [format="..."]>.
// An element whose content holds other markup never matches; everything else stays text.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/unicode/regular-expression.hpp"

namespace sonavel {

struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the attribute is absent
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    platform::TextRange range;  // bytes of the whole element, from "<" to the end of its closing tag
};

namespace SSMLTagParser {

// Every recognised element, the last in the text first.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace SSMLTagParser
}  // namespace sonavel
