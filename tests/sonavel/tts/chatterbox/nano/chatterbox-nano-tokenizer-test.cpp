/*
 * Checks the tokenizer in two ways: against an independent byte-level BPE reading the same files,
 * and against token ids worked out by hand. NanoTokenizerFiles writes a small vocabulary, merge
 * list and added-token list when constructed, and make() builds a tokenizer from what is on disk
 * at that moment. Tests that need other contents therefore overwrite a file between the two steps.
 * The remaining tests cover id validation, the errors for malformed files and the clean-up of
 * punctuation before encoding.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-tokenizer.hpp"

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "support/support.hpp"
#include "sonavel/tts/shared/byte-level-bpe-oracle.hpp"

namespace sonavel {
namespace {

using bpe_oracle::byteSpelling;
using bpe_oracle::TokenIds;

// Three tokenizer files in a temporary folder, with merges chosen to show rank order,
// one-occurrence joins, comments and repeated lines.
struct NanoTokenizerFiles {
    // Has to stay the first member: the three paths below are initialised from it, and members are
    // initialised in the order of declaration.
    testsupport::TemporaryFolder folder;
    std::filesystem::path vocab = folder / "vocab.json";
    std::filesystem::path merges = folder / "merges.txt";
    std::filesystem::path added = folder / "added_tokens.json";

    // Merged symbols, ids 256 on.
    std::vector<std::string> merged{"He", "ll", "Hell", "Hello", byteSpelling(" w"), "or", byteSpelling(" wor"), "ld",
                                    byteSpelling(" world"), "'m", "aa", "aaa", "'M", "lo", byteSpelling("\xC3\xA9")};
    // Ranks count the merge lines from 0, passing over the version line, the empty line and the
    // comment: "H e" is 0, "l l" 1, "' m" 9, "aa a" 10, "a a" first 11 and then 14. Adding or
    // moving a line shifts the ranks that the tests expect.
    std::string mergeLines = "#version: 0.2\n"
                             "H e\nl l\nHe ll\nHell o\n" +
                             byteSpelling(" ") + " w\no r\n" + byteSpelling(" w") + " or\nl d\n" + byteSpelling(" wor") +
                             " ld\n"
                             "' m\n"
                             "\n"
                             "# a comment between merges\n"
                             "aa a\n"
                             "a a\n"
                             "' M\n"
                             "l o\n"
                             "a a\n";  // repeated: keeps the later rank
    // "<x>" is a prefix of "<x>y", so a tokenizer that tried the shorter one first would never
    // find 302. That is also the highest id, which the validation test relies on.
    std::string addedTokens = R"({"[START]": 300, "<x>": 301, "<x>y": 302})";

    NanoTokenizerFiles() {
        // The merge of "é" has no vocabulary entry after all: the last merged symbol is left out.
        std::vector<std::string> listed(merged.begin(), merged.end() - 1);
        testsupport::writeFile(vocab, "{" + bpe_oracle::byteVocabularyMembers(listed) + "}");
        // The last merge joins the two UTF-8 bytes of "é", each of which has an id of its own,
        // into a symbol that has none.
        testsupport::writeFile(merges, mergeLines + byteSpelling("\xC3") + " " + byteSpelling("\xA9") + "\n");
        testsupport::writeFile(added, addedTokens);
    }
    ChatterboxNanoTokenizer make() const { return ChatterboxNanoTokenizer(vocab, merges, added); }
    // Merged symbols count from 256 in list order, so "He" is 256 and "lo" 269; a single byte is
    // its own id. Symbols must be given in their byte-level spelling, with U+0120 for a space. An
    // unknown longer symbol gives -1, which no expected encoding should contain.
    std::int32_t idOf(const std::string& symbol) const {
        for (std::size_t i = 0; i < merged.size(); ++i)
            if (merged[i] == symbol) return std::int32_t(256 + i);
        return symbol.size() == 1 ? std::int32_t(static_cast<unsigned char>(symbol[0])) : -1;
    }
};

TEST(ChatterboxNanoTokenizerTest, EncodesAsAnIndependentByteLevelBPEDoes) {
    NanoTokenizerFiles files;
    const auto tokenizer = files.make();
    const std::vector<std::string> texts{
        "Hello world",
        "I'm",
        "I'M",
        "hel<x>lo",          // an added token inside a word
        "<x>y<x>[START]",    // the longer added token first, then adjacent ones
        "aaaa",              // one occurrence per join: a a | aa a | aaa a
        "caf\u00e9 \u00e9\u00e9",  // the merge of é has no id
        "2024 and 7",
        "tabs\tand\nlines  end  ",
        "\u65e5\u672c\u8a9e!?",
        "",
    };
    const auto expected = bpe_oracle::oracleEncodings("nano", {files.vocab, files.merges, files.added}, texts);
    // Fatal on purpose: the loop below indexes both lists by the same i.
    ASSERT_EQ(expected.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(tokenizer.encode(texts[i]), expected[i]);
    }
}

TEST(ChatterboxNanoTokenizerTest, PiecesFollowThePatternAndMergesTheirRank) {
    NanoTokenizerFiles files;
    const auto tokenizer = files.make();
    // The second word keeps its space as its first symbol, U+0120.
    EXPECT_EQ(files.idOf(byteSpelling(" world")), files.idOf("\u0120world"));
    // By rank, "H e", "l l", "He ll" and "Hell o" give 259; "l o" never applies, as "l l" has the
    // lower rank and takes the second l first.
    EXPECT_EQ(tokenizer.encode("Hello world"), (TokenIds{files.idOf("Hello"), files.idOf("\u0120world")}));
    // Contractions are lower case only: «'M» is punctuation, then a word.
    EXPECT_EQ(tokenizer.encode("I'm"), (TokenIds{'I', files.idOf("'m")}));
    // The merge "' M" exists and has id 268, yet merges work inside a piece only, and here the
    // quote and the M lie in different pieces.
    EXPECT_EQ(tokenizer.encode("I'M"), (TokenIds{'I', '\'', 'M'}));
    // The added token cuts the word in two: "hel" finds no merge, since "H e" is upper case, while
    // "lo" merges by itself.
    EXPECT_EQ(tokenizer.encode("hel<x>lo"), (TokenIds{'h', 'e', 'l', 301, files.idOf("lo")}));
    // Only "a a" fits at first, and it joins one pair: aa a a. Now "aa a" has the lower rank, 10
    // against 14, and gives aaa a. Joining all pairs at once would end in aa aa.
    EXPECT_EQ(tokenizer.encode("aaaa"), (TokenIds{files.idOf("aaa"), 'a'}));
    // Once merged, the symbol has no id and is dropped; there is no falling back to the ids of its
    // two bytes.
    EXPECT_EQ(tokenizer.encode("\u00e9\u00e9"), TokenIds{});

    // The «#version» line is no merge; comments and empty lines take no rank.
    EXPECT_EQ(tokenizer.mergeRank().at("H e"), 0u);
    EXPECT_EQ(tokenizer.mergeRank().at("aa a"), 10u);
    EXPECT_EQ(tokenizer.mergeRank().at("a a"), 14u);
    EXPECT_EQ(tokenizer.addedTokens().front().content, "[START]");
}

TEST(ChatterboxNanoTokenizerTest, AddedTokensAndVocabularyCompareByCanonicalEquivalence) {
    NanoTokenizerFiles files;
    files.addedTokens = "{\"<cafe\u0301>\": 303}";  // decomposed in the file
    // The constructor has already written the original list, so changing the member alone would
    // have no effect.
    testsupport::writeFile(files.added, files.addedTokens);
    const auto tokenizer = files.make();
    EXPECT_EQ(tokenizer.encode("a<caf\u00e9>b"), (TokenIds{'a', 303, 'b'}));
}

TEST(ChatterboxNanoTokenizerTest, ValidationNamesTheFirstIdOutsideTheTable) {
    NanoTokenizerFiles files;
    // The argument is the number of rows, so ids must be below it: 303 is the smallest count that
    // admits id 302.
    EXPECT_NO_THROW(files.make().validate(303));
    try {
        files.make().validate(302);
        FAIL() << "validated";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.errorCase(), ChatterboxError::Case::malformedAsset);
        EXPECT_EQ(error.payload(), "added-token id 302 for '<x>y' outside 0..<302");
    }
    try {
        files.make().validate(100);
        FAIL() << "validated";
    } catch (const ChatterboxError& error) {
        // Many vocabulary ids are out of range here, and so are the added tokens. The vocabulary
        // is reported first, but which of its ids is left open, so only the two ends of the
        // message are compared.
        EXPECT_TRUE(error.payload().starts_with("vocab id ")) << error.payload();
        EXPECT_TRUE(error.payload().ends_with(" outside 0..<100")) << error.payload();
    }
}

TEST(ChatterboxNanoTokenizerTest, MalformedFilesAreNamed) {
    struct Case {
        std::string vocab;
        std::string added;
        std::string message;
    };
    const std::vector<Case> cases{
        {"[1, 2]", "{}", "vocab.json: not an object"},
        {R"({"a": 1, "b": "two"})", "{}", "vocab.json: non-integer id for 'b'"},
        {R"({"a": 1})", R"({"<x>": 1.5})", "added_tokens.json: non-integer id for '<x>'"},
        {R"({"a": 1})", "\"text\"", "added_tokens.json: not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // A new fixture for each case supplies a valid merges file, so just the two overwritten
        // files can be at fault.
        NanoTokenizerFiles files;
        testsupport::writeFile(files.vocab, c.vocab);
        testsupport::writeFile(files.added, c.added);
        try {
            files.make();
            FAIL() << "built";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.errorCase(), ChatterboxError::Case::malformedAsset);
            EXPECT_EQ(error.description(), "Chatterbox asset is malformed: " + c.message);
        }
    }
    NanoTokenizerFiles files;
    testsupport::writeFile(files.vocab, "{\"a\": ");
    // Text that is not JSON at all surfaces as the parser's own error, not as a ChatterboxError.
    EXPECT_THROW(files.make(), platform::JsonError);
}

TEST(ChatterboxNanoTokenizerTest, PunctuationIsNormalisedLightly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The empty text gets a stock sentence, but blanks alone shrink to nothing. The first letter
    // is raised before leading blanks go, so " lower" stays lower case. A full stop is added
    // unless the text ends in a mark that counts; the ideographic stop does not. Colons become
    // commas, semicolons stay.
    const std::vector<Case> cases{
        {"", "You need to add some text for me to talk."},
        {"   ", ""},
        {"wait...what", "Wait...what."},
        {"wait...", "Wait..."},
        {"a; b", "A; b."},
        {"\u4f60\u597d\u3002", "\u4f60\u597d\u3002."},
        {"hi\n\tthere\u00a0 you  ", "Hi there you."},
        {"\u00e9lan vital", "\u00c9lan vital."},
        {" lower after a space", "lower after a space."},
        {"a\u2026b: c\u2014d \u2013 e ,f \u201cq\u201d \u2018s\u2019", "A, b, c-d - e,f \"q\" 's'."},
        {"Done!", "Done!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.text), c.expected);
    }
    NanoTokenizerFiles files;
    EXPECT_EQ(files.make().encode(ChatterboxNanoTokenizer::puncNorm("   ")), TokenIds{});
}

}  // namespace
}  // namespace sonavel
