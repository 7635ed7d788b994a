#pragma once
// Pinyin syllables to the phoneme tokens of the Kokoro Mandarin voices (a bopomofo letter for
// the initial, one symbol for the final, "R" for erhua, the tone digit), and ordinary bopomofo
// spelling back to syllables.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-normalizer.hpp"

namespace sonavel::MandarinBopomofoMap {

// Pinyin initial to its bopomofo letter.
const std::map<std::string, std::string, std::less<>>& initialMap();
// Pinyin final ("v" for ü; "ii" and "iii" the apical vowels) to its token: a bopomofo letter
// for a simple final, a fixed Han character for a compound one.
const std::map<std::string, std::string, std::less<>>& finalMap();
// The punctuation the Mandarin front end passes on to the synthesiser.
const std::set<std::string, std::less<>>& allowedPunctuation();

// None when a part of the syllable has no token, or nothing would be written.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
// Bopomofo with a tone mark, a tone digit or neither (first tone); none for what it cannot read.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo);

}  // namespace sonavel::MandarinBopomofoMap
