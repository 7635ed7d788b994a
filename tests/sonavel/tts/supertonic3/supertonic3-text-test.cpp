/*
 * Checks how text becomes model input in two steps. The chunker splits text into pieces with a
 * bounded number of visible characters, and the Unicode processor turns each piece into a
 * language-tagged row of 128 code-point ids with a matching mask. The two count differently,
 * graphemes against code points, so a chunk within its limit can still overflow the row, and the
 * processor must then refuse it. Most encoding cases read the ids back through an identity table,
 * which lets the expected result be written as plain text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-latent-sampler.hpp"
#include "sonavel/tts/supertonic3/supertonic3-text-chunker.hpp"
#include "sonavel/tts/supertonic3/supertonic3-unicode-processor.hpp"
#include "supertonic3-test-models.hpp"

namespace sonavel {
namespace {

using Chunks = std::vector<std::string>;

// Adds no separator of its own: a caller that wants spaces puts them in the piece, and the result
// then ends with one.
std::string supertonic3Repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A sentence of exactly `length` characters: letters, then a full stop.
std::string supertonic3Sentence(char letter, std::size_t length) { return std::string(length - 1, letter) + "."; }

TEST(Supertonic3ErrorTest, DescriptionsJoinTheirPayloads) {
    struct Case {
        Supertonic3Error error;
        std::string description;
    };
    // Messages are compared whole, so a change to the wording, the order of the payloads or the
    // language list fails here. In textTooLong the counted length comes first and the limit
    // second.
    const std::vector<Case> cases = {
        {Supertonic3Error::voiceStyleShapeMismatch("style_ttl", {1, 50, 256}, {1, 40, 256}),
         "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 40, 256]"},
        {Supertonic3Error::unsupportedLanguage("xx"),
         "Supertonic3 unsupported language 'xx'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, "
         "lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na"},
        {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad"), "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad)"},
        {Supertonic3Error::voiceStyleLoadFailed("/v/F1.json", "gone"), "Supertonic3 voice style load failed at /v/F1.json: gone"},
        {Supertonic3Error::configLoadFailed("x"), "Supertonic3 tts.json load failed: x"},
        {Supertonic3Error::textTooLong(150, 128), "Supertonic3 input chunk has 150 chars; max chunk length is 128."},
        {Supertonic3Error::invalidTensorShape("makeInt32", "128 (shape [1, 128])", "127"),
         "Supertonic3 makeInt32 tensor shape mismatch: expected 128 (shape [1, 128]), got 127"},
        {Supertonic3Error::notInitialized(), "Supertonic3 manager has not been initialized. Call initialize() first."},
        {Supertonic3Error::emptyText(), "Supertonic3 received empty text after normalization."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.description);
    EXPECT_EQ(Supertonic3Error::emptyText().errorCase(), Supertonic3Error::Case::emptyText);
}

// Paragraphs split at blank lines and are not merged again, however short they are. Inside a
// paragraph that is too long, whole sentences are packed first, then comma parts, then words.
TEST(Supertonic3TextChunkerTest, PacksParagraphsSentencesCommasAndWords) {
    const std::string fifty1 = supertonic3Sentence('a', 50), fifty2 = supertonic3Sentence('b', 50);
    const std::string thirty1 = supertonic3Sentence('c', 30), thirty2 = supertonic3Sentence('d', 30), thirty3 = supertonic3Sentence('e', 30);
    const std::string sixty = supertonic3Sentence('f', 60);
    const std::string p = std::string(20, 'p'), q = std::string(20, 'q'), r = std::string(20, 'r'), s = std::string(20, 's');
    const std::string word = "abcdefghi";
    const std::string nineWords = supertonic3Repeated(word + " ", 8) + word + ".";  // 90 characters, no comma
    const std::string longWord(80, 'w');
    // 40 accented letters of two code points each and 29 more letters: 70 characters.
    const std::string accented = supertonic3Repeated("e\u0301", 40) + " " + std::string(29, 'x');
    struct Case {
        std::string text;
        Chunks chunks;
    };
    // All cases use a limit of 70. Two 30-character sentences and a space make 61, and a third
    // would make 92, so it starts a new chunk. Three comma parts make 20 + 2 + 20 + 2 + 20 = 64, a
    // fourth would pass 70, and the comma at that cut is dropped. Seven nine-letter words with six
    // spaces make 69. A paragraph that fits keeps its inner newline, while repacked sentences are
    // joined by one space.
    const std::vector<Case> cases = {
        {"", {}},
        {"  \n\t \n ", {}},
        {"Hello world.", {"Hello world."}},
        {"First one.\n\nSecond one.", {"First one.", "Second one."}},
        {"First one.\n   \n\n  Second one.\n", {"First one.", "Second one."}},
        {"First one.\nSecond one.", {"First one.\nSecond one."}},
        // Were "Mr." a sentence end, "Mr." would join the first sentence.
        {sixty + " Mr. Smith went home.", {sixty, "Mr. Smith went home."}},
        {fifty1 + " " + fifty2, {fifty1, fifty2}},
        {thirty1 + " " + thirty2 + " " + thirty3, {thirty1 + " " + thirty2, thirty3}},
        {thirty1 + "\n" + thirty2 + "\t" + thirty3, {thirty1 + " " + thirty2, thirty3}},
        {p + ", " + q + ", " + r + ", " + s + ".", {p + ", " + q + ", " + r, s + "."}},
        {nineWords, {supertonic3Repeated(word + " ", 6) + word, word + " " + word + "."}},
        {"short words " + longWord + " more.", {"short words", longWord, "more."}},
        {accented, {accented}},
        {accented + "y", {supertonic3Repeated("e\u0301", 40), std::string(29, 'x') + "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, 70), c.chunks);
    }
    // At any limit only a single word may be longer, and no word is lost (commas at the cuts may be).
    const std::string mixed = "It was late, and the rain had not stopped. " + longWord + " Dr. Who, etc. and so on! Fine? Yes.\n\nEnd";
    // Splits at spaces and newlines and leaves commas out, because the chunker may drop a comma
    // where it cuts. The added space flushes the last word, which would otherwise be lost.
    const auto wordsOf = [](const std::string& text) {
        std::vector<std::string> words;
        std::string word;
        for (const char c : text + " ") {
            if (c == ' ' || c == '\n') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else if (c != ',') {
                word += c;
            }
        }
        return words;
    };
    // The limits run from shorter than many of the words to longer than the first sentence. At 5,
    // for example, "stopped." has 8 characters and has to stand alone.
    for (const std::size_t limit : {5u, 12u, 30u, 57u}) {
        SCOPED_TRACE(limit);
        std::string joined;
        for (const auto& chunk : Supertonic3TextChunker::chunk(mixed, limit)) {
            // Length is measured in grapheme clusters, the chunker's own unit; bytes or code
            // points would reject valid chunks of accented text. A chunk over the limit passes
            // only if it has no space, that is, if it could not be cut between words.
            if (platform::graphemeClusters(chunk).size() > limit) {
                EXPECT_EQ(chunk.find(' '), std::string::npos) << chunk;
            }
            joined += chunk + " ";
        }
        EXPECT_EQ(wordsOf(joined), wordsOf(mixed));
    }
}

class Supertonic3EncodeTest : public ::testing::Test {
protected:
    // The prepared text read back through an identity table, up to the end of the mask.
    static std::string prepared(const std::string& text, const std::string& language = "en") {
        // With the identity table each id below 0x3100 is its own code point, which covers the
        // Latin, punctuation and hiragana used in the cases. Ids cast back to scalars therefore
        // spell the prepared text.
        const Supertonic3UnicodeProcessor processor(supertonic3_testing::supertonic3IdentityIndexer());
        const auto encoded = processor.encode(std::vector<std::string>{text}, std::vector<std::string>{language});
        std::u32string scalars;
        // The mask marks the end of the text, since the ids after it are only filler. The bound of
        // 128 stops the loop when a row is completely full.
        for (std::size_t j = 0; j < 128 && encoded.mask[0][j] == 1.0f; ++j) scalars.push_back(static_cast<char32_t>(encoded.ids[0][j]));
        return platform::fromScalars(scalars);
    }
};

TEST_F(Supertonic3EncodeTest, PreparesTaggedTextOfCodePoints) {
    struct Case {
        std::string text;
        std::string language;
        std::string prepared;
    };
    // The text is decomposed by compatibility, so "é" becomes "e" and U+0301, and the "fi"
    // ligature two letters. Emoji and some symbols vanish, and the spaces left around them
    // collapse. A full stop is added unless the text already ends in closing punctuation, which
    // includes quotes, brackets and the Japanese corner bracket. Empty text yields the bare tags
    // with no full stop.
    const std::vector<Case> cases = {
        {"Hi", "en", "<en>Hi.</en>"},
        {"Hello!", "en", "<en>Hello!</en>"},
        {"x , y", "en", "<en>x, y.</en>"},
        {"a \U0001F600 b\u2764", "en", "<en>a b.</en>"},
        {"e.g., this", "en", "<en>for example, this.</en>"},
        {"i.e., that", "en", "<en>that is, that.</en>"},
        {"a@b", "en", "<en>a at b.</en>"},
        {"caf\u00E9", "fr", "<fr>cafe\u0301.</fr>"},
        {"\uFB01ne \uFF21", "en", "<en>fine A.</en>"},
        {"\u201CQuote\u201D", "en", "<en>\"Quote\"</en>"},
        {"a\u2014b \u2013 c_d", "en", "<en>a-b - c d.</en>"},
        {"it\u2019s `ok`", "en", "<en>it's'ok'</en>"},
        {"say''hi'' \"\"\"now\"", "en", "<en>say'hi' \"now\"</en>"},
        {"[a]|b/c#d\u2192e\u2190f", "en", "<en>a b c d e f.</en>"},
        {"\u2665love\u00A9 \\x", "en", "<en>love x.</en>"},
        {"  A \n\t B  ", "en", "<en>A B.</en>"},
        {"\u300C\u3053\u3093\u306B\u3061\u306F\u300D", "ja", "<ja>\u300C\u3053\u3093\u306B\u3061\u306F\u300D</ja>"},
        {"(a)", "en", "<en>(a)</en>"},
        {"", "en", "<en></en>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(prepared(c.text, c.language), c.prepared);
    }
}

TEST_F(Supertonic3EncodeTest, FillsIdsAndMaskAndRefusesWhatItCannotEncode) {
    // A table of 100 entries: "<" (60) and ">" (62) have ids, letters beyond it are -1.
    std::vector<std::int64_t> table(100, 7);
    const Supertonic3UnicodeProcessor processor(table);
    const auto encoded = processor.encode(std::vector<std::string>{"Hi", "\u00E9"}, std::vector<std::string>{"en", "fr"});
    ASSERT_EQ(encoded.ids.size(), 2u);
    ASSERT_EQ(encoded.ids[0].size(), 128u);
    std::vector<std::int64_t> expected(128, 0);
    // "<en>Hi.</en>" has 4 + 2 + 1 + 5 = 12 code points. "H" is 72, inside the table, so it gets 7
    // like the punctuation; the positions after the twelfth keep id 0.
    for (std::size_t j = 0; j < 12; ++j) expected[j] = 7;
    for (const std::size_t j : {1u, 2u, 5u, 9u, 10u}) expected[j] = -1;  // "e", "n", "i": code points past the table
    EXPECT_EQ(encoded.ids[0], expected);
    EXPECT_EQ(encoded.mask[0], Supertonic3LatentSampler::mask(std::vector<std::size_t>{12}, 128));
    // An accented letter counts as two code points: "<fr>", e, U+0301, ".", "</fr>".
    EXPECT_EQ(std::count(encoded.mask[1].begin(), encoded.mask[1].end(), 1.0f), 12);

    // The rows come back flattened, one per length. A length of 7 is clamped to the row's 5, and a
    // length of 0 gives a row of zeros.
    EXPECT_EQ(Supertonic3LatentSampler::mask(std::vector<std::size_t>{3, 7, 0}, 5),
              (std::vector<float>{1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));

    const auto failure = sonavel::testing::failureText;
    // One bad language fails the whole batch, even though the first entry is valid.
    EXPECT_EQ(failure([&] { processor.encode(std::vector<std::string>{"a", "b"}, std::vector<std::string>{"en", "xx"}); }),
              Supertonic3Error::unsupportedLanguage("xx").description());
    // Language codes are matched with case, so "EN" is not accepted for "en".
    EXPECT_EQ(failure([&] { processor.encode(std::vector<std::string>{"a"}, std::vector<std::string>{"EN"}); }),
              Supertonic3Error::unsupportedLanguage("EN").description());
    // A full chunk of accented letters decomposes past the row: refused, not cut.
    EXPECT_EQ(failure([&] { processor.encode(std::vector<std::string>{supertonic3Repeated("\u00E9", 70)}, std::vector<std::string>{"fr"}); }),
              "Supertonic3 input chunk has 150 chars; max chunk length is 128.");
    // The tags take 9 code points and the added full stop one, so 118 letters fill the row
    // exactly: 118 + 1 + 9 = 128. One letter more gives 129 and is refused.
    EXPECT_EQ(prepared(std::string(118, 'a')).size(), 128u);
    EXPECT_EQ(failure([&] { prepared(std::string(119, 'a')); }), "Supertonic3 input chunk has 129 chars; max chunk length is 128.");
}

}  // namespace
}  // namespace sonavel
