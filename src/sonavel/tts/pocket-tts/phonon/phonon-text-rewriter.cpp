/*
 * Rewrites text word by word into spoken form. rewriteText splits at spaces and at each position
 * tries the rules that may take several words, then the single-word rules, then slash, plus and at
 * signs. A rule returns nothing to decline, which hands the word to the next one, so it must
 * accept only what it can read in full. The rules here split closing punctuation off before
 * matching and put it back after the spoken text.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-text-rewriter.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-string-appender.hpp"

namespace sonavel::PhononTextRewriter {
namespace {

using PhononScalar::isAsciiLetter;
using PhononScalar::isDigit;

// A slash word with one of these as a piece is left whole, so "km/hr" is not turned into "km hr".
// Matching is exact in case.
const std::unordered_set<std::u32string_view>& slashUnits() {
    static const std::unordered_set<std::u32string_view> units{
        U"km", U"kg", U"mg", U"ml", U"mL", U"dL", U"mol", U"kJ", U"kW", U"kWh", U"Hz", U"min", U"hr", U"hrs", U"sec",
        U"ft", U"lb", U"lbs", U"oz", U"mi", U"mph", U"kph", U"yd", U"cm", U"mm", U"yr", U"wk", U"mo", U"kcal", U"rpm",
    };
    return units;
}

// Matching is exact in case and in the full stop: "Mar." is March, while "Mar" has no entry and
// stays.
const std::unordered_map<std::u32string_view, std::u32string_view>& abbreviationTable() {
    static const std::unordered_map<std::u32string_view, std::u32string_view> table{
        {U"Lt", U"Lieutenant"}, {U"Lt.", U"Lieutenant"}, {U"Col.", U"Colonel"}, {U"Sgt.", U"Sergeant"},
        {U"Sgt", U"Sergeant"}, {U"Capt.", U"Captain"}, {U"Cpl.", U"Corporal"}, {U"Gen.", U"General"},
        {U"Adm.", U"Admiral"}, {U"Sen.", U"Senator"}, {U"Sens.", U"Senators"}, {U"Rep.", U"Representative"},
        {U"Reps.", U"Representatives"}, {U"Gov.", U"Governor"}, {U"Pres.", U"President"}, {U"Det.", U"Detective"},
        {U"Insp.", U"Inspector"}, {U"Supt.", U"Superintendent"}, {U"Ft.", U"Fort"}, {U"Mt.", U"Mount"},
        {U"Jan.", U"January"}, {U"Feb.", U"February"}, {U"Mar.", U"March"}, {U"Apr.", U"April"},
        {U"Jun.", U"June"}, {U"Jul.", U"July"}, {U"Aug.", U"August"}, {U"Sep.", U"September"},
        {U"Sept.", U"September"}, {U"Oct.", U"October"}, {U"Nov.", U"November"}, {U"Dec.", U"December"},
        {U"Mon.", U"Monday"}, {U"Tue.", U"Tuesday"}, {U"Tues.", U"Tuesday"}, {U"Wed.", U"Wednesday"},
        {U"Thu.", U"Thursday"}, {U"Thur.", U"Thursday"}, {U"Thurs.", U"Thursday"}, {U"Fri.", U"Friday"},
        {U"Sat.", U"Saturday"}, {U"Sun.", U"Sunday"}, {U"vol.", U"volume"}, {U"Vol.", U"Volume"},
        {U"ed.", U"edition"}, {U"approx.", U"approximately"}, {U"Approx.", U"Approximately"},
        {U"dept.", U"department"}, {U"Dept.", U"Department"}, {U"vs.", U"versus"}, {U"w/", U"with"},
        {U"W/", U"With"}, {U"w/o", U"without"}, {U"W/o", U"Without"},
    };
    return table;
}

std::u32string joined(const std::vector<std::u32string>& pieces, std::u32string_view separator) {
    std::u32string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

char32_t asciiLower(char32_t scalar) { return scalar >= U'A' && scalar <= U'Z' ? scalar + 32 : scalar; }

bool isElongatable(char32_t scalar) { return std::u32string_view(U"aeiouyhw").find(asciiLower(scalar)) != std::u32string_view::npos; }

bool holdsThreeInARow(Word scalars, char32_t scalar) {
    int run = 0;
    for (char32_t s : scalars) {
        run = s == scalar ? run + 1 : 0;
        if (run == 3) return true;
    }
    return false;
}

// "07" gives 7; three digits or more give nothing, which keeps groups such as "555" from counting
// as a day or month.
std::optional<unsigned> smallNumber(Word digits) {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    unsigned value = 0;
    for (char32_t d : digits) {
        if (!isDigit(d)) return std::nullopt;
        value = value * 10 + (d - U'0');
    }
    return value;
}

bool dayMonth(Word a, Word b) {
    const auto first = smallNumber(a), second = smallNumber(b);
    if (!first || !second || *first < 1) return false;
    // Accepts day-month or month-day: 31 and 12 or 12 and 31 pass, 13 and 13 fails.
    return (*first <= 31 && *second >= 1 && *second <= 12) || (*first <= 12 && *second >= 1 && *second <= 31);
}

// Year first needs four digits, year last two or four: "2024-01-05" and "05-01-24" both match.
bool looksLikeDate(const std::vector<Word>& groups) {
    if (groups.size() != 3) return false;
    return (groups[0].size() == 4 && dayMonth(groups[1], groups[2])) ||
           ((groups[2].size() == 2 || groups[2].size() == 4) && dayMonth(groups[0], groups[1]));
}

std::u32string singleWordOrSelf(Word word) { return singleWord(word).value_or(std::u32string(word)); }

bool isStrippedMark(char32_t s) {
    return s != U'/' && ((s >= 0x21 && s <= 0x2E) || (s >= 0x3A && s <= 0x40) || (s >= 0x5B && s <= 0x60) ||
                         (s >= 0x7B && s <= 0x7E));
}

std::optional<std::vector<std::u32string>> splitSlash(Word word) {
    std::size_t end = word.size();
    while (end > 0 && isStrippedMark(word[end - 1])) --end;
    const auto pieces = PhononScalar::split(word.substr(0, end), U'/');
    if (pieces.size() < 2) return std::nullopt;
    for (const Word piece : pieces) {
        // Refuses empty pieces as well as single letters, so "/usr" and "N/A" stay whole.
        if (piece.size() < 2) return std::nullopt;
        if (!std::all_of(piece.begin(), piece.end(), [](char32_t s) { return platform::isAlphabetic(s); }))
            return std::nullopt;
        const bool ascii = std::all_of(piece.begin(), piece.end(), [](char32_t s) { return s <= 0x7F; });
        if (ascii && slashUnits().contains(piece)) return std::nullopt;
    }
    std::vector<std::u32string> result(pieces.begin(), pieces.end());
    // The marks cut off above return to the last piece: "and/or)," gives "and" and "or),".
    result.back() += word.substr(end);
    return result;
}

std::u32string spellSymbols(Word word) {
    if (const auto pieces = splitSlash(word)) {
        std::vector<std::u32string> spoken;
        for (const auto& piece : *pieces) spoken.push_back(singleWordOrSelf(piece));
        return joined(spoken, U" ");
    }
    if (word.find_first_of(U"+@") == Word::npos) return std::u32string(word);
    // The appender keeps single spaces between spoken signs, so "C++" becomes "C plus plus", and
    // it drops the space before a following full stop.
    PhononStringAppender out;
    for (char32_t scalar : word) {
        if (scalar == U'+' || scalar == U'@') {
            out.pushWhitespace();
            out.pushString(scalar == U'+' ? U"plus" : U"at");
            out.pushWhitespace();
        } else {
            out.push(scalar);
        }
    }
    out.popWhitespace();
    std::vector<std::u32string> spoken;
    // The pieces go through singleWord again, because "dept.+staff" as a whole matches no
    // abbreviation while "dept." does.
    for (const Word piece : PhononScalar::split(out.scalars, U' ')) spoken.push_back(singleWordOrSelf(piece));
    return joined(spoken, U" ");
}

// Handles "Lt" without a stop followed by "Col": "Lt Col," gives "Lieutenant Colonel,". "Lt."
// fails here and is left to the abbreviation table.
std::optional<Rewrite> lieutenantColonel(Words words) {
    if (words.size() < 2 || words[0] != U"Lt") return std::nullopt;
    const Split next = splitSuffix(words[1]);
    if (next.body != U"Col") return std::nullopt;
    return Rewrite{U"Lieutenant Colonel" + std::u32string(next.suffix), 2};
}

}  // namespace

bool isPunctuation(char32_t scalar) {
    switch (scalar) {
        case U'!': case U'?': case U'.': case U':': case U',': case U';': case 0x2026: return true;
        default: return false;
    }
}

Split splitSuffix(Word word) {
    std::size_t end = word.size();
    while (end > 0 && isPunctuation(word[end - 1])) --end;
    return {word.substr(0, end), word.substr(end)};
}

std::optional<std::u32string> singleWord(Word word) {
    // The order decides when two rules would take the same word; the first to answer wins. The
    // rules share one signature so that they fit one list.
    for (auto rule : {numbers, currency, dashedDigits, emails, urls, abbreviations, elongations})
        if (auto spoken = rule(word)) return spoken;
    return std::nullopt;
}

std::u32string rewriteText(std::u32string_view text) {
    // pieces holds views into text, and words is a span over pieces; both must stay in place for
    // the loop. Repeated spaces give empty words.
    const auto pieces = PhononScalar::split(text, U' ');
    const Words words(pieces);
    std::vector<std::u32string> out;
    for (std::size_t i = 0; i < words.size();) {
        const Words rest = words.subspan(i);
        // The several-word rules go first, since a single-word rule would consume the first word
        // and break up the phrase.
        std::optional<Rewrite> rewrite = scaled(rest);
        if (!rewrite) rewrite = digitRun(rest);
        if (!rewrite) {
            std::optional<std::u32string_view> previous;
            // previous is the rewritten text, not the source word, and points into out, so it must
            // be used before the push_back below.
            if (!out.empty()) previous = out.back();
            rewrite = endingIn(previous, rest);
        }
        if (!rewrite) rewrite = lieutenantColonel(rest);
        if (!rewrite) rewrite = Rewrite{singleWord(words[i]).value_or(spellSymbols(words[i])), 1};
        out.push_back(std::move(rewrite->text));
        // A rule must report at least 1, or the loop would stay at the same word.
        i += rewrite->consumed;
    }
    return joined(out, U" ");
}

std::optional<std::u32string> abbreviations(Word word) {
    auto [body, suffix] = splitSuffix(word);
    std::u32string key(body);
    // One full stop may belong to the abbreviation: "Col.," looks up "Col." and keeps ",", giving
    // "Colonel,". Further marks stay in the suffix.
    if (!suffix.empty() && suffix.front() == U'.') {
        key += U'.';
        suffix.remove_prefix(1);
    }
    if (std::any_of(key.begin(), key.end(), [](char32_t s) { return s > 0x7F; })) return std::nullopt;
    const auto found = abbreviationTable().find(key);
    if (found == abbreviationTable().end()) return std::nullopt;
    return std::u32string(found->second) + std::u32string(suffix);
}

std::optional<std::u32string> dashedDigits(Word word) {
    const auto [body, suffix] = splitSuffix(word);
    std::size_t separators = 0;
    for (char32_t s : body) {
        if (s == U'-' || s == U'_') ++separators;
        else if (!isDigit(s)) return std::nullopt;
    }
    // One separator is not enough, so "555-1234" is declined, as are ranges such as "10-20".
    if (separators < 2) return std::nullopt;

    std::vector<Word> groups;
    std::vector<char32_t> following;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (isDigit(body[i])) continue;
        if (i == start) return std::nullopt;  // empty group
        groups.push_back(body.substr(start, i - start));
        following.push_back(body[i]);
        start = i + 1;
    }
    if (start == body.size()) return std::nullopt;  // separator at the end
    groups.push_back(body.substr(start));
    following.push_back(0);

    // A date shape is declined, as its digits would otherwise be read as a code; an underscore
    // rules the date out.
    if (body.find(U'_') == Word::npos && looksLikeDate(groups)) return std::nullopt;
    std::vector<std::u32string> spoken;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Groups under four digits stay whole and longer ones are spelled: "1-800-555-1234" gives
        // "1 800 555 1 2 3 4". A hyphen is dropped, an underscore is named.
        if (groups[g].size() < 4) spoken.emplace_back(groups[g]);
        else
            for (char32_t d : groups[g]) spoken.emplace_back(1, d);
        if (following[g] == U'_') spoken.emplace_back(U"underscore");
    }
    return joined(spoken, U" ") + std::u32string(suffix);
}

std::optional<std::u32string> elongations(Word word) {
    const auto [body, suffix] = splitSuffix(word);
    if (body.size() < 3 || !std::all_of(body.begin(), body.end(), isAsciiLetter)) return std::nullopt;
    // Words in capitals, such as "WWW", are left alone.
    if (std::none_of(body.begin(), body.end(), [](char32_t s) { return s >= U'a' && s <= U'z'; })) return std::nullopt;
    bool elongated = false;
    for (std::size_t k = 2; k < body.size() && !elongated; ++k)
        elongated = body[k] == body[k - 1] && body[k] == body[k - 2] && isElongatable(body[k]);
    if (!elongated) return std::nullopt;

    std::u32string kept;
    for (std::size_t k = 0; k < body.size(); ++k) {
        // Drops a repeat only if its run is three or more long. The window spans two scalars on
        // either side of k, so a run of three in it must include k. "sooo" gives "so", while
        // "wooyaaaa" gives "wooya" with its double o kept.
        const bool dropped = k > 0 && body[k] == body[k - 1] && isElongatable(body[k]) &&
                             holdsThreeInARow(body.substr(k < 2 ? 0 : k - 2, std::min(body.size(), k + 3) - (k < 2 ? 0 : k - 2)), body[k]);
        if (!dropped) kept += body[k];
    }
    return kept + std::u32string(suffix);
}

}  // namespace sonavel::PhononTextRewriter
