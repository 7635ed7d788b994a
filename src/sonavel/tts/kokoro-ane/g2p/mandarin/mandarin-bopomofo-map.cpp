/*
 * Converts between pinyin syllables and bopomofo, with different notations on the two sides.
 * Encoding writes compact symbols, one character for the initial and one for the final, while
 * decoding reads ordinary bopomofo, where a final may take two letters; so "zhong" with tone 1
 * encodes as "ㄓ中1", but it is "ㄓㄨㄥ1" that decodes to it. Both work on an internal set of full
 * finals, such as "uei" and "iou", and undo or apply the shortened pinyin spellings around it. The
 * tables are built on first use and then only read.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bopomofo-map.hpp"

#include <array>
#include <vector>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-polyphone-catalog.hpp"

namespace sonavel::MandarinBopomofoMap {
namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// These spellings apply only when a syllable has no initial: "uei" alone is "wei", but after g it
// is written "ui".
const TextMap& standaloneFinalSpelling() {
    static const TextMap map = {
        {"i", "yi"},     {"ia", "ya"},     {"ie", "ye"},    {"iao", "yao"},   {"iou", "you"},  {"ian", "yan"},
        {"in", "yin"},   {"iang", "yang"}, {"ing", "ying"}, {"iong", "yong"}, {"u", "wu"},     {"ua", "wa"},
        {"uo", "wo"},    {"uai", "wai"},   {"uei", "wei"},  {"uan", "wan"},   {"uen", "wen"},  {"uang", "wang"},
        {"ueng", "weng"}, {"v", "yu"},     {"ve", "yue"},   {"van", "yuan"},  {"vn", "yun"},
    };
    return map;
}

// The spellings above are all different, so turning the table round loses no entry.
const TextMap& canonicalFinalForStandalone() {
    static const TextMap map = [] {
        TextMap inverse;
        for (const auto& [final, spelling] : standaloneFinalSpelling()) inverse.emplace(spelling, final);
        return inverse;
    }();
    return map;
}

const TextMap& bopomofoInitialMap() {
    static const TextMap map = [] {
        TextMap inverse;
        for (const auto& [initial, letter] : initialMap()) inverse.emplace(letter, initial);
        return inverse;
    }();
    return map;
}

// There is no "ong" here: ㄨㄥ reads as "ueng", and decode changes it after an initial.
const TextMap& bopomofoFinalMap() {
    static const TextMap map = {
        {"ㄚ", "a"},     {"ㄛ", "o"},     {"ㄜ", "e"},     {"ㄞ", "ai"},     {"ㄟ", "ei"},    {"ㄠ", "ao"},
        {"ㄡ", "ou"},    {"ㄢ", "an"},    {"ㄣ", "en"},    {"ㄤ", "ang"},    {"ㄥ", "eng"},   {"ㄦ", "er"},
        {"ㄧ", "i"},     {"ㄧㄚ", "ia"},  {"ㄧㄝ", "ie"},  {"ㄧㄠ", "iao"},  {"ㄧㄡ", "iou"}, {"ㄧㄢ", "ian"},
        {"ㄧㄣ", "in"},  {"ㄧㄤ", "iang"}, {"ㄧㄥ", "ing"}, {"ㄨ", "u"},      {"ㄨㄚ", "ua"},  {"ㄨㄛ", "uo"},
        {"ㄨㄞ", "uai"}, {"ㄨㄟ", "uei"}, {"ㄨㄢ", "uan"}, {"ㄨㄣ", "uen"},  {"ㄨㄤ", "uang"}, {"ㄨㄥ", "ueng"},
        {"ㄩ", "v"},     {"ㄩㄝ", "ve"},  {"ㄩㄢ", "van"}, {"ㄩㄣ", "vn"},   {"ㄩㄥ", "iong"},
    };
    return map;
}

// Longer initials first, so that "zh" is not read as "z".
constexpr std::array<std::string_view, 21> initialsInMatchOrder = {
    "zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l", "g", "k", "h", "j", "q", "x", "r", "z", "c", "s",
};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Only a whole syllable matches: "yuan" becomes "van" and "you" becomes "iou", while "guan" passes
// unchanged.
std::string normalizePinyinForLookup(std::string_view syllable) {
    const auto found = canonicalFinalForStandalone().find(syllable);
    return found == canonicalFinalForStandalone().end() ? std::string(syllable) : found->second;
}

// The vowel of "zi" and that of "zhi" have finals of their own, apart from the "i" of "li". Only a
// bare "i" changes, so "zhuai" is untouched.
void sibilantIFix(std::string_view initial, std::string& final) {
    if (final != "i") return;
    if (initial == "z" || initial == "c" || initial == "s") final = "ii";
    if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final = "iii";
}

bool isPalatal(std::string_view initial) { return initial == "j" || initial == "q" || initial == "x"; }

}  // namespace

const TextMap& initialMap() {
    static const TextMap map = {
        {"b", "ㄅ"},  {"p", "ㄆ"},  {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"}, {"t", "ㄊ"}, {"n", "ㄋ"},
        {"l", "ㄌ"},  {"g", "ㄍ"},  {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"}, {"q", "ㄑ"}, {"x", "ㄒ"},
        {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"},  {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"},
    };
    return map;
}

// Every final has a single character, so an encoded syllable has at most four: initial, final, R
// and tone digit, as in "ㄓ王R1".
const TextMap& finalMap() {
    static const TextMap map = {
        {"a", "ㄚ"},    {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},    {"ei", "ㄟ"},  {"ao", "ㄠ"},
        {"ou", "ㄡ"},   {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"},   {"er", "ㄦ"},  {"i", "ㄧ"},
        {"u", "ㄨ"},    {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},    {"ia", "压"},  {"ian", "言"},
        {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},   {"ing", "应"},  {"iong", "用"},  {"iou", "又"}, {"ong", "中"},
        {"ua", "穵"},   {"uai", "外"},  {"uan", "万"},  {"uang", "王"}, {"uei", "为"},   {"uen", "文"}, {"ueng", "瓮"},
        {"uo", "我"},   {"van", "元"},  {"vn", "云"},
    };
    return map;
}

const std::set<std::string, std::less<>>& allowedPunctuation() {
    static const std::set<std::string, std::less<>> set = {
        ";", ":", ",", ".", "!", "?", "/", "\u2014", "\u2026", "\"", "(", ")", "\u201C", "\u201D", " ",
    };
    return set;
}

// Gives nothing for an empty syllable or a final the table lacks; a tone outside 1 to 5 is just
// left out.
std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua) {
    if (syllable.empty()) return std::nullopt;
    const std::string s = normalizePinyinForLookup(syllable);
    std::string initial;
    for (auto candidate : initialsInMatchOrder) {
        if (startsWith(s, candidate)) {
            initial = candidate;
            break;
        }
    }
    std::string final = s.substr(initial.size());
    sibilantIFix(initial, final);
    // After j, q and x a written "u" stands for "v". This must come before the "un" rule below:
    // "jun" has to become "vn", not "uen".
    if (isPalatal(initial) && startsWith(final, "u")) final = "v" + final.substr(1);
    if (!initial.empty()) {
        if (final == "ui") final = "uei";
        if (final == "un") final = "uen";
        if (final == "iu") final = "iou";
    }
    bool writesErhuaMarker = erhua;
    // The final "er" already carries the r-colouring, so no R follows: "ge" with erhua and tone 4
    // gives "ㄍㄦ4", whereas "hua" with tone 1 gives "ㄏ穵R1".
    if (erhua && !initial.empty() && final == "e") {
        final = "er";
        writesErhuaMarker = false;
    }
    std::string out;
    if (!initial.empty()) {
        const auto letter = initialMap().find(initial);
        if (letter == initialMap().end()) return std::nullopt;
        out += letter->second;
    }
    if (!final.empty()) {
        const auto token = finalMap().find(final);
        if (token == finalMap().end()) return std::nullopt;
        out += token->second;
    }
    if (writesErhuaMarker) out += "R";
    if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
    if (out.empty()) return std::nullopt;
    return out;
}

// Needs a tone digit from 1 to 5 at the end of the digit form and something before it. The first
// character is taken as an initial if it is one, and all that remains must match one final
// exactly.
std::optional<MandarinPinyinNormalizer::Syllable> decode(std::string_view bopomofo) {
    const std::string digitForm = MandarinPolyphoneCatalog::toneDigitForm(bopomofo);
    if (digitForm.empty()) return std::nullopt;
    const char last = digitForm.back();
    if (last < '1' || last > '5') return std::nullopt;
    std::string_view rest = std::string_view(digitForm).substr(0, digitForm.size() - 1);
    if (rest.empty()) return std::nullopt;
    std::string initial;
    const auto characters = platform::graphemeClusters(rest);
    if (const auto found = bopomofoInitialMap().find(characters.front()); found != bopomofoInitialMap().end()) {
        initial = found->second;
        rest.remove_prefix(characters.front().size());
    }
    std::string final;
    if (!rest.empty()) {
        const auto found = bopomofoFinalMap().find(rest);
        if (found == bopomofoFinalMap().end()) return std::nullopt;
        final = found->second;
    } else {
        // A lone initial is a syllable only for these seven, whose vowel bopomofo leaves
        // unwritten: "ㄓ" becomes "zhi", but "ㄅ" is refused.
        static const std::set<std::string_view> sibilants = {"zh", "ch", "sh", "r", "z", "c", "s"};
        if (!sibilants.contains(initial)) return std::nullopt;
        final = "i";
    }
    // The full finals go back to their written forms: "ㄌㄧㄡ" gives "liu" and "ㄐㄩㄢ" gives "juan",
    // while "ㄌㄩ" keeps its v as "lv". Without an initial, "ㄨㄥ" gives "weng".
    if (!initial.empty()) {
        if (final == "ueng") final = "ong";
        if (final == "iou") final = "iu";
        if (final == "uei") final = "ui";
        if (final == "uen") final = "un";
        if (isPalatal(initial) && startsWith(final, "v")) final = "u" + final.substr(1);
    } else if (const auto spelling = standaloneFinalSpelling().find(final); spelling != standaloneFinalSpelling().end()) {
        final = spelling->second;
    }
    return MandarinPinyinNormalizer::Syllable{initial + final, last - '0', false, false};
}

}  // namespace sonavel::MandarinBopomofoMap
