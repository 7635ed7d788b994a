/*
 * Reads an equation by cutting it into pieces at its operators and at whitespace and giving each
 * piece one reading: an operator word, number words or, for ASCII letters, the piece itself. One
 * piece that fits none of these leaves the whole text without a reading, as does a text with no
 * "=".
 */
#include "textnorm/tn/en/math.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>

namespace textnorm::tn::en::math {

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.find('=') == std::string_view::npos) return std::nullopt;
    std::string spaced;
    // Padding the operators lets the whitespace split isolate them, so "x=-3" becomes x, =, - and
    // 3 and reads "x equals minus three".
    for (char c : t) {
        if (std::string_view("=+-*/").find(c) != std::string_view::npos) {
            ((spaced += ' ') += c) += ' ';
        } else {
            spaced += c;
        }
    }
    std::vector<std::string> words;
    for (std::string_view piece : text::splitWhitespace(spaced)) {
        if (piece.size() == 1) {
            switch (piece[0]) {
            case '=': words.emplace_back("equals"); continue;
            case '+': words.emplace_back("plus"); continue;
            case '-': words.emplace_back("minus"); continue;
            case '*': words.emplace_back("times"); continue;
            case '/': words.emplace_back("divided by"); continue;
            default: break;
            }
        }
        // A mixed piece such as "2x" is neither all digits nor all letters and ends the parse.
        if (all_ascii_digits(piece)) {
            std::optional<std::int64_t> value = parse_int64(piece);
            if (!value) return std::nullopt;
            words.push_back(number_to_words(*value));
        } else if (std::all_of(piece.begin(), piece.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
            words.emplace_back(piece);
        } else {
            return std::nullopt;
        }
    }
    std::string out;
    for (const std::string& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

}  // namespace textnorm::tn::en::math
