/*
 * Checks how a tokenizer.json is read, how text becomes token ids by ranked merges, and which
 * error each unusable file gives. Each test writes its JSON into the fixture's temporary folder
 * and loads it from there, first through BpeTokenizer and later through CtcTokenizer, which wraps
 * the former's failures in its own error type. The expected ids are worked out by hand from the
 * small vocabularies beside them, so a change to a vocabulary or a merge list means working them
 * out again.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Ids = std::vector<int>;
using Error = BpeTokenizer::Error;

// A tokenizer over single letters, "▁" and a few merged pieces.
constexpr const char* wordsTokenizer = R"({
  "version": "1.0", "normalizer": null, "pre_tokenizer": {"type": "Metaspace"},
  "model": {
    "type": "BPE",
    "vocab": {"<unk>": 0, "▁": 1, "n": 2, "e": 3, "w": 4, "y": 5, "o": 6, "r": 7, "k": 8, "a": 9,
              "▁n": 10, "▁ne": 11, "▁new": 12, "▁y": 13, "or": 14, "▁yor": 15, "▁york": 16, "aa": 17,
              "\t": 18, "b": 19, "f": 20, "i": 21, "fi": 22},
    "merges": ["▁ n", "▁n e", "▁ne w", "▁ y", "o r", "▁y or", "▁yor k", "a a", "▁ n", "f i"]
  },
  "added_tokens": [{"id": 30, "content": "<pad>"}, {"id": 31, "content": "aa"}, {"content": "x"}, {"id": 40}]
})";

// GoogleTest builds a new fixture for every test, so each one starts with no tokenizer.json; the
// test of missing files depends on that.
class TokenizerFileTest : public ::testing::Test {
protected:
    // Overwrites the same file on each call, so a test can load several tokenizers one after
    // another.
    std::shared_ptr<const BpeTokenizer> loadTokenizer(std::string_view json) {
        testsupport::writeFile(folder_ / "tokenizer.json", json);
        return BpeTokenizer::load(folder_.path());
    }
    // Passes only when load throws BpeTokenizer's own error with this case and text. ADD_FAILURE
    // records the failure without throwing, and an exception of another type leaves the helper and
    // fails the test.
    void expectError(std::string_view json, Error::Case expected, const std::string& description) {
        SCOPED_TRACE(std::string(json));
        testsupport::writeFile(folder_ / "tokenizer.json", json);
        try {
            BpeTokenizer::load(folder_.path());
            ADD_FAILURE() << "loaded";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), expected);
            EXPECT_EQ(error.description(), description);
        }
    }
    testsupport::TemporaryFolder folder_;
};

TEST_F(TokenizerFileTest, EncodesByMergeRankWithFoldedCaseAndBoundaries) {
    // This JSON also lists an added token without an id and one without content; loading has to
    // succeed in spite of them.
    auto tokenizer = loadTokenizer(wordsTokenizer);
    struct Case {
        const char* text;
        bool prependWordBoundary;
        Ids expected;
    };
    // "New York" becomes "▁new▁york": the merges build ▁n, ▁ne, ▁new (12), and then ▁y, or, ▁yor,
    // ▁york (16). Without the leading mark no merge joins n, e and w, so they stay 2, 3, 4, while
    // the space still marks the second word.
    const Case cases[] = {
        {"New York", true, {12, 16}},
        {"NEW YORK", false, {2, 3, 4, 16}},
        {"", true, {1}},
        {"", false, {}},
        // Three equal symbols: one pass joins the first pair, the third symbol stays.
        {"aaa", false, {31, 9}},
        // "aa" is an added token and a vocabulary piece: the added one wins.
        {"aaaa", false, {31, 31}},
        // A tab is neither replaced nor removed; unknown symbols fall back to "<unk>".
        {"a\tb", false, {9, 18, 19}},
        {"q", false, {0}},
        // "▁" already in the text is kept; compatibility forms are composed first.
        {"\u2581new", false, {12}},
        {"\uFB01", false, {22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer->encode(c.text, false, c.prependWordBoundary), c.expected);
    }
}

TEST_F(TokenizerFileTest, ReadsMergesAsTextPairsAndKeepsTheFirstRank) {
    auto tokenizer = loadTokenizer(R"({"model": {"type": "BPE", "vocab": {"a": 1},
        "merges": [" a b", "a b c", "ab", "   ", "", "x  y", "a b"]}})");
    // An entry is split at its first space once leading space is gone, so "a b c" gives "b c" as
    // its right side and "x  y" keeps a space before the y. Entries with no pair in them are
    // dropped, and the repeated "a b" stays in the list.
    std::vector<std::pair<std::string, std::string>> expected = {{"a", "b"}, {"a", "b c"}, {"x", " y"}, {"a", "b"}};
    EXPECT_EQ(tokenizer->merges(), expected);
    EXPECT_TRUE(tokenizer->addedTokens().empty());
}

TEST_F(TokenizerFileTest, TheLowestRankedPairMergesFirst) {
    // "b c" outranks "a b": abc becomes a + bc, never ab + c.
    auto tokenizer = loadTokenizer(R"({"model": {"type": "BPE",
        "vocab": {"a": 1, "b": 2, "c": 3, "ab": 4, "bc": 5, "abc": 6},
        "merges": ["b c", "a b", "a bc"]}})");
    // After b + c, the pair "a bc" joins into 6. Had "a b" gone first, no merge would fit ab and
    // c, and the result would be {4, 3}.
    EXPECT_EQ(tokenizer->encode("abc", false, false), (Ids{6}));
    // With no c in the text the second merge applies, and one pass joins both of its pairs.
    EXPECT_EQ(tokenizer->encode("abab", false, false), (Ids{4, 4}));
    // No "<unk>" anywhere: id 0.
    EXPECT_EQ(tokenizer->encode("z", false, false), (Ids{0}));
}

TEST_F(TokenizerFileTest, UnknownSymbolsPreferAnAddedUnknownToken) {
    auto tokenizer = loadTokenizer(R"({"model": {"type": "BPE", "vocab": {"<unk>": 3}, "merges": []},
        "added_tokens": [{"content": "<unk>", "id": 7}]})");
    // "<unk>" has id 3 in the vocabulary and id 7 among the added tokens; the added one is
    // expected.
    EXPECT_EQ(tokenizer->encode("z", false, false), (Ids{7}));
}

TEST_F(TokenizerFileTest, RefusesFilesThatAreNoBpeModel) {
    struct Case {
        const char* json;
        Error::Case expected;
        const char* description;
    };
    // A field of the wrong shape counts as missing: a list for the model, ids that are text or
    // fractions, merges given as arrays. The type is compared with regard to case, so "bpe" is
    // refused.
    const Case cases[] = {
        {"[]", Error::Case::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"{}", Error::Case::missingField, "Missing required field: model"},
        {R"({"model": []})", Error::Case::missingField, "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", Error::Case::missingField, "Missing required field: model.type"},
        {R"({"model": {"type": "Unigram", "vocab": {}, "merges": []}})", Error::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: Unigram. Only 'BPE' is supported."},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})", Error::Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", Error::Case::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", Error::Case::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "merges": []}})", Error::Case::missingField,
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {}}})", Error::Case::missingField,
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {}, "merges": [["a", "b"]]}})", Error::Case::missingField,
         "Missing required field: model.merges"},
    };
    for (const Case& c : cases) expectError(c.json, c.expected, c.description);
    testsupport::writeFile(folder_ / "tokenizer.json", "{\"model\":");
    // Text that does not parse at all keeps the parser's own exception, unlike "[]", which parses
    // and is then refused as invalidJSON.
    EXPECT_THROW(BpeTokenizer::load(folder_.path()), platform::JsonError);
}

TEST_F(TokenizerFileTest, TheCtcTokenizerNamesTheFolderAndWrapsFailures) {
    const auto file = folder_ / "tokenizer.json";
    try {
        // No file has been written yet. CtcTokenizer reports the folder, whereas BpeTokenizer
        // below reports the full path of the file.
        CtcTokenizer::load(folder_.path());
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::tokenizerNotFound);
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + folder_.path().string());
    }
    try {
        BpeTokenizer::load(folder_.path());
        ADD_FAILURE();
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "tokenizer.json not found at " + file.string());
    }
    // This model has neither vocabulary nor merges, yet the type is what gets reported, so the
    // type must be checked before those fields.
    testsupport::writeFile(file, R"({"model": {"type": "WordPiece"}})");
    try {
        CtcTokenizer::load(folder_.path());
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.errorCase(), CtcTokenizer::Error::Case::initializationFailed);
        EXPECT_EQ(error.description(),
                  "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: WordPiece. Only 'BPE' is "
                  "supported.");
    }
    // These two errors are built directly, since no load in this test brings them about.
    EXPECT_EQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").description(), "Missing required file 'vocab.json' in /m");
    EXPECT_EQ(CtcTokenizer::Error::applicationSupportNotFound().description(), "Application Support directory not found");
}

TEST_F(TokenizerFileTest, VariantsDifferOnlyWhenTheLeadingMarkMatters) {
    testsupport::writeFile(folder_ / "tokenizer.json", wordsTokenizer);
    auto tokenizer = CtcTokenizer::load(folder_.path());
    EXPECT_EQ(tokenizer->encode("new"), (Ids{12}));
    EXPECT_EQ(tokenizer->encodeWithoutBoundary("new"), (Ids{2, 3, 4}));
    // The variant with the leading mark comes first. For " york" below, the added mark stands
    // before the one made from the space, giving {1, 16}, and the other variant is {16} alone.
    EXPECT_EQ(tokenizer->encodeVariants("new"), (std::vector<Ids>{{12}, {2, 3, 4}}));
    // A text that begins with a space gets its mark either way.
    EXPECT_EQ(tokenizer->encodeVariants(" york"), (std::vector<Ids>{{1, 16}, {16}}));
    auto plain = loadTokenizer(R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": []}})");
    CtcTokenizer withoutMark(plain);
    // This vocabulary has no "▁", so the mark is an unknown symbol like q: two zeros with it, one
    // without.
    EXPECT_EQ(withoutMark.encodeVariants("q"), (std::vector<Ids>{{0, 0}, {0}}));
    EXPECT_EQ(CtcTokenizer::getCtcModelDirectory().filename(), "parakeet-ctc-110m-coreml");
}

}  // namespace
}  // namespace sonavel
