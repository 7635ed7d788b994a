/*
 * Turns two spellings of a pinyin syllable into the same pair of base and tone. The tone-marked
 * path swaps marked letters through a lookup table and copies the rest, so it refuses nothing; the
 * digit path gives no result as soon as a character falls outside its alphabet. Both walk the text
 * by grapheme clusters.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

#include <unordered_map>

#include "platform/unicode/unicode.hpp"

namespace sonavel::MandarinPinyinNormalizer {
namespace {

struct Marked {
    char letter;
    int tone;  // 0: no tone, only for a plain ü
};

// The keys are views of string literals, which live as long as the program, so the static map
// needs no copies.
const std::unordered_map<std::string_view, Marked>& table() {
    static const std::unordered_map<std::string_view, Marked> marks = {
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}},
        {"ē", {'e', 1}}, {"é", {'e', 2}}, {"ě", {'e', 3}}, {"è", {'e', 4}},
        {"ī", {'i', 1}}, {"í", {'i', 2}}, {"ǐ", {'i', 3}}, {"ì", {'i', 4}},
        {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}}, {"ò", {'o', 4}},
        {"ū", {'u', 1}}, {"ú", {'u', 2}}, {"ǔ", {'u', 3}}, {"ù", {'u', 4}},
        {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}},
        {"ń", {'n', 2}}, {"ň", {'n', 3}}, {"ǹ", {'n', 4}},
        {"ḿ", {'m', 2}},
        {"ü", {'v', 0}},
    };
    return marks;
}

}  // namespace

Syllable normalize(std::string_view raw) {
    Syllable syllable;
    for (const auto character : platform::graphemeClusters(raw)) {
        const auto found = table().find(character);
        if (found == table().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += found->second.letter;
        // A plain ü must leave the tone alone: in "lüè" it adds v and the tone stays 5, then è
        // adds e and sets 4, giving "lve" with tone 4.
        if (found->second.tone != 0) syllable.tone = found->second.tone;
    }
    return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view token) {
    if (token.empty()) return std::nullopt;
    const auto characters = platform::graphemeClusters(token);
    const auto last = characters.back();
    // A tone digit is one ASCII byte. A digit with a combining mark attached forms a longer
    // cluster and is refused.
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    // Lowercasing comes before the letter check, so "Nü3" becomes "nü" and then "nv" with tone 3.
    // A lone digit leaves an empty head and is refused.
    const std::string head = platform::lowercased(token.substr(0, token.size() - last.size()));
    if (head.empty()) return std::nullopt;
    Syllable syllable;
    syllable.tone = last[0] - '0';
    for (const auto character : platform::graphemeClusters(head)) {
        if (character == "ü") {
            syllable.base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else {
            return std::nullopt;
        }
    }
    return syllable;
}

}  // namespace sonavel::MandarinPinyinNormalizer
