/*
 * Tables of spoken English and the written form expected from four parsers: electronic addresses,
 * fixed phrases, letters with numbers, and punctuation names. Each table is run by expectWritten,
 * and nullopt marks a text the parser must decline. The near misses matter as much as the hits,
 * since they fix where each parser stops.
 */
#include "textnorm/itn/en/electronic.hpp"
#include "textnorm/itn/en/punctuation.hpp"
#include "textnorm/itn/en/whitelist.hpp"
#include "textnorm/itn/en/word.hpp"

#include "reader-cases.hpp"

namespace textnorm::itn::en {
namespace {

using textnorm::testing::expectWritten;

TEST(SpokenElectronic, AddressesAndDomains) {
    // Spelled letters are joined, and a spelled "o" becomes the digit 0, as in "j0e". An address
    // needs a dot after its "at", so "john at alpha" is declined.
    expectWritten(electronic::parse, {
        {"john dot smith at alpha dot beta", "john.smith@alpha.beta"},
        {"j a n e one two at alpha dot beta", "jane12@alpha.beta"},
        {"j o e at alpha dot beta", "j0e@alpha.beta"},
        {"John underscore Doe at Alpha dot Beta", "John_Doe@Alpha.Beta"},
        {"john at alpha", std::nullopt},
        {"h t t p s colon slash slash alpha dot beta", "https://alpha.beta"},
        {"http colon slash slash alpha dot beta slash docs", "http://alpha.beta/docs"},
        {"w w w dot alpha dot beta", "www.alpha.beta"},
        {"alpha dot beta", "alpha.beta"},
        {"g mail dot beta", "gmail.beta"},
        {"alpha dot co dot uk", "alpha.co.uk"},
        {"my site dot beta is great", "mysite.beta is great"},
        {"visit my site dot beta today", "visitmysite.betatoday"},
        {"it is on alpha dot beta", std::nullopt},
        {"alpha dash one dot beta", "alpha-1.beta"},
        {"hello world", std::nullopt},
    });
    EXPECT_EQ(electronic::parse_domain_part_with_case(""), "");
    // The dot closes up to the word before it, but the non-ASCII word keeps its spaces.
    EXPECT_EQ(electronic::parse_domain_part_with_case("alpha dot é beta"), "alpha. é beta");
}

TEST(SpokenWhitelist, PhrasesAnywhereAndWholeTexts) {
    // Some phrases are replaced even inside a word: "dismisses" contains "misses" and becomes
    // "dis" + "mrs.". Others, such as "r t x", count only as the whole text, with outer spaces
    // ignored.
    expectWritten(whitelist::parse, {
        {"doctor smith", "dr. smith"},
        {"Doctor Smith", "Dr. Smith"},
        {"for example this", "e.g. this"},
        {"FOR EXAMPLE", "E.g."},
        {"Seven eleven", "7-eleven"},
        {"r t x", "RTX"},
        {" r t x ", "RTX"},
        {"p c i e x eight", "PCIe x8"},
        {"an r t x card", std::nullopt},
        {"dismisses", "dismrs."},
        {"doctors", "dr.s"},
        {"saints", "st.s"},
        {"s and p five hundred index", "S&P 500 index"},
        {"mister and misses jones", "mr. and mrs. jones"},
        {"hello", std::nullopt},
    });
}

TEST(SpokenWordsAndPunctuation, LettersNumbersAndMarks) {
    // A mark after a number is set off by a space. "bee" is declined because it is a word and not
    // a single letter.
    expectWritten(word::parse, {
        {"b two", "b2"},
        {"A B ten", "AB10"},
        {"bee two", std::nullopt},
        {"twenty five,", "25 ,"},
        {"five?", "5 ?"},
        {",", std::nullopt},
        {"hello,", std::nullopt},
    });
    // The name must be the whole text, apart from case and outer spaces.
    expectWritten(punctuation::parse, {
        {"question mark", "?"},
        {"Ellipsis", "..."},
        {"  open bracket ", "["},
        {"back slash", "\\"},
        {"question", std::nullopt},
    });
}

}  // namespace
}  // namespace textnorm::itn::en
