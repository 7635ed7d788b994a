/*
 * Pins how vocabulary text becomes terms and how the file holding it is read. Parsing works on
 * text in memory and takes a minimum term length as its second argument. Reading reports text, a
 * missing file or an unreadable one, while loading parses the vocabulary.md of a folder and gives
 * an empty list for both failures. The file tests build on what earlier steps wrote to their
 * folder, so the order of those steps matters.
 */
#include "tarnwick/vocabulary/vocabulary.hpp"

#include <random>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Terms = std::vector<VocabularyTerm>;
using Kind = Vocabulary::ReadResult::Kind;

TEST(VocabularyTest, ListItemsGiveTermsAndSpellings) {
    struct Case {
        std::string line;
        Terms expected;
    };
    // An item needs "-" or "*" followed by a blank, and a term that is not empty. The first colon
    // ends the term, so a comma before it belongs to the term and a later colon to a spelling:
    // "kor-bel: x" stays whole. Empty spellings between commas are dropped.
    const Case cases[] = {
        {"- Quorbel:", {{"Quorbel", {}}}},
        {"- : quorbel", {}},
        {"-Quorbel", {}},
        {"+ Quorbel", {}},
        {"  * Quorbel", {{"Quorbel", {}}}},
        {"- Quorbel: kwor bel, , kor-bel: x", {{"Quorbel", {"kwor bel", "kor-bel: x"}}}},
        {"- Fr\u00fchmark-Zell: Fruhmark-Zell, Frumark Zell, , Frumark Sell",
         {{"Fr\u00fchmark-Zell", {"Fruhmark-Zell", "Frumark Zell", "Frumark Sell"}}}},
        {"- Smith, Jones and Co", {{"Smith, Jones and Co", {}}}},
        {"\t-\u00a0 Quorbel\u2003", {}},  // a no-break space is no blank after the marker
        {"\t- \u00a0Quorbel\u2003", {{"Quorbel", {}}}},
        {"1. Quorbel", {}},
        {"-", {}},
        {"- ", {}},
        {"## Quorbel", {}},
        {"| - Quorbel |", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Vocabulary::parse(c.line, 1), c.expected);
    }
}

TEST(VocabularyTest, FencesDuplicatesAndLengthsDropItems) {
    EXPECT_TRUE(Vocabulary::parse(Vocabulary::templateText, 1).empty());
    EXPECT_TRUE(Vocabulary::parse("", 1).empty());
    EXPECT_TRUE(Vocabulary::parse("Just prose.\nMore prose: with a colon.\n", 1).empty());
    // The first item wins even though it has no spellings; those of the later duplicates are not
    // merged into it.
    EXPECT_EQ(Vocabulary::parse("- Quorbel\n- QUORBEL: kwor bel\n- quorbel: x\n", 1), (Terms{{"Quorbel", {}}}));
    // Either marker closes a fence, whichever one opened it. A fence that is never closed, as in
    // the next case, hides the rest of the text.
    EXPECT_EQ(Vocabulary::parse("```\n- Hidden\n~~~\n- Shown\n", 1), (Terms{{"Shown", {}}}));
    EXPECT_TRUE(Vocabulary::parse("- Before\n~~~ lang\n- Hidden\n- Also hidden\n", 1) == (Terms{{"Before", {}}}));
    EXPECT_TRUE(Vocabulary::parse("- AI: a i\n", 3).empty());
    EXPECT_EQ(Vocabulary::parse("- AI: a i\n", 1), (Terms{{"AI", {"a i"}}}));
    // Characters, not bytes: three accented letters are three.
    EXPECT_EQ(Vocabulary::parse("- \u00e9\u00e8\u00ea\n", 3).size(), 1u);
    // A letter and its combining accent count as one character, so these four code points are two
    // characters and fall below the minimum of 3.
    EXPECT_TRUE(Vocabulary::parse("- e\u0301e\u0301\n", 3).empty());
}

TEST(VocabularyTest, EveryLineBreakSplitsTheSameWay) {
    std::mt19937 random(31);
    const std::vector<std::string> lines = {"# Heading", "- Alpha: alfa, elpha", "prose", "```", "- Fenced", "```",
                                            "* Beta", "  - Gamma:", "- alpha: again", "- Delta: d, e"};
    // The double line feed adds an empty line, which must not change the terms either.
    const std::vector<std::string> breaks = {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029", "\n\n"};
    std::string plain;
    for (const auto& line : lines) plain += line + "\n";
    const Terms expected = Vocabulary::parse(plain, 1);
    // Alpha, Beta, Gamma and Delta remain once the fenced item and the second alpha are dropped.
    // Without this check, a parser that found nothing would pass the loop below.
    ASSERT_EQ(expected.size(), 4u);
    for (int trial = 0; trial < 50; ++trial) {
        std::string text;
        for (const auto& line : lines) text += line + breaks[random() % breaks.size()];
        EXPECT_EQ(Vocabulary::parse(text, 1), expected);
    }
}

// GoogleTest builds a new fixture object for each test, so no test sees files left by another.
class VocabularyFileTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder_;
};

TEST_F(VocabularyFileTest, ReadsForEditingWithoutMistakingFailuresForAMissingFile) {
    const fs::path file = folder_ / "vocabulary.md";
    EXPECT_EQ(Vocabulary::read(file), (Vocabulary::ReadResult{Kind::missing, {}}));
    testsupport::writeFile(file, "- Quorbel\n");
    EXPECT_EQ(Vocabulary::read(file), (Vocabulary::ReadResult{Kind::text, "- Quorbel\n"}));

    fs::create_symlink(file, folder_ / "linked.md");
    EXPECT_EQ(Vocabulary::read(folder_ / "linked.md").kind, Kind::text);
    // A link resolves to the real file, so that a write goes there and does not replace the link.
    // The expected path is canonical because the temporary folder may itself lie behind a link; a
    // plain file comes back as given.
    EXPECT_EQ(Vocabulary::writeTarget(folder_ / "linked.md"), fs::canonical(file));
    EXPECT_EQ(Vocabulary::writeTarget(file), file);

    // The link exists though its target does not, so it counts as unreadable and not as missing.
    fs::create_symlink(folder_ / "gone.md", folder_ / "dangling.md");
    EXPECT_EQ(Vocabulary::read(folder_ / "dangling.md").kind, Kind::unreadable);
    EXPECT_EQ(Vocabulary::writeTarget(folder_ / "dangling.md"), folder_ / "dangling.md");
    fs::create_directory(folder_ / "folder.md");
    EXPECT_EQ(Vocabulary::read(folder_ / "folder.md").kind, Kind::unreadable);
    // The byte E9 followed by a line feed is not valid UTF-8.
    testsupport::writeFile(folder_ / "latin1.md", "- Caf\xe9\n");
    EXPECT_EQ(Vocabulary::read(folder_ / "latin1.md").kind, Kind::unreadable);
    ASSERT_EQ(::mkfifo((folder_ / "pipe.md").c_str(), 0600), 0);
    EXPECT_EQ(Vocabulary::read(folder_ / "pipe.md").kind, Kind::unreadable);  // never waits for a writer
    EXPECT_EQ(Vocabulary::read(folder_ / "missing-folder" / "vocabulary.md").kind, Kind::missing);
}

TEST_F(VocabularyFileTest, LoadingGivesTheStoreTermsOrNone) {
    EXPECT_TRUE(Vocabulary::load(folder_.path(), 1).empty());
    testsupport::writeFile(folder_ / "vocabulary.md", std::string(Vocabulary::templateText) + "- Quorbel: kwor bel\n- AI\n");
    EXPECT_EQ(Vocabulary::load(folder_.path(), 1), (Terms{{"Quorbel", {"kwor bel"}}, {"AI", {}}}));
    // AI has two characters and is left out by the larger minimum, though it was loaded with a
    // minimum of 1.
    EXPECT_EQ(Vocabulary::load(folder_.path(), Vocabulary::soundMatchMinimumLength), (Terms{{"Quorbel", {"kwor bel"}}}));
    testsupport::writeFile(folder_ / "vocabulary.md", "- Caf\xe9\n");
    EXPECT_TRUE(Vocabulary::load(folder_.path(), 1).empty());
}

}  // namespace
}  // namespace tarnwick
