/*
 * Turns Japanese text into phonemes in a chain that phonemize drives: normalize rewrites the
 * input, the tokenizer splits it, romajiTokens merges and spaces the words, and romajiWord maps
 * each one through the kana table. Closing passes then squeeze spaces, swap round brackets for
 * guillemets and drop spaces beside glottal stops, and they depend on that order. Readings must be
 * hiragana by the time they reach the table, because that is how its kana keys are written. The
 * lookup tables are static and built on first use; nothing else is kept between calls.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-cutlet.hpp"

#include <unordered_map>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-number-reader.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-tokenizer.hpp"

namespace sonavel::JapaneseCutlet {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Single kana, two-kana digraphs and punctuation share one map, so the same lookup serves readings
// and symbol words. ん, っ and ー have no key and are handled in singleMapping. U+30F7 to U+30FA are
// keyed as katakana because katakanaToHiragana stops at U+30F6.
const Table& kanaTable() {
    static const Table table = {
        {"ぁ", "a"}, {"あ", "a"}, {"ぃ", "i"}, {"い", "i"}, {"ぅ", "ɯ"}, {"う", "ɯ"}, {"ぇ", "e"}, {"え", "e"},
        {"ぉ", "o"}, {"お", "o"}, {"か", "ka"}, {"が", "ɡa"}, {"き", "kʲi"}, {"ぎ", "ɡʲi"}, {"く", "kɯ"}, {"ぐ", "ɡɯ"},
        {"け", "ke"}, {"げ", "ɡe"}, {"こ", "ko"}, {"ご", "ɡo"}, {"さ", "sa"}, {"ざ", "ʣa"}, {"し", "ɕi"}, {"じ", "ʥi"},
        {"す", "sɨ"}, {"ず", "zɨ"}, {"せ", "se"}, {"ぜ", "ʣe"}, {"そ", "so"}, {"ぞ", "ʣo"}, {"た", "ta"}, {"だ", "da"},
        {"ち", "ʨi"}, {"ぢ", "ʥi"}, {"つ", "ʦɨ"}, {"づ", "zɨ"}, {"て", "te"}, {"で", "de"}, {"と", "to"}, {"ど", "do"},
        {"な", "na"}, {"に", "ɲi"}, {"ぬ", "nɯ"}, {"ね", "ne"}, {"の", "no"}, {"は", "ha"}, {"ば", "ba"}, {"ぱ", "pa"},
        {"ひ", "çi"}, {"び", "bʲi"}, {"ぴ", "pʲi"}, {"ふ", "ɸɯ"}, {"ぶ", "bɯ"}, {"ぷ", "pɯ"}, {"へ", "he"}, {"べ", "be"},
        {"ぺ", "pe"}, {"ほ", "ho"}, {"ぼ", "bo"}, {"ぽ", "po"}, {"ま", "ma"}, {"み", "mʲi"}, {"む", "mɯ"}, {"め", "me"},
        {"も", "mo"}, {"ゃ", "ja"}, {"や", "ja"}, {"ゅ", "jɯ"}, {"ゆ", "jɯ"}, {"ょ", "jo"}, {"よ", "jo"}, {"ら", "ɾa"},
        {"り", "ɾʲi"}, {"る", "ɾɯ"}, {"れ", "ɾe"}, {"ろ", "ɾo"}, {"ゎ", "βa"}, {"わ", "βa"}, {"ゐ", "i"}, {"ゑ", "e"},
        {"を", "o"}, {"ゔ", "vɯ"}, {"\u3095", "ka"}, {"\u3096", "ke"}, {"\u30F7", "va"}, {"\u30F8", "vʲi"}, {"\u30F9", "ve"},
        {"\u30FA", "vo"},
        {"いぇ", "je"}, {"うぃ", "βi"}, {"うぇ", "βe"}, {"うぉ", "βo"}, {"きぇ", "kʲe"}, {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"},
        {"きょ", "kʲo"}, {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"}, {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"}, {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"}, {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"}, {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"}, {"しゃ", "ɕa"},
        {"しゅ", "ɕɨ"}, {"しょ", "ɕo"}, {"じぇ", "ʥe"}, {"じゃ", "ʥa"}, {"じゅ", "ʥɨ"}, {"じょ", "ʥo"}, {"ちぇ", "ʨe"},
        {"ちゃ", "ʨa"}, {"ちゅ", "ʨɨ"}, {"ちょ", "ʨo"}, {"ぢゃ", "ʥa"}, {"ぢゅ", "ʥɨ"}, {"ぢょ", "ʥo"}, {"つぁ", "ʦa"},
        {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"}, {"つぉ", "ʦo"}, {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"}, {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"},
        {"とぅ", "tɯ"}, {"どぅ", "dɯ"}, {"にぇ", "ɲe"}, {"にゃ", "ɲa"}, {"にゅ", "ɲɨ"}, {"にょ", "ɲo"}, {"ひぇ", "çe"},
        {"ひゃ", "ça"}, {"ひゅ", "çɨ"}, {"ひょ", "ço"}, {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"}, {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"}, {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"}, {"ふぃ", "ɸʲi"}, {"ふぇ", "ɸe"}, {"ふぉ", "ɸo"}, {"ふゅ", "ɸʲɨ"},
        {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"}, {"みゅ", "mʲɨ"}, {"みょ", "mʲo"}, {"りゃ", "ɾʲa"}, {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"},
        {"ゔぁ", "va"}, {"ゔぃ", "vʲi"}, {"ゔぇ", "ve"}, {"ゔぉ", "vo"}, {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"},
        {"。", "."}, {"、", ","}, {"？", "?"}, {"！", "!"}, {"「", "“"}, {"」", "”"}, {"『", "“"}, {"』", "”"},
        {"：", ":"}, {"；", ";"}, {"（", "("}, {"）", ")"}, {"《", "("}, {"》", ")"}, {"【", "["}, {"】", "]"},
        {"・", " "}, {"，", ","}, {"\uFF5E", "—"}, {"\u301C", "—"}, {"—", "—"}, {"«", "“"}, {"»", "”"},
        {"\u309A", ""}, {"\u3099", ""},
    };
    return table;
}

// Empty both for an unknown key and for a key mapped to nothing, such as U+3099; hasEntry tells
// the two apart.
std::string entry(std::string_view key) {
    const auto found = kanaTable().find(key);
    return found == kanaTable().end() ? std::string() : std::string(found->second);
}

bool hasEntry(std::string_view key) { return kanaTable().contains(key); }

// Small kana that merge into the kana before them. ゎ is left out because it has a sound of its own
// in the table, and っ because it becomes a glottal stop.
const std::set<std::string_view>& sutegana() {
    static const std::set<std::string_view> set = {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
    return set;
}

// Iteration marks. ヽ appears in its katakana form because it lies beyond the range
// katakanaToHiragana converts.
const std::set<std::string_view>& odoriji() {
    static const std::set<std::string_view> set = {"〃", "々", "ゝ", "ゞ", "ヽ"};
    return set;
}

// NFKC leaves these small katakana alone and katakanaToHiragana does not reach them, so without
// the full-size replacement they would arrive at the kana table with no entry.
const Table& katakanaPhoneticExtensions() {
    static const Table table = {
        {"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"}, {"ㇶ", "ヒ"}, {"ㇷ", "フ"},
        {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"}, {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"},
    };
    return table;
}

// Gives nullopt for kana that have no voiced partner here, which includes those already voiced,
// such as が.
std::optional<std::string_view> addDakuten(std::string_view kana) {
    static const Table pairs = {
        {"か", "が"}, {"き", "ぎ"}, {"く", "ぐ"}, {"け", "げ"}, {"こ", "ご"}, {"さ", "ざ"}, {"し", "じ"},
        {"す", "ず"}, {"せ", "ぜ"}, {"そ", "ぞ"}, {"た", "だ"}, {"ち", "ぢ"}, {"つ", "づ"}, {"て", "で"},
        {"と", "ど"}, {"は", "ば"}, {"ひ", "び"}, {"ふ", "ぶ"}, {"へ", "べ"}, {"ほ", "ぼ"},
    };
    const auto found = pairs.find(kana);
    if (found == pairs.end()) return std::nullopt;
    return found->second;
}

// One scalar of numeric type Decimal: ASCII, full-width and other scripts' digits.
bool isDecimalDigit(std::string_view character) {
    const auto scalars = platform::toScalars(character);
    return scalars.size() == 1 && platform::numericType(scalars.front()) == platform::NumericType::decimal;
}

bool isAsciiDigit(std::string_view character) { return character.size() == 1 && character[0] >= '0' && character[0] <= '9'; }

// The first user-perceived character of a phoneme text.
std::string_view firstCharacter(std::string_view text) {
    const auto characters = platform::graphemeClusters(text);
    return characters.empty() ? std::string_view() : characters.front();
}

// Assimilates ん to the first sound of the kana after it: m before ぽ, ŋ before か, ɲ before に, n
// before た. At the end of a word, before a vowel or before something without an entry it stays ɴ.
std::string moraicNasal(std::optional<std::string_view> next) {
    if (!next || !hasEntry(*next)) return "ɴ";
    const std::string following = entry(*next);
    if (following.empty()) return "ɴ";
    // Compares whole characters, since ɡ, ɲ and ʨ each take more than one byte in UTF-8.
    const auto f = firstCharacter(following);
    if (f == "m" || f == "p" || f == "b") return "m";
    if (f == "k" || f == "ɡ") return "ŋ";
    if (f == "ɲ" || f == "ʨ" || f == "ʥ") return "ɲ";
    if (f == "n" || f == "t" || f == "d" || f == "ɾ" || f == "z") return "n";
    return "ɴ";
}

// What one kana of a reading contributes, given its neighbours.
std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                          std::optional<std::string_view> next) {
    if (odoriji().contains(current)) {
        if (current == "ゝ" || current == "ヽ") return previous ? std::string(*previous) : std::string();
        // ゞ repeats the previous kana with voicing: after か it gives the entry of が, "ɡa". Where
        // no voiced form exists it adds nothing.
        if (current == "ゞ") {
            if (!previous) return {};
            const auto voiced = addDakuten(*previous);
            return voiced ? entry(*voiced) : std::string();
        }
        return {};
    }
    // The second half of a digraph produces the digraph.
    if (previous) {
        const std::string digraph = std::string(*previous) + std::string(current);
        if (hasEntry(digraph)) return entry(digraph);
    }
    if (next) {
        // For きゃ, き returns nothing here, and the check on the previous kana above yields "kʲa"
        // once ゃ is reached. Both checks consult the same table, so the digraph is sounded once.
        if (hasEntry(std::string(current) + std::string(*next))) return {};  // produced at the next kana
        if (sutegana().contains(*next)) {
            // Without this, っ would continue below with an empty head and take on the sound of the
            // small kana.
            if (current == "っ") return {};
            // A small kana that forms no digraph replaces the vowel, which is the last character
            // of the entry: for るぃ, "ɾɯ" is cut to "ɾ" and becomes "ɾi".
            std::string head = entry(current);
            const auto characters = platform::graphemeClusters(head);
            if (!characters.empty()) head.resize(head.size() - characters.back().size());
            return head + entry(*next);
        }
    }
    // The kana before it has already supplied the sound, so nothing is added; a small kana
    // standing alone is silent as well.
    if (sutegana().contains(current)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return "ʔ";
    if (current == "ん") return moraicNasal(next);
    return entry(current);
}

bool isAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::vector<std::string_view> characters(std::string_view text) { return platform::graphemeClusters(text); }

}  // namespace

// Works in three steps whose order matters: replacements on the raw characters, NFKC over the
// whole text, then digit runs turned into kana readings.
std::string normalize(std::string_view text) {
    std::string first;
    const auto chars = characters(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto c = chars[i];
        // A wave dash before a digit is read as a range, so 3〜5 becomes 3から5. This has to precede
        // NFKC, which would turn the full-width tilde into an ASCII one that this test does not
        // match.
        if ((c == "\u301C" || c == "\uFF5E") && i + 1 < chars.size() && isDecimalDigit(chars[i + 1])) {
            first += "から";
        } else if (const auto full = katakanaPhoneticExtensions().find(c); full != katakanaPhoneticExtensions().end()) {
            first += full->second;
        } else {
            first += c;
        }
    }
    // NFKC also turns full-width digits into the ASCII ones that the loop below collects.
    const std::string composed = platform::normalizedNfkc(first);
    std::string out;
    std::string digits;
    // Reads the collected digits as one number, so 12 is not read as 1 and 2. The leading space
    // separates the reading from the text before it.
    const auto flush = [&] {
        if (digits.empty()) return;
        out += " " + JapaneseNumberReader::hiragana(digits);
        digits.clear();
    };
    for (const auto c : characters(composed)) {
        if (isAsciiDigit(c)) {
            digits += c;
            continue;
        }
        flush();
        out += c;
    }
    // Digits at the very end have no later character to trigger the flush.
    flush();
    return out;
}

// The two kana blocks run parallel, 0x60 apart: カ U+30AB becomes か U+304B. ー and ヽ lie past U+30F6
// and stay unchanged, which is the form singleMapping compares against.
std::string katakanaToHiragana(std::string_view text) {
    std::u32string scalars = platform::toScalars(text);
    for (auto& scalar : scalars) {
        if (scalar >= 0x30A1 && scalar <= 0x30F6) scalar -= 0x60;
    }
    return platform::fromScalars(scalars);
}

// Applies NFKC only to runs of half-width forms, so full-width letters and other compatibility
// characters keep their shape. A run is normalised as a whole because ｶ and ﾞ combine into ガ only
// when they are handled together.
std::string foldingHalfWidthForms(std::string_view text) {
    const std::u32string scalars = platform::toScalars(text);
    std::string out;
    std::u32string pending;
    const auto flush = [&] {
        if (pending.empty()) return;
        out += platform::normalizedNfkc(platform::fromScalars(pending));
        pending.clear();
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t scalar = scalars[i];
        if (scalar >= 0xFF61 && scalar <= 0xFF9F) {
            pending.push_back(scalar);
        } else if (scalar == 0xFF5E && i + 1 < scalars.size() &&
                   platform::numericType(scalars[i + 1]) == platform::NumericType::decimal) {
            // The pending run comes earlier in the text, so it has to be written out before the
            // dash.
            flush();
            out += "\u301C";
        } else {
            flush();
            platform::appendUtf8(out, scalar);
        }
    }
    flush();
    return out;
}

// An ASCII surface passes through unchanged whatever its charType. Symbol words are looked up
// character by character, and a character without an entry is copied as it is.
std::string romajiWord(const Word& word) {
    if (isAscii(word.surface)) return word.surface;
    if (word.charType == 3) {
        std::string out;
        for (const auto c : characters(word.surface)) out += hasEntry(c) ? entry(c) : std::string(c);
        return out;
    }
    if (word.charType == 6) {
        const auto kana = characters(word.hira);
        std::string out;
        for (std::size_t i = 0; i < kana.size(); ++i) {
            // Neighbours end at the edges of the word: a final ん becomes ɴ even when the next word
            // starts with ぽ, unless romajiTokens has merged the two.
            const auto previous = i > 0 ? std::optional<std::string_view>(kana[i - 1]) : std::nullopt;
            const auto next = i + 1 < kana.size() ? std::optional<std::string_view>(kana[i + 1]) : std::nullopt;
            out += singleMapping(previous, kana[i], next);
        }
        return out;
    }
    return {};  // not pronounced
}

// Merges neighbouring words into compounds, converts each group to phonemes, and then decides from
// the kind of mark where spaces go.
std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordSet& compoundWords) {
    std::vector<Word> grouped;
    for (std::size_t i = 0; i < words.size();) {
        // Only words of equal charType may be joined, so r, the end of that run, bounds the
        // search.
        std::size_t r = i + 1;
        while (r < words.size() && words[r].charType == words[i].charType) ++r;
        std::size_t end = i + 1;  // the longest join in the compound list, else the word alone
        // With four words in the run, joins of 4, 3 and then 2 words are tried, and the first hit
        // is therefore the longest. The next group starts at end, so no word is used twice.
        for (std::size_t e = r; e > i + 1; --e) {
            std::string joined;
            for (std::size_t k = i; k < e; ++k) joined += words[k].surface;
            if (compoundWords.contains(joined)) {
                end = e;
                break;
            }
        }
        Word group{{}, {}, words[i].charType};
        for (std::size_t k = i; k < end; ++k) {
            group.surface += words[k].surface;
            // Joining the readings lets the neighbour rules of singleMapping work across the
            // former word boundary.
            group.hira += words[k].hira;
        }
        grouped.push_back(std::move(group));
        i = end;
    }
    static const std::set<std::string_view> openingSurfaces = {"「", "『", "«"};
    static const std::set<std::string_view> openingPhonemes = {"(", "["};
    static const std::set<std::string_view> closingSurfaces = {"」", "』", "»"};
    static const std::set<std::string_view> closingPhonemes = {"]", ")", ".", ",", "?", "!", ":"};
    std::vector<Token> tokens;
    for (const auto& word : grouped) {
        std::string phonemes = romajiWord(word);
        if (openingSurfaces.contains(word.surface) || openingPhonemes.contains(phonemes)) {
            // An opening mark wants a space before it and none after. The space before belongs to
            // the token already pushed, so its flag is changed here; closing marks do the reverse.
            if (!tokens.empty()) tokens.back().space = true;
            tokens.push_back({std::move(phonemes), false});
        } else if (closingSurfaces.contains(word.surface) || closingPhonemes.contains(phonemes)) {
            if (!tokens.empty()) tokens.back().space = false;
            tokens.push_back({std::move(phonemes), true});
        } else {
            // ・ maps to a space itself, so it does not ask for another.
            const bool space = phonemes != " ";
            tokens.push_back({std::move(phonemes), space});
        }
    }
    for (auto& token : tokens) {
        // The characters are views into token.surface, so the filtered text is built separately
        // and moved in once the loop is done.
        std::string kept;
        for (const auto c : characters(token.surface)) {
            if (c != "っ") kept += c;
        }
        token.surface = std::move(kept);
    }
    return tokens;
}

// Joins a glottal stop to its neighbours: "a ʔb" becomes "aʔb", while ", ʔb" keeps its space
// because of the comma. Decisions look at the input characters rather than the output, and a space
// at the very start is kept.
std::string removingSpacesAroundGlottalStop(std::string_view text) {
    static const std::set<std::string_view> keptBefore = {"!", "\"", ",", ".", ":", ";", "?", "»", "—", "…", "”"};
    static const std::set<std::string_view> keptAfter = {"\"", "«", "“"};
    const auto chars = characters(text);
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto c = chars[i];
        if (c != " " || i == 0) {
            out += c;
            continue;
        }
        const auto previous = chars[i - 1];
        const auto next = i + 1 < chars.size() ? std::optional<std::string_view>(chars[i + 1]) : std::nullopt;
        bool keep = true;
        if (next && *next == "ʔ") {
            keep = keptBefore.contains(previous);
        } else if (previous == "ʔ") {
            // A space after ʔ at the end of the text has no next character and is dropped.
            keep = next && keptAfter.contains(*next);
        }
        if (keep) out += c;
    }
    return out;
}

std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordSet& compoundWords) {
    if (text.empty()) return {};
    std::vector<Word> words;
    for (const auto& token : tokenizer.tokenize(normalize(text))) {
        // Prefers the pronunciation, then the kana reading, and falls back to the surface when
        // both are empty.
        const std::string& reading = !token.pron.empty() ? token.pron : !token.kana.empty() ? token.kana : token.surface;
        // Type 6 makes romajiWord read the word through its kana. Known punctuation gets it too
        // and still finds its mark when its reading is the mark itself, since the kana table holds
        // both. Unknown words other than type 7 keep their own type.
        const bool readThroughKana = !token.isUnknown || token.charType == 7;
        words.push_back({token.surface, katakanaToHiragana(reading), readThroughKana ? 6 : token.charType});
    }
    std::string joined;
    for (const auto& token : romajiTokens(words, compoundWords)) {
        joined += token.surface;
        if (token.space) joined += ' ';
    }
    std::string spaced;
    // Splits at spaces and rejoins the non-empty pieces with one space each, which removes the
    // gaps left by silent words and any space at either end.
    std::size_t start = 0;
    while (start < joined.size()) {
        const auto end = joined.find(' ', start);
        const auto piece = std::string_view(joined).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty()) spaced += (spaced.empty() ? "" : " ") + std::string(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string bracketed;
    // Going byte by byte is sound because ASCII values do not occur inside multi-byte UTF-8
    // sequences. The swap must come before the glottal stop pass, whose sets list « and » but not
    // round brackets.
    for (char c : spaced) {
        if (c == '(') {
            bracketed += "«";
        } else if (c == ')') {
            bracketed += "»";
        } else {
            bracketed += c;
        }
    }
    return removingSpacesAroundGlottalStop(bracketed);
}

}  // namespace sonavel::JapaneseCutlet
