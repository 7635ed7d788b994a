/*
 * Checks the edits made to a vocabulary kept as plain text with list items. The adding and
 * removing calls take the whole text and return the new one, so a result can be fed into the next
 * edit. Input that is refused, or an edit with nothing to change, gives the old text back. Fixed
 * examples pin where items go and how they are rewritten, a seeded random test checks that
 * unrelated lines survive, and the last test covers the sorted rows built from the same text.
 */
#include "tarnwick/vocabulary/vocabulary-edit.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace tarnwick {
namespace {

using Rows = std::vector<VocabularyRow>;
const std::string templateText(Vocabulary::templateText);

// Splits at line feeds alone, so a carriage return stays in its line and a changed line ending
// shows up as a difference. The piece after the last feed is kept even when empty: "a\n" gives "a"
// and "".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t feed; (feed = text.find('\n', start)) != std::string::npos; start = feed + 1)
        lines.push_back(text.substr(start, feed - start));
    lines.push_back(text.substr(start));
    return lines;
}

TEST(VocabularyEditTest, ProblemsAreTestedInOrder) {
    struct Case {
        std::optional<std::string> heard;
        std::string written;
        std::optional<std::string> message;
    };
    // A null heard means a plain word is being added; a set one means a replacement, which then
    // needs both texts. A comma is fine in a word but not in a spelling, because commas separate
    // the spellings after the colon.
    const Case cases[] = {
        {std::nullopt, " \t\n", "Enter a word."},
        {std::nullopt, "a -> b", "Use \u2318\u21a9 to add a replacement."},
        {std::nullopt, "a \u2192 b", "Use \u2318\u21a9 to add a replacement."},
        {std::nullopt, "Re: x", "A word can't contain \u201c:\u201d."},
        {std::nullopt, "Smith, Jones", std::nullopt},
        {std::string(" "), "Quorbel", "Enter the spelling you heard."},
        {std::string("kwor->bel"), "Quorbel", "Use \u2318\u21a9 to add a replacement."},
        {std::string("kwor, bel"), "Quorbel", "A spelling can't contain \u201c,\u201d or \u201c:\u201d."},
        {std::string("kwor bel"), "", "Enter a word."},
        {std::string("kwor bel"), "Quorbel", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(VocabularyEdit::problem(c.heard, c.written), c.message);
    }
}

TEST(VocabularyEditTest, NewWordsGoUnderTheHeading) {
    const std::string once = VocabularyEdit::addingWord("Quorbel", templateText);
    EXPECT_EQ(once, templateText + "\n- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::addingWord("  Kwindle  ", once), templateText + "\n- Quorbel\n- Kwindle\n");
    // The word is already there apart from case, so no second item is made. The next call is
    // refused for its colon, which would split the line into a term and a spelling.
    EXPECT_EQ(VocabularyEdit::addingWord("quorbel", once), once);
    EXPECT_EQ(VocabularyEdit::addingWord("Re: x", once), once);
    // Without the heading the item goes at the end of the text. A last line with no line feed gets
    // one first, or the new item would run on into "- Old".
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "notes\n- Old"), "notes\n- Old\n- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "notes\n"), "notes\n- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", ""), "- Quorbel\n");
    // The heading matches whatever its case, and its section ends at the next heading, so the item
    // lands before "## Notes" and not at the end of the text.
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "## Your Terms\n\n## Notes\n"), "## Your Terms\n\n- Quorbel\n## Notes\n");
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "## your terms\n## Notes"), "## your terms\n- Quorbel\n## Notes");
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "### Your terms\n"), "### Your terms\n- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "## Your terms"), "## Your terms\n\n- Quorbel\n");
    // A fenced item neither counts as the word nor places new ones.
    EXPECT_EQ(VocabularyEdit::addingWord("Quorbel", "## Your terms\n```\n- Quorbel\n```\n"),
              "## Your terms\n- Quorbel\n```\n- Quorbel\n```\n");
}

TEST(VocabularyEditTest, ReplacementsMoveBetweenTerms) {
    const std::string base = "## Your terms\n- Quorbel\n";
    const std::string added = VocabularyEdit::addingReplacement("kwor bel", "Quorbel", base);
    EXPECT_EQ(added, "## Your terms\n- Quorbel: kwor bel\n");
    // Spellings are compared without regard to case or to the number of blanks between words, so
    // "Kwor  Bel" is already present.
    EXPECT_EQ(VocabularyEdit::addingReplacement("Kwor  Bel", "quorbel", added), added);
    // A spelling belongs to one term at a time. Giving "kwor bel" to Quorvel takes it from
    // Quorbel, which keeps "kor bel"; when the last spelling leaves, as in the next case, the
    // colon goes too but the item stays.
    EXPECT_EQ(VocabularyEdit::addingReplacement("kwor bel", "Quorvel", "## Your terms\n- Quorbel: kwor bel, kor bel\n"),
              "## Your terms\n- Quorbel: kor bel\n- Quorvel: kwor bel\n");
    EXPECT_EQ(VocabularyEdit::addingReplacement("kwor bel", "Quorvel", "## Your terms\n- Quorbel: kwor bel\n"),
              "## Your terms\n- Quorbel\n- Quorvel: kwor bel\n");
    // A spelling that differs from its word by case alone is not stored, yet the missing word is
    // still added.
    EXPECT_EQ(VocabularyEdit::addingReplacement("QUORBEL", "Quorbel", "x\n"), "x\n- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::addingReplacement("a,b", "Quorbel", base), base);
    // Case is ignored by full case folding: STRASSE is the item of Straße.
    EXPECT_EQ(VocabularyEdit::addingReplacement("strase", "Stra\u00dfe", "## Your terms\n- STRASSE\n"),
              "## Your terms\n- STRASSE: strase\n");
}

TEST(VocabularyEditTest, RemovalsTouchOnlyTheirItems) {
    // Two items name the term, with different markers, and both must go. The prose line and the
    // fenced line contain the same characters but are not items, so they stay.
    const std::string text = "- Quorbel: a\n* quorbel\nprose - Quorbel\n```\n- Quorbel\n```\n- Other\n";
    EXPECT_EQ(VocabularyEdit::removingTerm("QUORBEL", text), "prose - Quorbel\n```\n- Quorbel\n```\n- Other\n");
    EXPECT_EQ(VocabularyEdit::removingTerm("Nobody", text), text);
    // The item that loses a spelling is rewritten with plain spacing, while its indent, marker and
    // CRLF ending are kept. The last case finds no "z" and so leaves even the double blank alone.
    EXPECT_EQ(VocabularyEdit::removingAlias("a", "Quorbel", "\t- x\r\n  * Quorbel:  a , b\r\n"), "\t- x\r\n  * Quorbel: b\r\n");
    EXPECT_EQ(VocabularyEdit::removingAlias("b", "quorbel", "- Quorbel: b, B\n"), "- Quorbel\n");
    EXPECT_EQ(VocabularyEdit::removingAlias("z", "Quorbel", "- Quorbel:  b\n"), "- Quorbel:  b\n");
}

TEST(VocabularyEditTest, LinesAnEditDoesNotNameStayByteIdentical) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(41);
    const std::vector<std::string> filler = {"# Title", "Some prose: with a colon, and commas.", "```", "- fenced: x",
                                             "~~~", "  - Nested: n1, n2", "* Star", "+ plus", "| table | - x |",
                                             "", "## Your terms", "- Quorbel: kwor", "\t- Other:  o1 ,o2", "- x"};
    for (int trial = 0; trial < 200; ++trial) {
        std::string text;
        const bool crlf = trial % 3 == 0;
        // Gives 3 to 14 lines. Fence markers are drawn like other lines, so a fence may stay open
        // to the end and turn later items into plain content.
        for (int i = 0, n = 3 + static_cast<int>(random() % 12); i < n; ++i)
            text += filler[random() % filler.size()] + (crlf ? "\r\n" : "\n");
        // Removes one byte, so a CRLF text is left ending in a bare carriage return.
        if (trial % 5 == 0 && !text.empty()) text.pop_back();  // no final line feed
        const auto before = linesOf(text);
        struct Edit {
            std::string result;
            std::vector<std::string> named;  // the term texts the edit concerns
        };
        // The names are in lower case because they are compared with lowercased term texts. Adding
        // "kwor" to Other also names quorbel, since the spelling may have to leave that item.
        const Edit edits[] = {
            {VocabularyEdit::removingTerm("quorbel", text), {"quorbel"}},
            {VocabularyEdit::removingAlias("o2", "OTHER", text), {"other"}},
            {VocabularyEdit::addingReplacement("kwor", "Other", text), {"other", "quorbel"}},
            {VocabularyEdit::addingWord("Fresh", text), {"fresh"}},
        };
        for (const Edit& edit : edits) {
            // Every line of the old text that is not an item of a named term is found, byte for
            // byte and in order, among the new lines.
            const auto after = linesOf(edit.result);
            // The position only moves forward, which checks order and makes repeated lines each
            // find their own match. With old lines A, B and new lines A, N, B, the added N is
            // passed over.
            std::size_t at = 0;
            for (const std::string& line : before) {
                // The line is parsed on its own, without the fences around it, so a fenced item of
                // a named term is exempt as well.
                auto terms = Vocabulary::parse(line, 1);
                bool named = !terms.empty() && std::find(edit.named.begin(), edit.named.end(),
                                                         platform::lowercased(terms.front().text)) != edit.named.end();
                if (named) continue;
                while (at < after.size() && after[at] != line) ++at;
                ASSERT_LT(at, after.size()) << "lost: " << line << "\nin:\n" << text;
                ++at;
            }
        }
    }
}

TEST(VocabularyRowTest, RowsAreWordsAndSpellingsInCaseInsensitiveOrder) {
    // The first item of a term wins, so the later "a: x" adds no row for x.
    EXPECT_EQ(VocabularyRow::rows("- b: Zed\n- a\n- a: x\n"),
              (Rows{VocabularyRow::word("a"), VocabularyRow::word("b"), VocabularyRow::alias("Zed", "b")}));
    // A spelling is sorted by its own text, not by its word: apple, banana, kwor, Quorbel. KWOR
    // repeats kwor and is dropped.
    EXPECT_EQ(VocabularyRow::rows("- Quorbel: kwor, KWOR, apple\n- banana\n"),
              (Rows{VocabularyRow::alias("apple", "Quorbel"), VocabularyRow::word("banana"),
                    VocabularyRow::alias("kwor", "Quorbel"), VocabularyRow::word("Quorbel")}));
    // Both spellings fold to "strasse", so the first one stands for both.
    EXPECT_EQ(VocabularyRow::rows("- Road: Stra\u00dfe, STRASSE\n"),
              (Rows{VocabularyRow::word("Road"), VocabularyRow::alias("Stra\u00dfe", "Road")}));
    EXPECT_TRUE(VocabularyRow::rows(templateText).empty());
}

}  // namespace
}  // namespace tarnwick
