/*
 * Checks how the NeuTTS tokenizer reads a tokenizer.json and turns text into ids.
 * NeuTtsTokenizerFile joins JSON texts into one file, a test may replace one of those texts first,
 * and the tokenizer is then built from the path. Encodings are compared with an independent
 * implementation reading the same file, or with ids worked out by hand from the fixture's
 * vocabulary.
 */
#include "sonavel/tts/neutts/neutts-bpe-tokenizer.hpp"

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "support/support.hpp"
#include "sonavel/tts/shared/byte-level-bpe-oracle.hpp"

namespace sonavel {
namespace {

using bpe_oracle::byteSpelling;
using bpe_oracle::TokenIds;

// A tokenizer.json in a temporary folder; its members are plain JSON texts to vary.
struct NeuTtsTokenizerFile {
    testsupport::TemporaryFolder folder;
    std::filesystem::path path = folder / "tokenizer.json";
    // Ids follow this order after the 256 single bytes, whose ids are the byte values: "He" is
    // 256, "Hello" 259, " world" 264, "aaa" 267 and "12" 268. Expected ids in the tests rest on
    // it, so append new entries at the end.
    std::vector<std::string> merged{"He", "ll", "Hell", "Hello", byteSpelling(" w"), "or", byteSpelling(" wor"), "ld",
                                    byteSpelling(" world"), "'M", "aa", "aaa", "12"};
    // An entry's position is its merge rank. The list mixes both spellings of a pair, holds two
    // unusable entries at 12 and 13, and has "a a" at both 11 and 15.
    std::string merges = R"(["H e", ["l", "l"], "He ll", ["Hell", "o"], ")" + byteSpelling(" ") + R"( w", "o r", [")" +
                         byteSpelling(" w") + R"(", "or"], "l d", ")" + byteSpelling(" wor") +
                         R"( ld", "' M", "aa a", "a a", 7, ["x"], "1 2", "a a"])";
    std::string addedTokens = R"([{"content": "<|speech_0|>", "id": 400, "special": true}, {"content": "<|x|>"}])";
    std::string preTokenizer = "null";

    std::string json() const {
        // Two odd entries join the vocabulary: a negative id, which the tokenizer keeps, and a
        // text value, which it leaves out.
        return R"({"version": "1.0", "model": {"type": "BPE", "vocab": {)" +
               bpe_oracle::byteVocabularyMembers(merged, {{"skipped", -7}}) + R"(, "not an id": "seven"}, "merges": )" + merges +
               R"(}, "added_tokens": )" + addedTokens + R"(, "pre_tokenizer": )" + preTokenizer + "}";
    }
    // Writes the file anew, so changes to the members count only if made before this call.
    NeuTtsBpeTokenizer make() const {
        testsupport::writeFile(path, json());
        return NeuTtsBpeTokenizer(path);
    }
};

TEST(NeuTtsBpeTokenizerTest, EncodesAsAnIndependentByteLevelBPEDoes) {
    NeuTtsTokenizerFile file;
    const auto tokenizer = file.make();
    const std::vector<std::string> texts{
        "Hello world", "I'm I'M", "aaaa", "12345 and 12", "<|speech_0|> stays text", "tabs\tand\nlines\r\n  end  ",
        "caf\u00e9, \u00fcber!", "\u65e5\u672c\u8a9e", "", "   ",
    };
    const auto expected = bpe_oracle::oracleEncodings("neutts", {file.path}, texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(tokenizer.encode(texts[i]), expected[i]);
    }
}

TEST(NeuTtsBpeTokenizerTest, MergesRankByPositionWhateverTheirForm) {
    NeuTtsTokenizerFile file;
    const auto tokenizer = file.make();
    const auto& ranks = tokenizer.mergeRank();
    EXPECT_EQ(ranks.at("H e"), 0u);
    EXPECT_EQ(ranks.at("l l"), 1u);
    EXPECT_EQ(ranks.at("aa a"), 10u);
    // The number and the one-text array are skipped but hold their places; a repeat keeps the later.
    EXPECT_EQ(ranks.at("1 2"), 14u);
    EXPECT_EQ(ranks.at("a a"), 15u);
    // 16 entries less the 2 skipped and the 1 repeat.
    EXPECT_EQ(ranks.size(), 13u);

    // The two words, the second with its space (U+0120 before merging).
    EXPECT_EQ(tokenizer.encode("Hello world"), (TokenIds{259, 264}));
    // One pair merges at a time: a a a a becomes aa a a, then "aa a" at rank 10 beats "a a" at
    // rank 15 and gives aaa a. Merging both "a a" pairs at once would end in aa aa.
    EXPECT_EQ(tokenizer.encode("aaaa"), (TokenIds{267, 'a'}));
    // Digits go one by one with the built-in pattern, so "1 2" never applies.
    EXPECT_EQ(tokenizer.encode("12"), (TokenIds{'1', '2'}));
    EXPECT_EQ(tokenizer.vocab().count("skipped"), 1u);
    EXPECT_EQ(tokenizer.vocab().count("not an id"), 0u);
    EXPECT_EQ(tokenizer.addedTokens(), (std::unordered_map<std::string, std::int32_t>{{"<|speech_0|>", 400}}));
}

TEST(NeuTtsBpeTokenizerTest, AddedTokensAreNeverRecognisedInText) {
    NeuTtsTokenizerFile file;
    const auto tokenizer = file.make();
    const TokenIds ids = tokenizer.encode("<|speech_0|>");
    EXPECT_FALSE(ids.empty());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 400), 0);
}

TEST(NeuTtsBpeTokenizerTest, ThePatternComesFromTheFirstSplitPreTokenizer) {
    // The doubled backslashes are JSON escapes; splitPattern() gives the text back with single
    // ones.
    const std::string digitRuns = R"(\\p{N}+| ?\\p{L}+|\\s+)";
    struct Case {
        std::string preTokenizer;
        bool usesFilePattern;
    };
    // A file pattern counts only under a type spelt exactly "Split" with a text Regex; anything
    // else falls back to the built-in one. In the sequence that is used, ByteLevel is passed over
    // and the second Split is ignored.
    const std::vector<Case> cases{
        {"null", false},
        {R"({"type": "Split", "pattern": {"Regex": ")" + digitRuns + R"("}, "behavior": "Isolated"})", true},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "ByteLevel"}, {"type": "Split", "pattern": {"Regex": ")" + digitRuns +
             R"("}}, {"type": "Split", "pattern": {"Regex": "."}}]})",
         true},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": " "}}]})", false},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"Regex": 5}}]})", false},
        {R"({"type": "split", "pattern": {"Regex": "."}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preTokenizer);
        NeuTtsTokenizerFile file;
        file.preTokenizer = c.preTokenizer;
        const auto tokenizer = file.make();
        EXPECT_EQ(tokenizer.splitPattern(), c.usesFilePattern ? R"(\p{N}+| ?\p{L}+|\s+)" : NeuTtsBpeTokenizer::builtInPattern());
        // Digit runs keep "12" in one piece, so the merge "1 2" applies and gives 268; the
        // built-in pattern parts the digits before any merge.
        EXPECT_EQ(tokenizer.encode("12"), c.usesFilePattern ? TokenIds{268} : (TokenIds{'1', '2'}));
        EXPECT_EQ(tokenizer.encode("a 12"), bpe_oracle::oracleEncodings("neutts", {file.path}, {"a 12"}).at(0));
    }
    EXPECT_EQ(platform::scalarCount(NeuTtsBpeTokenizer::builtInPattern()), 110u);
}

TEST(NeuTtsBpeTokenizerTest, EmptyMergesLeaveSingleBytes) {
    NeuTtsTokenizerFile file;
    file.merges = "[]";
    EXPECT_EQ(file.make().encode("He w"), (TokenIds{'H', 'e', ' ', 'w'}));
}

TEST(NeuTtsBpeTokenizerTest, StructuralFaultsAreNamed) {
    struct Case {
        std::string json;
        std::string detail;
    };
    // The vocabulary is checked before the merges: the second to fourth cases lack both and name
    // only model.vocab. A value of the wrong kind counts as missing.
    const std::vector<Case> cases{
        {"[1]", "root is not an object"},
        {R"({"added_tokens": []})", "missing model.vocab"},
        {R"({"model": []})", "missing model.vocab"},
        {R"({"model": {"vocab": []}})", "missing model.vocab"},
        {R"({"model": {"vocab": {"a": 1}}})", "missing model.merges"},
        {R"({"model": {"vocab": {"a": 1}, "merges": {}}})", "missing model.merges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        testsupport::TemporaryFolder folder;
        testsupport::writeFile(folder / "tokenizer.json", c.json);
        try {
            NeuTtsBpeTokenizer tokenizer(folder / "tokenizer.json");
            FAIL() << "built";
        } catch (const NeuTtsBpeTokenizer::TokenizerError& error) {
            EXPECT_EQ(error.detail(), c.detail);
            EXPECT_EQ(error.description(), "Malformed tokenizer.json: " + c.detail);
        }
    }
    testsupport::TemporaryFolder folder;
    // The folder is still empty here, so the read itself fails; below, the file exists but its
    // JSON breaks off.
    EXPECT_THROW(NeuTtsBpeTokenizer(folder / "tokenizer.json"), platform::FileReadError);
    testsupport::writeFile(folder / "tokenizer.json", "{");
    EXPECT_THROW(NeuTtsBpeTokenizer(folder / "tokenizer.json"), platform::JsonError);
}

}  // namespace
}  // namespace sonavel
