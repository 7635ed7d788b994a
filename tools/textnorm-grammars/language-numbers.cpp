/*
 * Builds the transducer parts that turn digit strings into the words of seven languages, and the
 * word tables for clock times and dates. Tables of words for each value, mostly taken from ICU's
 * spell-out rules, are adjusted per language and handed to `chainReader` with a rule that says,
 * group by group, which scale word follows and which flag goes to the next lower group. Years and
 * Mandarin numbers are instead built arc by arc. Each builder adds its states to the caller's
 * `TextFst` and returns a `Reader` with the states to enter and leave by, so `numberReaders` can
 * join readers or list one under several names.
 */
#include "language-numbers.hpp"

#include "languages.hpp"

#include <array>
#include <stdexcept>

namespace grammars {
namespace {

using Nexts = std::vector<Next>;

// The language writes its words apart; Japanese and Mandarin do not.
std::string space(const std::string& language) { return language == "ja" || language == "zh" ? "" : " "; }

// Inside the unnamed namespace the bare name finds only this function, so the call for a single
// string has to be qualified. Entries without words stay without.
Table unhyphenated(Table table) {
    for (auto& words : table)
        if (words) *words = grammars::unhyphenated(*words);
    return table;
}

// Takes the table by value, so the caller's own stays as it was and calls can be nested.
// `std::nullopt` takes a value out of the table. `value` must lie within the table, as the index
// is not checked.
Table with(Table table, std::size_t value, std::optional<std::string> words) {
    table[value] = std::move(words);
    return table;
}

// For ordinals: a number ending in 000 must get its ordinal form from a scale word higher up, not
// from the last group.
Table withoutZero(Table table) { return with(std::move(table), 0, std::nullopt); }

// Only the value 0, read as nothing: the rest of a number that must be zero.
Table zerosOnly(int width) {
    // Ten to the power of `width`: one entry for each digit string of that width, 1000 for width
    // 3.
    std::size_t size = 1;
    for (int i = 0; i < width; ++i) size *= 10;
    Table table(size);
    // An empty string and no string differ: 000 is read and writes nothing, while 001 to 999
    // cannot be read at all.
    table[0] = "";
    return table;
}

// For a rest whose words a higher group has already written: `onlyValue(3, 11)` reads 011 silently
// and accepts nothing else.
Table onlyValue(int width, std::size_t value) {
    Table table = zerosOnly(width);
    // Cleared before `value` is set, so that a `value` of 0 would still come out right.
    table[0].reset();
    table[value] = "";
    return table;
}

// ---- English: short scale, "and" only in the last group of a cardinal, no hyphens.

const char* const englishScales[] = {"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};
// Digits per group from the highest down, nineteen in all. The rules count the other way: `k` is 0
// for the last three digits and 6 for the single digit at the head.
const std::vector<int> threeDigitGroups = {1, 3, 3, 3, 3, 3, 3};

// The rules below keep references to these tables, so an instance must live until `chainReader`
// has returned. The two tables of zeros differ in width to fit the one-digit top group and the
// three-digit groups under it.
struct EnglishTables {
    Table plain = unhyphenated(Spellout("en").table(1000));
    Table withAnd = unhyphenated(Spellout("en", "%spellout-cardinal-verbose").table(1000));
    Table ordinal = withoutZero(unhyphenated(Spellout("en", "%spellout-ordinal").table(1000)));
    Table zeros1 = zerosOnly(1);
    Table zeros3 = zerosOnly(3);
};

// 123456 with `withAnd` gives "one hundred twenty three thousand four hundred and fifty six": the
// "and" table serves group 0 alone.
Reader englishCardinal(TextFst& fst, const EnglishTables& t, bool withAnd) {
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.zeroWord = "zero";
    // Called with a group's number and the flag from the group above. It answers with the table to
    // read the group by and a function that turns the class of the value read into the words to
    // write next and the flag to pass down.
    rules.variants = [&t, withAnd](int k, int) {
        const Table* table = k == 0 && withAnd ? &t.withAnd : &t.plain;
        return std::vector<Variant>{{table, [k](NumberClass c) {
                                         // A zero group must not name its scale: 1000005 is "one
                                         // million five", without "thousand".
                                         if (c == zeroValue || k == 0) return Nexts{Next{}};
                                         return Nexts{Next{std::string(" ") + englishScales[k] + " "}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// The cardinal's words with the last one made ordinal: "twenty first", "one thousandth".
Reader englishOrdinal(TextFst& fst, const EnglishTables& t) {
    // `going`: the ordinal word is still to come. `restZero`: a scale word has already taken the
    // "th", so the digits left must all be zero.
    enum { going = 0, restZero = 1 };
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.zeroWord = "zeroth";
    rules.variants = [&t](int k, int flags) {
        const Table* zeros = k == 6 ? &t.zeros1 : &t.zeros3;
        // Zero groups keep the flag down to the end; a non-zero digit finds no way on, which
        // discards the path.
        if (flags == restZero)
            return std::vector<Variant>{{zeros, [](NumberClass c) {
                                             return c == zeroValue ? Nexts{Next{"", restZero}} : Nexts{};
                                         }}};
        if (k == 0)
            return std::vector<Variant>{{&t.ordinal, [](NumberClass c) {
                                             // 000 is a dead end while the ordinal word is still
                                             // to come: 1000 is read only by the path that wrote
                                             // "thousandth" one group earlier.
                                             return c == zeroValue ? Nexts{} : Nexts{Next{}};
                                         }}};
        std::string scale = englishScales[k];
        // A non-zero group either goes on or is the last: its scale word then is ordinal.
        return std::vector<Variant>{{&t.plain, [scale](NumberClass c) {
                                         if (c == zeroValue) return Nexts{Next{"", going}};
                                         // The digits below are not known yet, so both ways are
                                         // offered and one survives. For 1021 the first goes on to
                                         // "twenty first" and the second fails on 021; for 1000
                                         // the first fails on 000 and the second gives "one
                                         // thousandth".
                                         return Nexts{Next{" " + scale + " ", going}, Next{" " + scale + "th", restZero}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// Four-digit years in pairs: "nineteen eighty four", "nineteen oh five", "nineteen hundred",
// "two thousand", "two thousand five", "twenty ten".
Reader englishYear(TextFst& fst, const EnglishTables& t) {
    Reader reader{fst.add(), fst.add()};
    auto words = [&t](int n) { return *t.plain[static_cast<std::size_t>(n)]; };
    // The last two digits after the century's words: 10-99 as a number, 01-09 with "oh".
    State lastPair = fst.add();
    State lastPairTens = fst.add();  // only 10-99 (two thousand one to nine read otherwise)
    for (State s : {lastPair, lastPairTens})
        for (int r = 10; r <= 99; ++r) fst.transduce(s, reader.exit, std::to_string(r), " " + words(r));
    // The space before "oh" follows the century's words, which end without one: 1905 is "nineteen"
    // and " oh five".
    for (int d = 1; d <= 9; ++d) fst.transduce(lastPair, reader.exit, "0" + std::to_string(d), " oh " + words(d));
    std::array<State, 10> firstDigit;
    // -1 marks a first digit that has no state yet; the ten centuries that begin with the same
    // digit share one.
    firstDigit.fill(-1);
    for (int c = 10; c <= 99; ++c) {
        State& first = firstDigit[static_cast<std::size_t>(c / 10)];
        if (first < 0) {
            first = fst.add();
            fst.arc(reader.entry, first, '0' + c / 10, 0);
        }
        // The century's two digits are read without output, because its words depend on the next
        // two: 20 opens as "twenty" in 2010 but as "two thousand" in 2005.
        State century = fst.add();
        fst.arc(first, century, '0' + c % 10, 0);
        // Century 20 goes to the state that lacks 01 to 09; otherwise 2005 would also be read as
        // "twenty oh five".
        fst.write(century, c == 20 ? lastPairTens : lastPair, words(c));
        // 3000 becomes "three thousand", 1900 "nineteen hundred". The words are written first and
        // "00" is read after them.
        State hundreds = fst.write(century, c % 10 == 0 ? words(c / 10) + " thousand" : words(c) + " hundred");
        fst.read(hundreds, reader.exit, "00");
        if (c == 20)
            for (int d = 1; d <= 9; ++d) fst.transduce(century, reader.exit, "0" + std::to_string(d), "two thousand " + words(d));
    }
    return reader;
}

// ---- German: compounds below a million, then "eine Million", "zwei Millionen".

Reader germanCardinal(TextFst& fst, const Table& last, const Table& masculine, const Table& feminine) {
    // Indexed by group. The first two places are empty because group 0 has no scale word and
    // "tausend" is written by a branch of its own.
    static const char* const singular[] = {"", "", "Million", "Milliarde", "Billion", "Billiarde", "Trillion"};
    static const char* const plural[] = {"", "", "Millionen", "Milliarden", "Billionen", "Billiarden", "Trillionen"};
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.zeroWord = Spellout("de")(0);
    rules.variants = [&](int k, int) {
        // The counting form follows the scale word: "ein" before "tausend", "eine" before the
        // feminine "Million" and its kin. Only the last group takes the form the caller asked for.
        const Table* table = k == 0 ? &last : k == 1 ? &masculine : &feminine;
        return std::vector<Variant>{{table, [k](NumberClass c) {
                                         if (c == zeroValue || k == 0) return Nexts{Next{}};
                                         // No spaces, since everything below a million is one
                                         // compound: 2003 is "zweitausenddrei".
                                         if (k == 1) return Nexts{Next{"tausend"}};
                                         return Nexts{Next{std::string(" ") + (c == oneValue ? singular[k] : plural[k]) + " "}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// ---- French: "mille" without "un", "un million", "deux millions"; cent and vingt take
// their s only at the end of the numeral.

const char* const frenchScales[] = {"", "mille", "million", "milliard", "billion", "billiard", "trillion"};

// For groups that stand before a scale word: 80000 is "quatre-vingt mille", and "deux cents" loses
// its s likewise. Words without the plural s, such as "cent", do not match and stay.
Table frenchLeading(const Table& masculine) {
    Table leading = masculine;
    for (auto& words : leading)
        for (const char* ending : {"cents", "vingts"})
            if (words && words->size() >= std::string_view(ending).size() &&
                words->compare(words->size() - std::string_view(ending).size(), std::string::npos, ending) == 0)
                words->pop_back();
    return leading;
}

// Members are initialised in the order they are declared, and some are made from earlier ones:
// `leading` needs `masculine`, `leadingThousands` needs `leading`, `remainder` needs `ordinal`.
// Keep that order.
struct FrenchTables {
    Table masculine = Spellout("fr", "%spellout-cardinal-masculine").table(1000);
    Table feminine = Spellout("fr", "%spellout-cardinal-feminine").table(1000);
    Table leading = frenchLeading(masculine);
    // The value 1 writes nothing, so that 1000 is "mille" and not "un mille".
    Table leadingThousands = with(leading, 1, "");
    Table ordinal = withoutZero(Spellout("fr", "%spellout-ordinal-masculine").table(1000));
    Table ordinalFeminine = withoutZero(Spellout("fr", "%spellout-ordinal-feminine").table(1000));
    // After a higher group the rest reads 1 and 11 with "et" (below); the others as ordinals.
    Table remainder = with(with(ordinal, 1, std::nullopt), 11, std::nullopt);
    Table zeros1 = zerosOnly(1);
    Table zeros3 = zerosOnly(3);
    Table restOne = onlyValue(3, 1);
    Table restEleven = onlyValue(3, 11);
};

// Only `last` varies with gender; the groups above it count "mille" or "million" and so stay
// masculine.
Reader frenchCardinal(TextFst& fst, const FrenchTables& t, const Table& last) {
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.zeroWord = Spellout("fr")(0);
    rules.variants = [&t, &last](int k, int) {
        const Table* table = k == 0 ? &last : k == 1 ? &t.leadingThousands : &t.leading;
        return std::vector<Variant>{{table, [k](NumberClass c) {
                                         if (c == zeroValue || k == 0) return Nexts{Next{}};
                                         std::string scale = frenchScales[k];
                                         // "mille" (group 1) is invariable; the higher scales take
                                         // an s unless their count is one: "un million", "deux
                                         // millions".
                                         if (k >= 2 && c != oneValue) scale += "s";
                                         return Nexts{Next{" " + scale + " "}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// Ordinals as ICU words them: "deux millième", "mille-et-unième", "un million deuxième".
Reader frenchOrdinal(TextFst& fst, const FrenchTables& t, const Table& leadingOrdinal) {
    // `first`: no group read yet. `restricted`: a higher group was read and the rest is none of 0,
    // 1 and 11. The other three say that the ending is already written and which rest the lower
    // digits must have.
    enum { first = 0, restricted = 1, restZero = 2, restOne = 3, restEleven = 4 };
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.variants = [&t, &leadingOrdinal](int k, int flags) {
        const Table* zeros = k == 6 ? &t.zeros1 : &t.zeros3;
        // Makes a rule that lets a zero group pass silently with the flag unchanged, and refuses
        // other values.
        auto stay = [](int keep) {
            return [keep](NumberClass c) { return c == zeroValue ? Nexts{Next{"", keep}} : Nexts{}; };
        };
        if (flags == restZero) return std::vector<Variant>{{zeros, stay(restZero)}};
        if (flags == restOne || flags == restEleven) {
            // The 1 or 11 sits in the last group, so the groups between must be zero: in 1000001
            // the thousands are passed over, then 001 is read silently.
            if (k > 0) return std::vector<Variant>{{zeros, stay(flags)}};
            return std::vector<Variant>{{flags == restOne ? &t.restOne : &t.restEleven,
                                         [](NumberClass) { return Nexts{Next{}}; }}};
        }
        if (k == 0) {
            // 1 and 11 standing alone use their plain ordinals. After a higher group they are
            // barred here, so 1001 has no second reading beside the one with "-et-unième".
            const Table* table = flags == first ? &leadingOrdinal : &t.remainder;
            return std::vector<Variant>{{table, [](NumberClass c) {
                                             return c == zeroValue ? Nexts{} : Nexts{Next{}};
                                         }}};
        }
        // Group 1 is split into "mill" and "e" because "ième" replaces the e ("millième") while
        // the other forms keep it ("mille-et-unième").
        std::string scale = k == 1 ? "mill" : frenchScales[k];
        std::string joined = k == 1 ? "e" : "";
        const Table* table = k == 1 ? &t.leadingThousands : &t.leading;
        // What the rest below this group is: zero, 1, 11 (joined with "et"), or anything else.
        std::vector<Variant> variants = {{table, [k, scale, joined](NumberClass c) {
                                              if (c == zeroValue) return Nexts{};
                                              // A count of one before "mille" has no words, so the
                                              // space that would part them is dropped as well;
                                              // 2000 still gets " mill" after "deux".
                                              std::string before = (k == 1 && c == oneValue ? "" : " ") + scale;
                                              // Four guesses about the digits below, each checked
                                              // by its flag further down, so just one holds: 1002
                                              // fails the first three and ends as "mille " and
                                              // "deuxième".
                                              return Nexts{{before + "ième", restZero},
                                                           {before + joined + "-et-unième", restOne},
                                                           {before + joined + "-et-onzième", restEleven},
                                                           {before + joined + " ", restricted}};
                                          }}};
        // Once a higher group has been read, a zero group may be skipped, as in 1000002. The first
        // group has no such way, since a number does not start with a zero group.
        if (flags == restricted) variants.push_back({zeros, stay(restricted)});
        return variants;
    };
    return chainReader(fst, rules);
}

// ---- Spanish: long scale, "mil" without "un", "un millón", "mil millones", and the
// millions word owed after a non-zero thousands group.

Reader spanishNumber(TextFst& fst, const Table& last, const Table& masculine, const Table& thousands, bool ordinal,
                     bool feminine) {
    // The odd places are empty: those groups count thousands of the scale below them and say "mil"
    // instead.
    static const char* const singular[] = {"", "", "millón", "", "billón", "", "trillón"};
    static const char* const plural[] = {"", "", "millones", "", "billones", "", "trillones"};
    static const char* const ordinalScale[] = {"", "milésim", "millonésim", "", "billonésim", "", "trillonésim"};
    std::string ending = feminine ? "a" : "o";
    // `owed` means that a "mil" of groups 3 or 5 was written and still needs its scale word from
    // the group below, even if that group is zero.
    enum { free = 0, owed = 1 };
    ChainRules rules;
    rules.widths = threeDigitGroups;
    rules.zeroWord = ordinal ? "" : Spellout("es")(0);
    rules.variants = [&, ordinal, ending](int k, int flags) {
        if (k == 0) return std::vector<Variant>{{&last, [](NumberClass) { return Nexts{Next{}}; }}};
        if (k % 2 == 1)
            return std::vector<Variant>{{&thousands, [k, ordinal, ending](NumberClass c) {
                                             if (c == zeroValue) return Nexts{Next{"", free}};
                                             // Only group 1 turns into "milésimo" or "milésima".
                                             // In groups 3 and 5 "mil" counts the next scale,
                                             // which then carries the ordinal ending.
                                             if (k == 1 && ordinal) return Nexts{Next{" " + std::string(ordinalScale[1]) + ending + " "}};
                                             return Nexts{Next{" mil ", k >= 3 ? owed : free}};
                                         }}};
        return std::vector<Variant>{{&masculine, [k, flags, ordinal, ending](NumberClass c) {
                                         // One takes the singular only on its own: 1000000 is "un
                                         // millón", but 1001000000 is "mil un millones".
                                         std::string scale = ordinal ? std::string(ordinalScale[k]) + ending
                                                             : c == oneValue && flags == free ? singular[k]
                                                                                              : plural[k];
                                         // 1000000000 writes "mil" for group 3 and leaves the flag
                                         // owed, so the zero group 2 comes past this line and adds
                                         // "millones".
                                         if (c == zeroValue && flags == free) return Nexts{Next{}};
                                         return Nexts{Next{" " + scale + " "}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// ---- Hindi: hundreds, thousands, lakhs, crores, arabs, and kharabs counted as a number of
// their own ("एक लाख खरब").

Reader hindiCardinal(TextFst& fst, const Table& ones, const Table& tens, const Table& hundreds) {
    // Groups 6 to 8 repeat the words for thousand, lakh and crore, because there they count
    // kharabs.
    static const char* const scale[] = {"", "हज़ार", "लाख", "करोड़", "अरब", "खरब", "हज़ार", "लाख", "करोड़"};
    enum { free = 0, owed = 1 };
    ChainRules rules;
    rules.widths = {1, 2, 2, 3, 2, 2, 2, 2, 3};
    rules.zeroWord = Spellout("hi")(0);
    rules.variants = [&](int k, int flags) {
        // The widths are listed from the highest group, `k` counts from the lowest, hence 8 - k:
        // group 0 has three digits, group 8 one.
        int width = rules.widths[static_cast<std::size_t>(8 - k)];
        const Table* table = width == 1 ? &ones : width == 2 ? &tens : &hundreds;
        return std::vector<Variant>{{table, [k, flags](NumberClass c) {
                                         if (k == 0) return Nexts{Next{}};
                                         if (k == 5) {
                                             // In 1 followed by sixteen zeros, group 7 writes "एक
                                             // लाख" and sets the flag; group 6 is zero and hands
                                             // it on; group 5 is zero too but must say "खरब", or
                                             // the number would read as a plain lakh.
                                             bool say = c != zeroValue || flags == owed;
                                             return Nexts{Next{say ? std::string(" खरब ") : std::string(), free}};
                                         }
                                         if (c == zeroValue) return Nexts{Next{"", flags}};
                                         return Nexts{Next{std::string(" ") + scale[k] + " ", k >= 6 ? owed : flags}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// ---- Japanese: groups of four under 万, 億, 兆 and 京; 千 and 百 without 一.

Reader japaneseCardinal(TextFst& fst, const Table& threeDigits, const Table& fourDigits) {
    static const char* const scale[] = {"", "万", "億", "兆", "京"};
    ChainRules rules;
    rules.widths = {3, 4, 4, 4, 4};
    rules.zeroWord = Spellout("ja", "%spellout-cardinal")(0);
    rules.variants = [&](int k, int) {
        return std::vector<Variant>{{k == 4 ? &threeDigits : &fourDigits, [k](NumberClass c) {
                                         // Zero groups are silent, scale included: in 100000000
                                         // only 億 is named. Group 0 has an empty scale word and
                                         // needs no case of its own.
                                         return Nexts{Next{c == zeroValue ? "" : scale[k]}};
                                     }}};
    };
    return chainReader(fst, rules);
}

// ---- Mandarin, digit by digit: 零 stands for a gap before the next digit as the scale
// before it asks; 十 drops its 一 where it opens a number.

Reader mandarinCardinal(TextFst& fst) {
    static const char* const digit[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
    static const char* const unit[] = {"", "十", "百", "千"};
    auto scaleAt = [](int p) -> std::string { return p == 4 ? "万" : p == 8 ? "亿" : p == 12 ? "兆" : p == 16 ? "京" : ""; };
    // Below these positions the next digit after a scale word takes 零.
    auto gapBelow = [](int scale) { return scale == 4 ? 3 : scale == 8 ? 4 : scale == 12 ? 7 : 12; };
    Reader reader{fst.add(), fst.add()};
    constexpr int positions = 19;
    constexpr int none = -1;
    // State before the digit at position p, with the last non-zero digit at `last`.
    std::map<std::pair<int, int>, State> states;
    // Makes states on first use. Position -1 lies behind the last digit and is the reader's exit.
    auto stateOf = [&](int p, int last) {
        if (p < 0) return reader.exit;
        auto [it, added] = states.try_emplace({p, last}, 0);
        if (added) it->second = fst.add();
        return it->second;
    };
    // `byLength[n]` is the entry for a number of n digits; index 0 holds -1, as no number has zero
    // digits.
    reader.byLength.assign(1, -1);
    for (int p = 0; p < positions; ++p) {
        State entry = fst.add();
        fst.epsilon(reader.entry, entry);
        fst.epsilon(entry, stateOf(p, none), 1);
        reader.byLength.push_back(entry);
    }
    // The chain writes nothing for a zero with no other digit before it, so a lone 0 needs this
    // path of its own to 零.
    fst.transduce(reader.byLength[1], reader.exit, "0", "零");
    for (int p = positions - 1; p >= 0; --p)
        for (int last = none; last < positions; ++last) {
            // Digits are read from the highest position down, so the last non-zero digit must lie
            // above `p`.
            if (last != none && last <= p) continue;
            State from = stateOf(p, last);
            for (int d = 0; d <= 9; ++d) {
                std::string out;
                int newLast = last;
                if (d != 0) {
                    bool zero = false, keepOne = true;
                    if (last == none) {
                        // Nothing spoken before: 15 is 十五 and 100000 is 十万, without 一.
                        keepOne = false;
                    } else {
                        int boundary = 0;
                        // Finds the highest scale word between the last non-zero digit and this
                        // one: from position 9 to position 2 both 亿 and 万 lie between, and 亿
                        // decides.
                        for (int s : {16, 12, 8, 4})
                            if (last >= s && s > p) {
                                boundary = s;
                                break;
                            }
                        if (boundary != 0) {
                            zero = p < gapBelow(boundary);
                            // 10010 has its second 1 at position 1, with 万 crossed: the gap takes
                            // 零 and the 一 stays, giving 一万零一十.
                            keepOne = zero && p == 1;
                        } else if (last % 4 == 3) {
                            // Within a group of four, after 千 any skipped position asks for 零:
                            // 1010 is 一千零一十, 1100 is 一千一百.
                            zero = p <= last - 2;
                        } else if (last % 4 == 2) {
                            // After 百 only the units can leave a gap: 101 is 一百零一, 110 is 一百一十.
                            zero = p == last - 2;
                        }
                    }
                    if (zero) out += "零";
                    out += p % 4 == 1 && d == 1 && !keepOne ? std::string("十") : std::string(digit[d]) + unit[p % 4];
                    newLast = p;
                }
                bool groupEnds = p % 4 == 0 && p > 0;
                // The scale word is due only if this group of four had a non-zero digit, that is,
                // one below p + 4. In 100000001 the group of 万 is all zeros and is not named:
                // 一亿零一.
                if (groupEnds && newLast != none && newLast < p + 4) out += scaleAt(p);
                fst.transduce(from, stateOf(p - 1, newLast), std::string(1, static_cast<char>('0' + d)), out);
            }
        }
    return reader;
}

// Years by ICU's year rules, century by century: the words of a round century, or the
// words all its other years begin with and the rest, which centuries mostly share.
Reader icuYear(TextFst& fst, const std::string& language) {
    Spellout words(language, "%spellout-numbering-year");
    Reader reader{fst.add(), fst.add()};
    // Keyed by the 99 endings of a century, so centuries with equal endings share one set of arcs
    // instead of adding 99 each.
    std::map<std::vector<std::string>, State> rests;
    std::array<State, 10> firstDigit{};
    for (int d = 1; d <= 9; ++d) {
        firstDigit[static_cast<std::size_t>(d)] = fst.add();
        fst.arc(reader.entry, firstDigit[static_cast<std::size_t>(d)], '0' + d, 0);
    }
    for (int c = 10; c <= 99; ++c) {
        State century = fst.add();
        fst.arc(firstDigit[static_cast<std::size_t>(c / 10)], century, '0' + c % 10, 0);
        fst.transduce(century, reader.exit, "00", words(c * 100));
        std::vector<std::string> years;
        for (int r = 1; r <= 99; ++r) years.push_back(words(c * 100 + r));
        // Shrinks to the longest beginning common to years 01 to 99. The comparison is by bytes
        // and may cut inside a character; prefix and ending are written one after the other, so
        // the output is whole again.
        std::string prefix = years.front();
        for (const std::string& year : years) {
            std::size_t n = 0;
            while (n < prefix.size() && n < year.size() && prefix[n] == year[n]) ++n;
            prefix.resize(n);
        }
        for (std::string& year : years) year.erase(0, prefix.size());
        auto [rest, added] = rests.try_emplace(years, 0);
        if (added) {
            rest->second = fst.add();
            for (int r = 1; r <= 99; ++r)
                fst.transduce(rest->second, reader.exit, std::string(1, static_cast<char>('0' + r / 10)) + static_cast<char>('0' + r % 10),
                              years[static_cast<std::size_t>(r - 1)]);
        }
        fst.write(century, rest->second, prefix);
    }
    return reader;
}

}  // namespace

// The index is the digit. Japanese and Mandarin name their cardinal rule set, the others use the
// default one.
std::vector<std::string> digitWords(const std::string& language) {
    Spellout words(language, language == "zh" || language == "ja" ? "%spellout-cardinal" : nullptr);
    std::vector<std::string> digits;
    for (int d = 0; d <= 9; ++d) digits.push_back(words(d));
    return digits;
}

// In each table the index is the number itself: minute, hour, day or month. The parameter hides
// the function `language`, hence the qualified call.
CalendarWords calendarWords(const std::string& language) {
    CalendarWords words;
    const Language& lang = grammars::language(language);
    auto table = [&](const char* ruleSet, int count, bool unhyphenate = false) {
        Table t = Spellout(language, ruleSet).table(count, true);
        return unhyphenate ? unhyphenated(std::move(t)) : t;
    };
    bool cjk = language == "ja" || language == "zh";
    const char* cardinal = cjk ? "%spellout-cardinal" : nullptr;
    words.minutes = table(language == "fr" ? "%spellout-cardinal-feminine" : cardinal, 60, language == "en");
    // The gender is that of the hour word: "ein Uhr", "una", "une heure".
    words.hours = language == "de"   ? table("%spellout-cardinal-masculine", 24)
                  : language == "es" || language == "fr" ? table("%spellout-cardinal-feminine", 24)
                                     : table(cardinal, 24, language == "en");
    words.days = language == "en"   ? table("%spellout-ordinal", 32, true)
                 : language == "de" ? table("%spellout-ordinal-r", 32)
                 : language == "fr" ? with(table("%spellout-cardinal-masculine", 32), 1, "premier")
                 : language == "es" ? with(table(nullptr, 32), 1, "primero")
                                    : table(cardinal, 32);
    // There is no day 0, so it must not be readable; the same holds for month 0 below.
    words.days[0].reset();
    if (cjk) words.hours[0] = "零";
    // Two o'clock is counted with 两 and not with 二; minutes keep the cardinal.
    if (language == "zh") words.hours[2] = "两";
    words.months = table(cardinal, 13);
    // Month names replace the cardinals where the language lists them, shifted by one so that
    // January is at 1. Without a list the cardinals stay. At most twelve names fit.
    for (std::size_t m = 0; m < lang.months.size(); ++m) words.months[m + 1] = lang.months[m];
    words.months[0].reset();
    return words;
}

Reader yearReader(TextFst& fst, const std::string& language) {
    if (language == "en") return englishYear(fst, EnglishTables{});
    return icuYear(fst, language);
}

// The names present depend on the language: "ordinal" exists for English, French and Spanish,
// "year" for English alone, and the gendered integers for German, French and Spanish. Look a name
// up before relying on it.
std::map<std::string, Reader> numberReaders(TextFst& fst, const std::string& language) {
    std::map<std::string, Reader> readers;
    std::string separator = space(language);
    readers["digits"] = digitReader(fst, digitWords(language), separator, grammars::language(language).phoneGroups);
    static const std::map<std::string, std::string> decimalMark = {
        {"en", "point"}, {"de", "Komma"}, {"fr", "virgule"}, {"es", "coma"}, {"hi", "दशमलव"}, {"ja", "点"}, {"zh", "点"}};
    // Writes the word for the decimal mark and then runs into the digit reader, sharing its states
    // and its exit: the digits 14 come out as "point one four".
    Reader fraction{fst.add(), readers["digits"].exit};
    fst.write(fraction.entry, readers["digits"].entry, decimalMark.at(language) + separator);
    readers["fractional_part"] = fraction;
    if (language == "en") {
        EnglishTables tables;
        readers["integer"] = englishCardinal(fst, tables, true);
        readers["integer_part"] = englishCardinal(fst, tables, false);
        readers["ordinal"] = englishOrdinal(fst, tables);
        readers["year"] = englishYear(fst, tables);
        // Leaves early because English is the one language whose "integer_part" is a reader of its
        // own, without "and"; the line at the end would overwrite it.
        return readers;
    }
    if (language == "de") {
        Table numbering = Spellout("de").table(1000);
        Table masculine = Spellout("de", "%spellout-cardinal-masculine").table(1000);
        Table feminine = Spellout("de", "%spellout-cardinal-feminine").table(1000);
        readers["integer"] = germanCardinal(fst, numbering, masculine, feminine);
        readers["integer_masculine"] = germanCardinal(fst, masculine, masculine, feminine);
        readers["integer_feminine"] = germanCardinal(fst, feminine, masculine, feminine);
    } else if (language == "fr") {
        FrenchTables tables;
        readers["integer"] = frenchCardinal(fst, tables, tables.masculine);
        // The same states under a second name; nothing is added to the transducer.
        readers["integer_masculine"] = readers["integer"];
        readers["integer_feminine"] = frenchCardinal(fst, tables, tables.feminine);
        readers["ordinal"] = frenchOrdinal(fst, tables, tables.ordinal);
        readers["ordinal_feminine"] = frenchOrdinal(fst, tables, tables.ordinalFeminine);
    } else if (language == "es") {
        Table numbering = Spellout("es").table(1000);
        Table masculine = Spellout("es", "%spellout-cardinal-masculine").table(1000);
        Table feminine = Spellout("es", "%spellout-cardinal-feminine").table(1000);
        // One thousand is "mil", so the count 1 has no words here.
        Table thousands = with(masculine, 1, "");
        Table ordinal = Spellout("es", "%spellout-ordinal-masculine").table(1000);
        Table ordinalFeminine = Spellout("es", "%spellout-ordinal-feminine").table(1000);
        readers["integer"] = spanishNumber(fst, numbering, masculine, thousands, false, false);
        readers["integer_masculine"] = spanishNumber(fst, masculine, masculine, thousands, false, false);
        readers["integer_feminine"] = spanishNumber(fst, feminine, masculine, thousands, false, false);
        readers["ordinal"] = spanishNumber(fst, ordinal, masculine, thousands, true, false);
        readers["ordinal_feminine"] = spanishNumber(fst, ordinalFeminine, masculine, thousands, true, true);
    } else if (language == "hi") {
        Table tens = Spellout("hi").table(100);
        Table ones(tens.begin(), tens.begin() + 10);
        Table hundreds = [&] {
            Table table(1000);
            for (std::size_t v = 0; v < 1000; ++v) {
                std::string words;
                if (v >= 100) words = *tens[v / 100] + " सौ";
                if (v >= 100 && v % 100 != 0) words += " ";
                // Relies on `tens[0]` being empty: 100 ends with "सौ", and 105 gets a space and
                // the word for five after it.
                words += *tens[v % 100];
                table[v] = words;
            }
            return table;
        }();
        readers["integer"] = hindiCardinal(fst, ones, tens, hundreds);
    } else if (language == "ja") {
        Table three = Spellout("ja", "%spellout-cardinal").table(1000);
        Table four = [&] {
            Table table(10000);
            for (std::size_t v = 0; v < 10000; ++v) {
                std::size_t t = v / 1000;
                // 1500 is 千五百 without 一, 2500 is 二千五百.
                std::string words = t == 0 ? "" : t == 1 ? "千" : *three[t] + "千";
                table[v] = words + *three[v % 1000];
            }
            return table;
        }();
        readers["integer"] = japaneseCardinal(fst, three, four);
    } else if (language == "zh") {
        readers["integer"] = mandarinCardinal(fst);
    } else {
        throw std::runtime_error("no number readers for " + language);
    }
    // Outside English the whole part of a decimal is read like any other integer, so both names
    // share one reader.
    readers["integer_part"] = readers["integer"];
    return readers;
}

}  // namespace grammars
