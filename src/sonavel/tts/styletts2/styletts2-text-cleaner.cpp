/*
 * Builds the symbol table once, inverts it into a lookup from symbol to id, and encodes text
 * through that lookup. Both tables are function-local statics, so they are built on first use and
 * initialized thread-safely.
 */
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"

#include "platform/unicode/unicode.hpp"

namespace sonavel::StyleTTS2TextCleaner {

const std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
const std::string_view ipaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘'\u0329'ᵻ";

const std::vector<std::string>& symbols() {
    static const std::vector<std::string> table = [] {
        std::vector<std::string> all{std::string(padSymbol)};
        // The order of the parts fixes the ids: punctuation takes 1 to 16, letters 17 to 68 and
        // IPA starts at 69, so "A" is 17 and "a" is 43.
        for (const std::string_view part : {punctuation, letters, ipaLetters}) {
            for (const auto character : platform::graphemeClusters(part)) all.emplace_back(character);
        }
        return all;
    }();
    return table;
}

const std::unordered_map<std::string, std::int32_t>& dictionary() {
    static const std::unordered_map<std::string, std::int32_t> table = [] {
        std::unordered_map<std::string, std::int32_t> ids;
        const auto& all = symbols();
        for (std::size_t i = 0; i < all.size(); ++i) ids.emplace(all[i], static_cast<std::int32_t>(i));
        return ids;
    }();
    return table;
}

// "a;" with the pad gives 0, 43, 1. Empty text gives just the pad, or nothing.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    std::vector<std::int32_t> ids;
    if (prependPad) ids.push_back(0);
    const auto& table = dictionary();
    for (const auto character : platform::graphemeClusters(text)) {
        if (const auto found = table.find(std::string(character)); found != table.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonavel::StyleTTS2TextCleaner
