#include "sonavel/tts/shared/english-text-normalizer.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using EnglishTextNormalizer::normalizeForFrontend;
using EnglishTextNormalizer::spellRomanEnumerators;

struct Case {
    const char* written;
    const char* spoken;
};

// A grammar that accepts nothing, so the pattern rules run.
const EnglishTextNormalizer::Grammar unchanged = [](std::string_view text) { return std::string(text); };
const EnglishTextNormalizer::Grammar absent = [](std::string_view) { return std::nullopt; };

TEST(EnglishTextNormalizer, SpellsRomanListMarkersBySelfEvidenceAndCount) {
    const Case cases[] = {
        {"", ""},
        {"no numerals here", "no numerals here"},
        // One candidate: only self-evident numerals.
        {"(iv) apples", "(four) apples"},
        {"(v) apples", "(v) apples"},
        {"(IV) apples", "(IV) apples"},
        {"(xxx) apples", "(xxx) apples"},
        {"(xi) apples", "(eleven) apples"},
        // Two or more: every valid numeral.
        {"(v) a; (vi) b", "(five) a; (six) b"},
        {"(IV) x and (ii) y", "(four) x and (two) y"},
        {"(xxxix) a (x) b", "(thirty nine) a (ten) b"},
        // Never candidates: no Roman form, letters or digits around, mixed case, a value of 40.
        {"(viiii) a (ii) b", "(viiii) a (two) b"},
        {"(vx) a (ii) b", "(vx) a (two) b"},
        {"word(iv) x", "word(iv) x"},
        {"(iv)2 x", "(iv)2 x"},
        {"(Iv) x", "(Iv) x"},
        {"(xxxx) a (ii) b", "(xxxx) a (two) b"},
        // Enumerators: at a line start (after blanks), or after ";:,." and a space.
        {"ii) first\n  iii) second", "two) first\n  three) second"},
        {"a; iv. next", "a; four. next"},
        {"see, v. next", "see, v. next"},
        {"see, V. next; X) last", "see, five. next; ten) last"},
        {"iv.x", "iv.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(spellRomanEnumerators(c.written), c.spoken);
    }
}

TEST(EnglishTextNormalizer, SpellsNumeralsOnlyWhereTheGrammarChangesNothing) {
    const Case cases[] = {
        {"21st and 22nd and 23rd and 11th and 112th", "twenty first and twenty second and twenty third and eleventh and one hundred twelfth"},
        {"21th 11st 3th 12nd", "21th 11st 3th 12nd"},
        {"1,000 and 3.14.15 and 10:30:15", "1,000 and 3.14.15 and 10:30:15"},
        {"'80s and 1980s and 2000s", "eighties and nineteen eighties and two thousands"},
        {"the 1990s", "the nineteen nineties"},
        {"1985s 00s", "1985s 00s"},
        {"007 and 0", "zero zero seven and zero"},
        {"1999 2099 1000", "nineteen ninety nine twenty ninety nine ten hundred"},
        {"2150 999", "two thousand one hundred fifty nine hundred ninety nine"},
        {"13:00 pm", "13:00 pm"},
        {"9:45am", "nine forty five a m"},
        {"9:45 A.M. or 10:05 p.m", "nine forty five a m or ten oh five p m"},
        {"3.14 and 0.5", "three point one four and zero point five"},
        {"x21 21x", "x21 21x"},
        {"99999999999999999999th", "99999999999999999999th"},
        {"99999999999999999999", "99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(normalizeForFrontend(c.written, unchanged), c.spoken);
        EXPECT_EQ(normalizeForFrontend(c.written, absent), c.spoken);
        EXPECT_EQ(normalizeForFrontend(c.written, {}), c.spoken);
    }
}

TEST(EnglishTextNormalizer, TakesAChangedGrammarResultAsTheAnswer) {
    std::string seen;
    const EnglishTextNormalizer::Grammar grammar = [&](std::string_view text) -> std::optional<std::string> {
        seen = std::string(text);
        return "chapter four has 21 pages";
    };
    // The numeral rules never run on what the grammar gave, digits and all; the grammar sees
    // the text with its Roman markers spelled.
    EXPECT_EQ(normalizeForFrontend("(iv) has 21 pages", grammar), "chapter four has 21 pages");
    EXPECT_EQ(seen, "(four) has 21 pages");
}

}  // namespace
}  // namespace sonavel
