/*
 * Tries two short patterns in turn: spelled letters before a number, then a number with a
 * punctuation mark at its end. Text that fits neither gives nothing.
 */
#include "textnorm/itn/en/word.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>

namespace textnorm::itn::en::word {
namespace {

bool isSingleAsciiLetter(std::string_view word) {
    return word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'));
}

bool isAsciiPunctuation(char c) {
    // The four ranges are the ASCII marks around the digits and the two letter blocks. Bytes of
    // multi-byte characters fall in none of them.
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::vector<std::string_view> words = text::splitWhitespace(input);
    // The last word is left out of the letter test because it has to be the number: "a b twenty"
    // is "ab20".
    if (words.size() >= 2 && std::all_of(words.begin(), words.end() - 1, isSingleAsciiLetter)) {
        if (std::optional<cardinal::Number> n = cardinal::words_to_number(words.back())) {
            std::string out;
            for (std::size_t i = 0; i + 1 < words.size(); ++i) out += words[i];
            return out + text::decimal(*n);
        }
    }
    // The size check makes sure that something stands before the mark.
    if (input.size() > 1 && isAsciiPunctuation(input.back())) {
        std::optional<std::string> number =
            cardinal::parse_with_reading(input.substr(0, input.size() - 1), cardinal::words_to_number);
        if (number) return *number + " " + input.back();
    }
    return std::nullopt;
}

}  // namespace textnorm::itn::en::word
