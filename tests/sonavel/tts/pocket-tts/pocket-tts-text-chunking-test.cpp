/*
 * Tests how text is prepared and cut into chunks for synthesis. The TextPreparation tests run
 * tables of inputs through the helpers that need no tokenizer: punctuation, normalisation,
 * sentence and clause splitting, and cache room. The TextChunking tests share one tokenizer
 * trained for the suite. Their limits come from its own token counts, since the pieces it learns
 * are not known beforehand, and assertions first check that each limit really separates the cases.
 * A final randomised test checks that no word is lost and that chunks keep to the limits.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace PocketTtsSynthesizer;
constexpr auto english = PocketTtsLanguage::english;
constexpr auto french = PocketTtsLanguage::french24L;

// The tokenizer is trained once for the suite, because training runs an external command. It is
// built from the returned model bytes, so the temporary folder need not outlive the set-up.
class TextChunking : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::TemporaryFolder folder;
        tokenizer_ = new SentencePieceTokenizer(testing::englishSentencePieceModel(folder.path()));
    }
    static void TearDownTestSuite() {
        delete tokenizer_;
        tokenizer_ = nullptr;
    }
    static const SentencePieceTokenizer& tokenizer() { return *tokenizer_; }
    // The token count the fit test sees for a text cut from a sentence's start.
    static std::int64_t normalizedTokens(const std::string& text, bool isMidSentence = false) {
        // Normalising can add padding, a capital and a full stop, so this count may differ from
        // the raw one: "Hello world" is counted as eight spaces and "Hello world."
        return static_cast<std::int64_t>(tokenizer().encode(normalizeText(text, isMidSentence, english).text).size());
    }
    // Counts the text as it stands, without padding or added punctuation; the packing test sets
    // its preferred budgets this way.
    static std::int64_t rawTokens(const std::string& text) { return static_cast<std::int64_t>(tokenizer().encode(text).size()); }

private:
    static inline SentencePieceTokenizer* tokenizer_ = nullptr;
};

// Splits on runs of white space and drops them, so an empty or blank text gives no words.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// Trailing white space, commas, semicolons and dashes give way to a full stop, while an existing
// ?, ! or ellipsis stays. A comma inside a closing quote is replaced in place, but a quoted word
// without a mark gets its full stop after the quote. Text with no words never gains a full stop:
// "," becomes empty and a lone closing quote and bracket stay as they are.
TEST(TextPreparation, TerminalPunctuation) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Wait,", "Wait."},
        {"He said 'wait,'", "He said 'wait.'"},
        {"He said 'hi'", "He said 'hi'."},
        {"Really?", "Really?"},
        {"So\u2026", "So\u2026"},
        {",", ""},
        {"\")", "\")"},
        {"", ""},
        {"Go on --  ", "Go on."},
        {"(see below)", "(see below)."},
        {"and then \u2014 \u201D", "and then.\u201D"},
        {"fine; ", "fine."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withTerminalPunctuation(c.text), c.expected);
    }
}

// Texts of up to three words here get eight leading spaces and the number 3, while five words get
// no padding and the number 1. A mid-sentence piece keeps its lower case and gains neither padding
// nor a full stop, however short it is. Capitalising can lengthen the text, as the sharp s
// becoming SS shows, and guillemets turn into plain quotes only for French.
TEST(TextPreparation, NormalizesForTheModel) {
    struct Case {
        const char* text;
        bool isMidSentence;
        PocketTtsLanguage language;
        NormalizedText expected;
    };
    const Case cases[] = {
        {"Hello world", false, english, {"        Hello world.", 3}},
        {"  hello\n\tworld  ", false, english, {"        Hello world.", 3}},
        {"\u00DFig deal", false, english, {"        SSig deal.", 3}},
        {"one two three four five", false, english, {"One two three four five.", 1}},
        {"one two three four five", true, english, {"one two three four five", 1}},
        {"hi", true, english, {"hi", 1}},
        {"\u201CHi\u201D she said", false, english, {"        \"Hi\" she said.", 3}},
        {"\u2018twas so", false, english, {"        'twas so.", 3}},
        {"\u00ABOui\u00BB\u00A0dit-il", false, french, {"        \"Oui\" dit-il.", 3}},
        {"\u00ABOui\u00BB dit-il", false, english, {"        \u00ABOui\u00BB dit-il.", 3}},
        {"", false, english, {"        ", 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalizeText(c.text, c.isMidSentence, c.language), c.expected);
    }
}

// A full stop ends a sentence only when white space or the end of the text follows, so "3.14" and
// "end.Next" stay whole. Closing quotes and brackets stay with the sentence before them. "M."
// never splits, even in English, because a single letter counts as an initial; "Mme." is held
// together only by the French abbreviations.
TEST(TextPreparation, SplitsSentences) {
    struct Case {
        const char* text;
        PocketTtsLanguage language;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Dr. Smith arrived.", english, {"Dr. Smith arrived."}},
        {"J. K. Rowling wrote.", english, {"J. K. Rowling wrote."}},
        {"Pi is 3.14 today.", english, {"Pi is 3.14 today."}},
        {"He left. She stayed.", english, {"He left.", "She stayed."}},
        {"'Stop!' he said.", english, {"'Stop!'", "he said."}},
        {"What?! No.", english, {"What?!", "No."}},
        {"M. Dupont est l\u00E0.", french, {"M. Dupont est l\u00E0."}},
        {"M. Dupont est l\u00E0.", english, {"M. Dupont est l\u00E0."}},
        {"Mme. Dupont est l\u00E0.", french, {"Mme. Dupont est l\u00E0."}},
        {"Mme. Dupont est l\u00E0.", english, {"Mme.", "Dupont est l\u00E0."}},
        {"Use e.g. this one. Then stop", english, {"Use e.g. this one.", "Then stop"}},
        {"Wait\u2026 then go.", english, {"Wait\u2026 then go."}},
        {"the end.Next one", english, {"the end.Next one"}},
        {"He said (quietly.) Fine!", english, {"He said (quietly.)", "Fine!"}},
        {"Really?\" she asked.", english, {"Really?\"", "she asked."}},
        {"   ", english, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splitSentences(c.text, c.language), c.expected);
    }
}

// The flag tells whether white space stood before the part, so parts can be joined again with the
// original spacing: "a,b" gives false for "b", while "one, two" gives true for "two". A comma
// between digits does not cut, nor does a hyphen or a bracket inside a word.
TEST(TextPreparation, ClauseParts) {
    struct Case {
        const char* text;
        std::vector<ClausePart> expected;
    };
    const Case cases[] = {
        {"one, two; three", {{"one,", false}, {"two;", true}, {"three", true}}},
        {"1,000 items", {{"1,000 items", false}}},
        {"a,b", {{"a,", false}, {"b", false}}},
        {"word-word", {{"word-word", false}}},
        {"word - word", {{"word -", false}, {"word", true}}},
        {"see (the note) here", {{"see", false}, {"(the note)", true}, {"here", true}}},
        {"f(x) is", {{"f(x) is", false}}},
        {"wait\u2026 then", {{"wait\u2026", false}, {"then", true}}},
        {"x \u2014 y:z", {{"x \u2014", false}, {"y:", true}, {"z", false}}},
        {"a, , b", {{"a,", false}, {",", true}, {"b", true}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clauseParts(c.text), c.expected);
    }
}

TEST(TextPreparation, EstimatesFramesAndRoom) {
    // The expected values follow ceil((2 + words / 2) x 12.5): no words give 25 and ten words give
    // ceil(87.5) = 88. The em space in the third case separates words like any other white space.
    EXPECT_EQ(estimateRequiredCacheFrames(""), 25);
    EXPECT_EQ(estimateRequiredCacheFrames("one"), 32);                     // ceil(2.5 x 12.5)
    EXPECT_EQ(estimateRequiredCacheFrames(" a\tb\nc\u2003 "), 44);         // ceil(3.5 x 12.5)
    EXPECT_EQ(estimateRequiredCacheFrames("a b c d e f g h i j"), 88);     // ceil(7 x 12.5)

    // The limit is the smaller of the request and the room left after the voice, less one
    // position: 512 - 200 - 1 = 311. At position 510 exactly one token is left, and at 511 none,
    // which is the last failure below.
    EXPECT_EQ(effectiveMaxTokensPerChunk(512, 200, 512), 311);
    EXPECT_EQ(effectiveMaxTokensPerChunk(50, 200, 512), 50);
    EXPECT_EQ(effectiveMaxTokensPerChunk(512, 510, 512), 1);
    struct Failure {
        std::int64_t requested, position;
        const char* message;
    };
    const Failure failures[] = {
        {0, 10, "Processing failed: PocketTTS maxTokensPerChunk must be greater than zero"},
        {5, -1, "Processing failed: PocketTTS voice cache position cannot be negative"},
        {512, 511, "Processing failed: PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little room for generation"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.message);
        try {
            effectiveMaxTokensPerChunk(f.requested, f.position, 512);
            // Reached only when the call returns normally, so a missing error fails the case
            // instead of passing unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
            EXPECT_EQ(error.description(), f.message);
        }
    }

    // A cloned voice takes one position more than its prompt, 125 + 1 = 126, but an empty prompt
    // takes none.
    PocketTtsVoiceData cloned;
    cloned.promptLength = 125;
    EXPECT_EQ(voiceCachePosition(cloned), 126);
    cloned.promptLength = 0;
    EXPECT_EQ(voiceCachePosition(cloned), 0);
    PocketTtsVoiceData builtIn;
    builtIn.promptLength = 125;
    // The layers disagree on purpose: the expected 125 is the largest of 120, 125 and 118, not the
    // snapshot's own 200. With no layers, the snapshot's number is used, even though the prompt
    // length is still 125.
    builtIn.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{{}, 120}, {{}, 125}, {{}, 118}}, 200};
    EXPECT_EQ(voiceCachePosition(builtIn), 125);
    builtIn.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{}, 77};
    EXPECT_EQ(voiceCachePosition(builtIn), 77);
}

// Blank input still yields one chunk, with empty text, so callers can count on a first chunk.
// Inner white space collapses to single spaces, but no capital, padding or full stop is added to
// the chunk's text.
TEST_F(TextChunking, ShortTextsStayWhole) {
    for (const char* text : {"", "   \n\t ", "Hello world", "  Hello\nworld  "}) {
        SCOPED_TRACE(text);
        const auto chunks = chunkTextWithMetadata(text, tokenizer(), 512, 50, 126, english, 512);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_FALSE(chunks[0].isMidSentence);
        // The inputs that hold an H are the two greetings; the others are blank.
        EXPECT_EQ(chunks[0].text, std::string(text).find('H') == std::string::npos ? "" : "Hello world");
    }
}

TEST_F(TextChunking, PacksSentencesWithinTheBudget) {
    const std::string first = "We walked home.", second = "It was late.", third = "The train finally left the station.";
    // Exactly the count of the first two sentences together, so they pack and the third must start
    // a new chunk. The assertion below makes sure the third would really go over.
    const auto budget = rawTokens(first + " " + second);
    ASSERT_GT(rawTokens(first + " " + second + " " + third), budget);
    const auto chunks = chunkTextWithMetadata(first + "  " + second + "\n" + third, tokenizer(), 512, budget, std::nullopt, english, 512);
    EXPECT_EQ(chunks, (std::vector<TextChunk>{{first + " " + second, false}, {third, false}}));

    // A sentence over the budget but within the hard limit stays whole, on its own.
    const std::string longSentence = "The children played in the garden while their parents talked about the weather.";
    // One token short of the long sentence, so the preferred budget alone would refuse it; the
    // hard limit of 512 still has ample room.
    const auto shortBudget = rawTokens(longSentence) - 1;
    const auto alone = chunkTextWithMetadata(longSentence + " " + second, tokenizer(), 512, shortBudget, std::nullopt, english, 512);
    EXPECT_EQ(alone, (std::vector<TextChunk>{{longSentence, false}, {second, false}}));
}

// The hard limit is the size of the sentence's opening words, which forces a split within the
// sentence. The following "Yes." is short enough to tempt the packer, yet must come out as a chunk
// of its own that is not marked as mid-sentence.
TEST_F(TextChunking, SplitSentencesContinueAndNeverPackWithTheNext) {
    const std::string sentence = "Please bring bread, milk, eggs and a little cheese from the market, and the weather was warm.";
    const std::string next = "Yes.";
    const auto maxTokens = normalizedTokens("Please bring bread, milk, eggs");
    ASSERT_LT(maxTokens, normalizedTokens(sentence));
    const auto chunks = chunkTextWithMetadata(sentence + " " + next, tokenizer(), maxTokens, 50, std::nullopt, english, 512);
    // At least two pieces of the long sentence, plus "Yes." at the end.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_FALSE(chunks.front().isMidSentence);
    // Skips the first piece, which starts the sentence, and the last chunk, which is the next
    // sentence.
    for (std::size_t k = 1; k + 1 < chunks.size(); ++k) EXPECT_TRUE(chunks[k].isMidSentence) << chunks[k].text;
    EXPECT_EQ(chunks.back(), (TextChunk{next, false}));
    std::string rejoined;
    // Every cut here falls at a space, so joining the pieces with single spaces must restore the
    // sentence exactly; the last chunk is left out.
    for (std::size_t k = 0; k + 1 < chunks.size(); ++k) rejoined += (k ? " " : "") + chunks[k].text;
    EXPECT_EQ(rejoined, sentence);
}

TEST_F(TextChunking, SplitsAtBalancedWordBoundaries) {
    // One word stays whole whatever the limit.
    EXPECT_EQ(splitAtWordBoundaries("extraordinarily", tokenizer(), 1, std::nullopt, english, 512),
              std::vector<std::string>{"extraordinarily"});

    // Ten like words, seven to a piece at most: two pieces, cut in the middle, not at seven.
    const std::string five = "garden garden garden garden garden";
    // A greedy cut would take seven words and leave three. The assertion shows that eight do not
    // fit, so two pieces are the fewest possible and five and five is the even cut.
    const auto seven = normalizedTokens(five + " garden garden");
    ASSERT_GT(normalizedTokens(five + " garden garden garden"), seven);
    EXPECT_EQ(splitAtWordBoundaries(five + " " + five, tokenizer(), seven, std::nullopt, english, 512),
              (std::vector<std::string>{five, five}));

    // A long last word: the balanced cut leaves it alone, and it takes the word before it when
    // both pieces still fit, but not when the longer piece would not.
    const std::string longWord = "antidisestablishmentarianismxyzzy";
    // The limit admits the long word with two others but not the whole text, so a cut is needed
    // and "c" can still join the long word.
    const auto withTwo = normalizedTokens("b c " + longWord);
    ASSERT_GT(normalizedTokens("a b c " + longWord), withTwo);
    EXPECT_EQ(splitAtWordBoundaries("a b c " + longWord, tokenizer(), withTwo, std::nullopt, english, 512),
              (std::vector<std::string>{"a b", "c " + longWord}));
    // Now the limit is the long word by itself, so "c" cannot join it and stays with "a b", which
    // the last assertion shows still fits.
    const auto alone = normalizedTokens(longWord);
    ASSERT_GT(normalizedTokens("c " + longWord), alone);
    ASSERT_LE(normalizedTokens("a b c"), alone);
    EXPECT_EQ(splitAtWordBoundaries("a b c " + longWord, tokenizer(), alone, std::nullopt, english, 512),
              (std::vector<std::string>{"a b c", longWord}));
}

// Each round builds a text from awkward words, marks and gaps, chunks it under random limits and
// checks rules instead of exact cuts, since the right cuts depend on the trained tokenizer. The
// fixed seed lets a failing round be repeated, and the trace prints its text and limits.
TEST_F(TextChunking, GeneratedTextsKeepEveryWordAndTheLimits) {
    const std::vector<std::string> vocabulary = {"the", "quick", "brown", "fox", "walked", "home", "river", "rain", "3.14",
                                                 "1,000", "market", "cheese", "Dr.", "J.", "children", "garden", "weather",
                                                 "extraordinarily", "e.g.", "(it", "warm)", "'stop!'", "well\u2014", "yes", "no"};
    // The repeated empty marks and single spaces weight the choice towards plain text: 4 of the 14
    // marks are empty and 3 of the 6 gaps are one space.
    const std::vector<std::string> marks = {"", "", "", "", ",", ";", ":", ".", "!", "?", "?!", " -", "\u2026", "\u201D"};
    const std::vector<std::string> gaps = {" ", " ", " ", "  ", "\n", "\t "};
    std::mt19937 random(20261217);
    for (int round = 0; round < 60; ++round) {
        std::string text;
        const int count = 1 + static_cast<int>(random() % 70);
        for (int k = 0; k < count; ++k)
            text += vocabulary[random() % vocabulary.size()] + marks[random() % marks.size()] + gaps[random() % gaps.size()];
        // Between 6 and 65 tokens, low enough that longer texts must be cut.
        const std::int64_t maxTokens = 6 + static_cast<std::int64_t>(random() % 60);
        const std::optional<std::int64_t> preferred = random() % 2 ? std::optional<std::int64_t>(5 + random() % 50) : std::nullopt;
        // Absent in about a third of the rounds, which leaves out the cache check. The highest
        // position, 299, still leaves 512 - 299 - 1 = 212 tokens, above the largest limit of 65.
        const std::optional<std::int64_t> position = random() % 3 ? std::optional<std::int64_t>(random() % 300) : std::nullopt;
        SCOPED_TRACE(::testing::Message() << text << " / max " << maxTokens << " / position " << position.value_or(-1));

        const auto chunks = chunkTextWithMetadata(text, tokenizer(), maxTokens, preferred, position, english, 512);
        ASSERT_FALSE(chunks.empty());
        EXPECT_FALSE(chunks.front().isMidSentence);
        std::string joined, expected;
        // Words are joined without spaces on both sides, so the comparison does not depend on
        // where the chunks were cut.
        for (const auto& word : words(text)) expected += word;
        // Normalising straightens this quote, so the expected text must do the same. The 3 is the
        // quote's length in UTF-8 bytes.
        for (std::size_t at; (at = expected.find("\u201D")) != std::string::npos;) expected.replace(at, 3, "\"");
        // Works out the limits afresh from the normalised text: its tokens must be within
        // maxTokens, and with a voice position the tokens, the position and the estimated frames
        // must fit in 512 together. For example, 40 tokens at position 126 with 88 frames use 254.
        const auto fits = [&](const std::string& piece, bool isMidSentence) {
            const auto normalized = normalizeText(piece, isMidSentence, english).text;
            const auto n = static_cast<std::int64_t>(tokenizer().encode(normalized).size());
            return n <= maxTokens && (!position || n + *position + estimateRequiredCacheFrames(normalized) <= 512);
        };
        for (const auto& chunk : chunks) {
            for (const auto& word : words(chunk.text)) joined += word;
            // Rebuilding the chunk with single spaces shows up any doubled, leading or trailing
            // white space left in it.
            std::string spaced;
            for (const auto& word : words(chunk.text)) spaced += (spaced.empty() ? "" : " ") + word;
            EXPECT_EQ(chunk.text, spaced) << "white space left as it was";
            // Each chunk of several words was admitted by a fit test, alone or packed.
            if (words(chunk.text).size() > 1) {
                // Either form may pass, because a piece can be tested as a sentence start and
                // later marked as a continuation. Chunks of one word are exempt, since a word that
                // is too long has no boundary to cut at.
                EXPECT_TRUE(fits(chunk.text, false) || fits(chunk.text, chunk.isMidSentence)) << chunk.text;
            }
        }
        EXPECT_EQ(joined, expected);

        // Word cuts keep every word in order, and every piece of several words fits.
        std::string line;
        // White space is reduced to single spaces beforehand, so the pieces can be compared with
        // the line exactly.
        for (const auto& word : words(text)) line += (line.empty() ? "" : " ") + word;
        const auto pieces = splitAtWordBoundaries(line, tokenizer(), maxTokens, position, english, 512);
        std::string rejoined;
        for (const auto& piece : pieces) {
            rejoined += (rejoined.empty() ? "" : " ") + piece;
            if (pieces.size() > 1 && words(piece).size() > 1) {
                EXPECT_TRUE(fits(piece, false)) << piece;
            }
        }
        // Curly quotes are not replaced in the expected line, because word cuts return the
        // original words, not normalised ones.
        EXPECT_EQ(rejoined, line);
    }
}

}  // namespace
}  // namespace sonavel
