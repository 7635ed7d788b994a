/*
 * Rewrites a phoneme string in three passes over its characters. The first swaps single symbols,
 * the second settles each ɹ by what stands around it, and the third rewrites æ and short ɑ. The
 * third has to follow the second, because the ː written there is what marks an ɑ as long: "kɑɹ"
 * gives "kɑː", while "hɑt" gives "hɒt".
 */
#include "sonavel/tts/kokoro-ane/g2p/english/misaki-british-fallback.hpp"

#include <set>
#include <vector>

#include "platform/unicode/unicode.hpp"

namespace sonavel::MisakiBritishFallback {
namespace {

bool isVowel(std::string_view character) {
    static const std::set<std::string_view> vowels = {"A", "I", "O", "Q", "W", "Y", "a", "æ", "e", "i", "o", "u",
                                                      "ɑ", "ɒ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ᵊ", "ᵻ", "ː"};
    return vowels.contains(character);
}

bool isStressMark(std::string_view character) { return character == "ˈ" || character == "ˌ"; }

}  // namespace

std::string fromAmerican(std::string_view phonemes) {
    std::vector<std::string> first;
    for (const auto character : platform::graphemeClusters(phonemes)) {
        if (character == "O") {
            first.emplace_back("Q");
        } else if (character == "ᵻ") {
            first.emplace_back("ɪ");
        } else if (character == "ɾ" || character == "T" || character == "ʔ") {
            first.emplace_back("t");
        } else {
            first.emplace_back(character);
        }
    }
    std::vector<std::string> output;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] != "ɹ") {
            output.push_back(first[i]);
            continue;
        }
        // A stress mark may stand between the ɹ and its vowel, so "ɹˈi" still counts as ɹ before a
        // vowel.
        std::size_t after = i + 1;
        while (after < first.size() && isStressMark(first[after])) ++after;
        if (after < first.size() && isVowel(first[after])) {
            output.push_back(first[i]);  // an r before a vowel is spoken
            continue;
        }
        if (output.empty()) {
            output.emplace_back("ɹ");
            continue;
        }
        const auto& last = output.back();
        // The symbol already written decides: "fɔɹ" becomes "fɔː" and "nɪɹ" becomes "nɪə"; after ə
        // the ɹ vanishes, and after other symbols it stays.
        if (last == "ɜ" || last == "ɑ" || last == "ɔ" || last == "ɛ") {
            output.emplace_back("ː");
        } else if (last == "ɪ" || last == "ʊ" || last == "I" || last == "W") {
            output.emplace_back("ə");
        } else if (last != "ə") {
            output.emplace_back("ɹ");
        }
    }
    std::string british;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == "æ") {
            british += "a";
        } else if (output[i] == "ɑ" && (i + 1 == output.size() || output[i + 1] != "ː")) {
            british += "ɒ";
        } else {
            british += output[i];
        }
    }
    return british;
}

}  // namespace sonavel::MisakiBritishFallback
