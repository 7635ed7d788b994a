/*
 * Tests the path from spoken to written text: splitting into tokens, joining them again, and the
 * two modes that run the taggers. Expression mode reads the whole input as one phrase, while
 * sentence mode looks for phrases inside running text and leaves the other words alone. The random
 * test ties the steps together by checking that text no tagger knows survives the round trip.
 * Custom rules are shared by all callers, so the tests that depend on them use a fixture that
 * clears them.
 */
#include "textnorm/lib/spoken-to-written.hpp"

#include "textnorm/custom-rules/custom-rules.hpp"
#include "textnorm/lib/pretoken.hpp"

#include <gtest/gtest.h>

#include <random>

namespace textnorm {
namespace {

// Turns each token into a plain pair, so that whole lists can be compared with == and printed by
// the test library on failure.
std::vector<std::pair<std::string, std::string>> tokens(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Pretoken& token : pretokenize(text)) out.emplace_back(token.separator, token.text);
    return out;
}

TEST(Pretokenize, SplitsPunctuationOffAndInsideWords) {
    using Tokens = std::vector<std::pair<std::string, std::string>>;
    // The first member is the space in front of the token. An empty one records that the token
    // touched its neighbour, which is what allows the text to be joined again without adding
    // spaces.
    EXPECT_EQ(tokens("Hello, (world)!"), (Tokens{{"", "Hello"}, {"", ","}, {" ", "("}, {"", "world"}, {"", ")"}, {"", "!"}}));
    EXPECT_EQ(tokens("don't"), (Tokens{{"", "don"}, {"", "'"}, {"", "t"}}));
    EXPECT_EQ(tokens("..."), (Tokens{{"", "."}, {"", "."}, {"", "."}}));
    // A hyphen inside a word does not split it, so a hyphenated number stays in one piece.
    EXPECT_EQ(tokens("twenty-five"), (Tokens{{"", "twenty-five"}}));
    EXPECT_EQ(tokens("wow!twenty"), (Tokens{{"", "wow"}, {"", "!"}, {"", "twenty"}}));
    // Not every sign is split off: the en dash and "§" stand alone, but "$5%" stays whole.
    EXPECT_EQ(tokens("a\u2013b §1 $5%"), (Tokens{{"", "a"}, {"", "\u2013"}, {"", "b"}, {" ", "§"}, {"", "1"}, {" ", "$5%"}}));
    // An apostrophe at an edge is inner punctuation, split off all the same.
    EXPECT_EQ(tokens("'quoted'"), (Tokens{{"", "'"}, {"", "quoted"}, {"", "'"}}));
    EXPECT_EQ(tokens(" \t\n "), Tokens{});
}

// Joining the separators and texts gives the trimmed input with single spaces, and sentence
// mode with no tagger accepting gives exactly that joined text (words no tagger knows).
TEST(Pretokenize, JoinedTokensAreTheInputWithSingleSpaces) {
    // The words must be ones that no tagger or rule changes, or the sentence check at the end of
    // the loop would fail for a reason unrelated to spacing.
    const std::vector<std::string> pieces = {"lorem", "ipsum", "dolor", "!", "(", ")", ",", ".", "'", "?", "[", "]",
                                             "\u2013", "§", "\"", ":", ";", "`", "{", "}", "-", "/", "é", "naïve"};
    // The no-break, ideographic and line separator characters have to count as spaces too. The
    // empty string lets two pieces touch.
    const std::vector<std::string> spaces = {" ", "  ", "\t", "\n", "\u00A0", "\u3000", "\u2028", ""};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(3);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        std::string expected;
        bool pendingSpace = false;
        int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            const std::string& space = spaces[random() % spaces.size()];
            text += space;
            if (!space.empty()) pendingSpace = true;
            const std::string& piece = pieces[random() % pieces.size()];
            text += piece;
            // Any run of spaces counts as one, and space before the first piece is dropped: "
            // lorem", a tab and "!" should give "lorem !".
            if (pendingSpace && !expected.empty()) expected += ' ';
            expected += piece;
            pendingSpace = false;
        }
        // Space at the end is added to the input only, since the joined tokens must not contain
        // it.
        if (random() % 2) text += spaces[random() % spaces.size()];
        SCOPED_TRACE(text);
        std::string joined;
        for (const Pretoken& token : pretokenize(text)) {
            EXPECT_FALSE(token.text.empty());
            joined += token.separator;
            joined += token.text;
        }
        EXPECT_EQ(joined, expected);
        // Sentence mode cannot be compared with expected, because joining may add a space after a
        // closing mark. The reference is therefore built with the same joining function.
        std::string detokenized;
        for (const Pretoken& token : pretokenize(text)) {
            // Only the closing-mark rule may add a space that was not there.
            push_detokenized(detokenized, token.separator, token.text);
        }
        // This test does not use the fixture below, so it relies on other tests leaving no custom
        // rules behind.
        std::string sentence = normalize_sentence_inner(text, {});
        EXPECT_EQ(sentence, detokenized);
    }
}

TEST(PushDetokenized, SpaceAfterClosingMarkBeforeLetterOrDigit) {
    struct Case {
        const char* output;
        const char* separator;
        const char* text;
        const char* expected;
    };
    // The space is added only when a closing mark meets a letter or digit with no separator:
    // "wow!" and "20" are parted, "wow!" and "," are not. A comma does not count as such a mark,
    // and "é" does not count as such a letter.
    const Case cases[] = {
        {"wow!", "", "20", "wow! 20"}, {"(a)", "", "b", "(a) b"}, {"x\u2013", "", "y", "x\u2013 y"},
        {"wow!", "", ",", "wow!,"},    {"a,", "", "b", "a,b"},    {"", "", "a", "a"},
        {"a", " ", "b", "a b"},        {"a?", "", "é", "a?é"},
    };
    for (const Case& c : cases) {
        // The function appends to its first argument, so each case works on its own copy.
        std::string output = c.output;
        push_detokenized(output, c.separator, c.text);
        EXPECT_EQ(output, c.expected) << c.output << " + " << c.text;
    }
}

// Custom rules outlive the call that adds them. Clearing before each test guards against rules
// left by others, and clearing afterwards keeps these rules out of later tests, even when a check
// has failed.
class SpokenToWritten : public ::testing::Test {
protected:
    void SetUp() override { custom_rules::clear_rules(); }
    void TearDown() override { custom_rules::clear_rules(); }
};

TEST_F(SpokenToWritten, ExpressionMode) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Several rows could be read in more than one way, so they fix the order of the taggers:
    // "nineteen eighty four" must come out as the year 1984. Text that nothing accepts is returned
    // trimmed, and blank input gives an empty string.
    const Case cases[] = {
        {"  twenty five  ", "25"},
        {"hello", "hello"},
        {" \t ", ""},
        {"b two", "b2"},                       // word tagger, expression mode only
        {"five five five one two three four", "555-1234"},  // telephone, expression mode only
        {"half past three", "03:30"},
        {"nineteen eighty four", "1984"},      // date before cardinal
        {"twenty dollars", "$20"},
        {"one point five", "1.5"},
        {"three quarters", "3/4"},
        {"second", "2nd"},
        {"doctor who", "dr. who"},
        {"question mark", "?"},
        {"john at alpha dot beta", "john@alpha.beta"},
        {"five kilograms", "5 kg"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_inner(c.text, false), c.expected) << c.text;
    // With the second argument true, "second" is left as a word instead of becoming the ordinal
    // "2nd".
    EXPECT_EQ(normalize_inner("Second", true), "Second");
    EXPECT_EQ(normalize_inner("second", false), "2nd");
}

TEST_F(SpokenToWritten, SentenceMode) {
    struct Case {
        const char* text;
        SentenceOptions options;
        const char* expected;
    };
    const SentenceOptions fallback;
    // A span of one token stops "twenty five" from being read together, so each word is converted
    // alone and the result is "20 5".
    const SentenceOptions one{.max_span = 1};
    // Zero has to behave like one, not switch the conversion off.
    const SentenceOptions zero{.max_span = 0};
    // Aviation reads numbers as runs of digits: "seven forty seven" is 7 then 47, giving 747,
    // where the default options make it the time 07:47.
    const SentenceOptions aviation{.aviation = true};
    const SentenceOptions unit{.second_as_unit = true};
    const Case cases[] = {
        {"i paid twenty five dollars for it.", fallback, "i paid $25 for it."},
        {"twenty five", one, "20 5"},
        {"twenty five", zero, "20 5"},
        {"twenty five", fallback, "25"},
        {"one two three four five", fallback, "1234 5"},
        {"wait a second", unit, "wait a second"},
        {"wait a second", fallback, "wait a 2nd"},
        {"seven forty seven", aviation, "747"},
        {"seven forty seven", fallback, "07:47"},  // the time tagger reads it first
        {"one two three four five", aviation, "12345"},
        {"doctor smith owes twenty dollars", fallback, "dr. smith owes twenty dollars"},
        {"Hello, (world)!", fallback, "Hello, (world)!"},
        {"wow!twenty", fallback, "wow! 20"},
        {"a  lot \t of\n\nspace", fallback, "a lot of space"},
        {"", fallback, ""},
        {" \n ", fallback, ""},
        {"visit alpha dot beta today", fallback, "visitalpha.betatoday"},
        {"it is on alpha dot beta", fallback, "it is on alpha.beta"},
        // No telephone tagger here; the ordinary cardinal takes at most four words at once.
        {"telephone five five five one two three four", fallback, "telephone 5551 234"},
        {"b two", fallback, "b 2"},
        {"he came on may fifth twenty twenty.", fallback, "he came on may 5 2020."},
        {"it is half past three, right?", fallback, "it is 03:30, right?"},
        {"zero", fallback, "zero"},
    };
    // A failed check does not end the loop, so one run reports every row that differs.
    for (const Case& c : cases) EXPECT_EQ(normalize_sentence_inner(c.text, c.options), c.expected) << c.text;
}

TEST_F(SpokenToWritten, CustomRulesInBothModes) {
    // The rule is found whatever the capitals and however much space lies between its words, as
    // "New York" and "new \t york" show.
    custom_rules::add_rule("new york", "NYC");
    EXPECT_EQ(normalize_sentence_inner("i love new york", {}), "i love NYC");
    EXPECT_EQ(normalize_sentence_inner("i love new \t york!", {}), "i love NYC!");
    EXPECT_EQ(normalize_inner("  New York ", false), "NYC");
    // A rule that changes nothing protects its text from later taggers.
    EXPECT_EQ(normalize_sentence_inner("twenty apples", {}), "20 apples");
    // Rules stay in force until they are cleared, so the check for "20 apples" has to come before
    // this one is added.
    custom_rules::add_rule("twenty", "twenty");
    EXPECT_EQ(normalize_sentence_inner("twenty apples", {}), "twenty apples");
    EXPECT_EQ(normalize_inner("twenty", false), "twenty");
}

}  // namespace
}  // namespace textnorm
