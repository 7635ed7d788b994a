/*
 * Checks that listed spellings are replaced by their term, in timed segments and in plain text,
 * and that such rules can be built from a vocabulary. In segments, a match of several words
 * becomes one segment that spans their times, and a term is reported once however often it was
 * used.
 */
#include "transcription/vocabulary-aliases.hpp"

#include <gtest/gtest.h>

namespace transcription {
namespace {

using Replacement = VocabularyRescoring::Replacement;
using Segments = std::vector<Segment>;

TEST(VocabularyAliases, WholeWordRulesLongestFirst) {
    // "kwor" is listed before "kwor bel", so the longer rule must be tried first whatever the
    // order; otherwise "Kwor bel," would become "Quorbel bel,".
    const std::vector<Replacement> rules{{"kwor", "Quorbel"}, {"kwor bel", "Quorbel"}, {"--", "dash"}};
    struct Case {
        const char* name;
        Segments segments;
        Segments expected;
        std::vector<std::string> applied;
    };
    const Case cases[] = {
        {"two words become one", {{"the", 0, 1}, {"Kwor", 1, 2}, {"bel,", 2, 3}, {"said", 3, 4}},
         {{"the", 0, 1}, {"Quorbel,", 1, 3}, {"said", 3, 4}}, {"Quorbel"}},
        {"punctuation kept around", {{"(KWOR", 0, 1}, {"BEL)", 1, 2}}, {{"(Quorbel)", 0, 2}}, {"Quorbel"}},
        {"one word", {{"kwor.", 0, 1}, {"kwors", 1, 2}}, {{"Quorbel.", 0, 1}, {"kwors", 1, 2}}, {"Quorbel"}},
        {"twice, applied once", {{"kwor", 0, 1}, {"bel", 1, 2}, {"kwor", 2, 3}, {"bel", 3, 4}},
         {{"Quorbel", 0, 2}, {"Quorbel", 2, 4}}, {"Quorbel"}},
        {"punctuation-only spelling ignored", {{"--", 0, 1}}, {{"--", 0, 1}}, {}},
        {"two words in one segment", {{"kwor bel", 0, 1}}, {{"kwor bel", 0, 1}}, {}},
        {"nothing", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = VocabularyAliases::apply(rules, c.segments);
        EXPECT_EQ(result.segments, c.expected);
        EXPECT_EQ(result.applied, c.applied);
    }
    EXPECT_EQ(VocabularyAliases::apply({}, Segments{{"kwor", 0, 1}}).segments, (Segments{{"kwor", 0, 1}}));
    // A change rebuilds the text with single spaces, so the line break goes too; text without a
    // match comes back exactly as it was, double space included.
    EXPECT_EQ(VocabularyAliases::apply(rules, std::string_view("Ask  kwor\nbel now")), "Ask Quorbel now");
    EXPECT_EQ(VocabularyAliases::apply(rules, std::string_view("no  match\nhere")), "no  match\nhere");
    EXPECT_EQ(VocabularyRescoring::trailingPunctuation("word?!\u201D"), "?!\u201D");
    EXPECT_EQ(VocabularyRescoring::trailingPunctuation("..."), "...");
}

TEST(VocabularyAliases, RulesComeFromTheSpellingsOfTheStoreVocabulary) {
    const auto terms = tarnwick::Vocabulary::parse("- Quorbel: kwor bel, kwor\n- NVIDIA\n- Fr\u00fchmark: fruh mark\n", 1);
    // One rule for each spelling, in the order written; NVIDIA has no spellings and gives no rule.
    EXPECT_EQ(VocabularyRescoring::aliasReplacements(terms),
              (std::vector<Replacement>{{"kwor bel", "Quorbel"}, {"kwor", "Quorbel"}, {"fruh mark", "Fr\u00fchmark"}}));
    EXPECT_EQ(VocabularyAliases::apply(VocabularyRescoring::aliasReplacements(terms), std::string_view("Ask  kwor\nbel now")),
              "Ask Quorbel now");
}

}  // namespace
}  // namespace transcription
