/*
 * Checks how the tokenizer turns text into ids, which tokenizer files it refuses, and how user
 * text is normalised before it gets there. The suite writes a set of small JSON files once into a
 * shared folder, and each fixture test loads the ones it needs by name. The expected ids depend on
 * the vocabulary, merge ranks and added tokens set up there, so a change to those tables shifts
 * the results of several tests. Refusals are compared by their full message, while the
 * normalisation cases need no file at all.
 */
#include "sonavel/tts/chatterbox/chatterbox-tokenizer.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "chatterbox-test-fixtures.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Ids = std::vector<std::int64_t>;

// Tokenizer files written by Python, by name.
class ChatterboxTokenizerFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder has to exist before the requests are built, because the lambda below puts its
        // path into each of them.
        files_ = new testsupport::TemporaryFolder;
        const std::string vocab = R"("[UNK]": 1, "[SPACE]": 2, "[en]": 3, "h": 10, "e": 11, "l": 12, "o": 13, "w": 14, "r": 15,
            "d": 16, "he": 20, "ll": 21, "hell": 22, "hello": 23, "or": 24, "wor": 25, "world": 26, "c": 30, "a": 31, "f": 32,
            "\u00e9": 33, "\u0301": 34, "[": 40, "]": 41, "n": 42, "b": 43, "aba": 44, "ab": 45, "af": 46, "ca": 47, "!?": 48)";
        // Listed neither by length nor by id, so that the order seen through addedTokens() shows
        // sorting by the tokenizer.
        const std::string added = R"([{"content": "[SP]", "id": 4}, {"content": "[SPACE]", "id": 2}, {"content": "<b>", "id": 5},
            {"content": "[en]", "id": 3}])";
        // Doubled braces are format escapes for single ones. The value goes in as an argument, so
        // its own JSON braces are not parsed again and need no doubling here.
        const auto request = [&](const char* name, const std::string& value) {
            return fmt::format(R"({{"kind": "json", "path": "{}", "value": {}}})", (*files_ / name).string(), value);
        };
        // In "main" the merges come both as "a b" strings and as two-element arrays. The
        // three-part entry and the number 17 form no pair but still take up a rank, which is why
        // "a f" stands at 14.
        const std::vector<std::string> requests = {
            request("main", fmt::format(R"({{"model": {{"vocab": {{{}}}, "merges": ["h e", "l l", "he ll", ["hell", "o"], ["o", "r"],
                ["w", "or"], ["x", "y", "z"], "wor l", "worl d", "ab a", "a b", "e \u0301", 17, "c a", "a f", "c a", "! ?"]}},
                "added_tokens": {}}})", vocab, added)),
            request("untagged", fmt::format(R"({{"model": {{"vocab": {{{}}}, "merges": "none"}}, "added_tokens": [1, {{"content": "[en]", "id": 3}}]}})", vocab)),
            request("no-unk", R"({"model": {"vocab": {"a": 0}}})"),
            request("array", "[1]"),
            request("no-model", R"({"vocab": {}})"),
            request("vocab-array", R"({"model": {"vocab": []}})"),
            request("text-id", R"({"model": {"vocab": {"a": 0, "b": "1"}}})"),
            request("fraction-id", R"({"model": {"vocab": {"a": 1.5}}})"),
            request("whole-id", R"({"model": {"vocab": {"a": 2.0}}})"),
            request("added-no-id", R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]"}]})"),
            request("added-text-id", R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": "7"}]})"),
            request("ranges", R"({"model": {"vocab": {"a": 0, "[UNK]": 3}}, "added_tokens": [{"content": "[x]", "id": 6}]})"),
            request("negative", R"({"model": {"vocab": {"[UNK]": 0, "minus": -1}}})"),
        };
        // All files go into one JSON array, so a single call to the Python writer makes the whole
        // set.
        testing::writeChatterboxFixture(fmt::format("[{}]", fmt::join(requests, ", ")));
    }
    static void TearDownTestSuite() { delete files_; }

    static ChatterboxTokenizer tokenizer(const char* name) { return ChatterboxTokenizer(*files_ / name); }
    // Gives the payload of a ChatterboxError, or "succeeded" when the file loads, so that good and
    // bad files fit one table. Exceptions of other types pass through and fail the test.
    static std::string loadRefusal(const char* name) {
        try {
            ChatterboxTokenizer{*files_ / name};
        } catch (const ChatterboxError& error) {
            return error.payload();
        }
        return "succeeded";
    }

private:
    // Static because the suite-wide set-up and tear-down have no fixture object to work on.
    static testsupport::TemporaryFolder* files_;
};

testsupport::TemporaryFolder* ChatterboxTokenizerFiles::files_ = nullptr;

TEST_F(ChatterboxTokenizerFiles, EncodesWithTheLanguageTagSpacesAndRankedMerges) {
    const auto main = tokenizer("main");
    const auto untagged = tokenizer("untagged");
    // Tracing "Hello world" with "EN": both are lowercased, the tag gives 3, h-e-l-l-o joins
    // through he, ll and hell to 23, the space gives 2, and w-o-r-l-d joins through or, wor and
    // worl to 26. "worl" has no id of its own, which does no harm as it is only a step on the way.
    struct Case {
        const ChatterboxTokenizer* tokenizer;
        const char* text;
        const char* language;
        Ids expected;
    } cases[] = {
        {&main, "Hello world", "EN", {3, 23, 2, 26}},
        // One pair joined per pass: "a b" then "ab a", leaving "b"; joining every "a b" at once would give ab ab.
        {&main, "abab", "en", {3, 44, 43}},
        // A repeated merge keeps its later rank: "a f" (14) now outranks "c a" (15).
        {&main, "caf", "en", {3, 30, 46}},
        // Decomposed, the accent joins "e" through its merge and finds the precomposed entry.
        {&main, "Caf\u00e9", "en", {3, 30, 46, 33}},
        {&untagged, "caf\u00e9", "en", {40, 11, 42, 41, 30, 31, 32, 11, 34}},
        // A no-break space decomposes to a space; tabs and line breaks give nothing.
        {&main, "he\u00a0he\the\nhe", "en", {3, 20, 2, 20, 20, 20}},
        {&main, "he  he", "en", {3, 20, 2, 2, 20}},
        // Unknown scalars become [UNK]; a punctuation run is one match.
        {&main, "hex!?", "en", {3, 20, 1, 48}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(testCase.tokenizer->encode(testCase.text, testCase.language), testCase.expected);
    }
}

TEST_F(ChatterboxTokenizerFiles, AnUnknownLanguageTagIsPlainText) {
    // "untagged" has no merges and only an added-token list that is ignored (not all objects).
    const auto untagged = tokenizer("untagged");
    // One element that is no object discards the whole list, unlike an object without a valid id,
    // which is refused on loading.
    EXPECT_TRUE(untagged.addedTokens().empty());
    // The vocabulary does hold "[en]" as 3, but without an added token to split it off or merges
    // to build it, the tag falls into "[", "e", "n", "]".
    EXPECT_EQ(untagged.encode("he", "EN"), (Ids{40, 11, 42, 41, 10, 11}));
}

TEST_F(ChatterboxTokenizerFiles, SplitsSpecialTokensLongestFirstAtBrackets) {
    const auto main = tokenizer("main");
    std::vector<std::string> order;
    for (const auto& token : main.addedTokens()) order.push_back(token.content);
    // Longest first. Of the two four-character tokens, "[SP]" comes before "[en]".
    EXPECT_EQ(order, (std::vector<std::string>{"[SPACE]", "[SP]", "[en]", "<b>"}));
    using Segment = ChatterboxTokenizer::Segment;
    using Added = ChatterboxTokenizer::AddedSegment;
    // A match is tried only at "[", so "<b>" stays text although it is an added token. A bracket
    // that starts no token, as in "[SPX", stays part of the text around it, and adjacent tokens
    // leave no empty text between them.
    struct Case {
        const char* text;
        std::vector<Segment> expected;
    } cases[] = {
        {"[SPACE]", {Added{2}}},
        {"a[SP]b[SPX", {std::string("a"), Added{4}, std::string("b[SPX")}},
        {"<b>x", {std::string("<b>x")}},
        {"[en][SPACE][SPACE]", {Added{3}, Added{2}, Added{2}}},
        {"", {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(main.splitAddedTokens(testCase.text), testCase.expected);
    }
}

TEST_F(ChatterboxTokenizerFiles, RefusesFilesWithoutTheTokenizerForm) {
    // A missing vocabulary and one of the wrong type give the same message. An id counts as an
    // integer by its value, so 2.0 loads and 1.5 does not.
    struct Case {
        const char* file;
        const char* expected;
    } cases[] = {
        {"array", "tokenizer json missing model.vocab"},
        {"no-model", "tokenizer json missing model.vocab"},
        {"vocab-array", "tokenizer json missing model.vocab"},
        {"text-id", "tokenizer json: non-integer id for vocab entry 'b'"},
        {"fraction-id", "tokenizer json: non-integer id for vocab entry 'a'"},
        {"whole-id", "succeeded"},
        {"added-no-id", "tokenizer json: malformed added_tokens entry"},
        {"added-text-id", "tokenizer json: malformed added_tokens entry"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.file);
        EXPECT_EQ(loadRefusal(testCase.file), testCase.expected);
    }
}

TEST_F(ChatterboxTokenizerFiles, ValidatesIdsAgainstTheEmbeddingRows) {
    // The explicit std::string gives both returns the same type, which the deduced return type of
    // a lambda requires.
    const auto refusal = [](const ChatterboxTokenizer& tokenizer, std::int64_t rows) {
        try {
            tokenizer.validate(rows);
        } catch (const ChatterboxError& error) {
            return error.payload();
        }
        return std::string("succeeded");
    };
    const auto noUnk = tokenizer("no-unk");
    // Without an "[UNK]" entry the id falls back to 1.
    EXPECT_EQ(noUnk.unkId(), 1);
    // "[x]q" has four characters, none of them in a vocabulary of just "a", so each becomes the
    // fallback id.
    EXPECT_EQ(noUnk.encode("q", "x"), (Ids{1, 1, 1, 1}));
    EXPECT_EQ(refusal(noUnk, 1), "tokenizer [UNK] id 1 out of range");
    EXPECT_EQ(refusal(noUnk, 2), "succeeded");
    const auto ranges = tokenizer("ranges");
    // With 3 rows the unknown id is out of range too, but the vocabulary entry is reported first.
    EXPECT_EQ(refusal(ranges, 3), "tokenizer vocab id 3 for '[UNK]' outside 0..<3");
    EXPECT_EQ(refusal(ranges, 5), "tokenizer added-token id 6 for '[x]' outside 0..<5");
    EXPECT_EQ(refusal(ranges, 7), "succeeded");
    const auto negative = tokenizer("negative");
    EXPECT_EQ(refusal(negative, 5), "tokenizer vocab id -1 for 'minus' outside 0..<5");
    // 48 is the highest id in the file, so exactly one row is lacking: the bound is exclusive.
    EXPECT_EQ(refusal(tokenizer("main"), 48), "tokenizer vocab id 48 for '!?' outside 0..<48");
}

TEST_F(ChatterboxTokenizerFiles, PassesReadAndSyntaxErrorsOn) {
    testsupport::TemporaryFolder folder;
    // Failures to read or parse keep their platform types instead of turning into a
    // ChatterboxError, so callers have to expect both kinds.
    EXPECT_THROW(ChatterboxTokenizer(folder / "absent.json"), platform::FileReadError);
    testsupport::writeFile(folder / "bad.json", "{\"model\": ");
    EXPECT_THROW(ChatterboxTokenizer(folder / "bad.json"), platform::JsonError);
}

TEST(ChatterboxPuncNorm, NormalisesUserText) {
    // The order of the steps shows in the results. The first character is capitalised before
    // spaces are trimmed, so " hello" keeps its small h. Spaces collapse before punctuation is
    // replaced, so "a; b" ends up with two. A closing comma counts as an ending, so "Ok:" gets no
    // full stop.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "You need to add some text for me to talk."},
        {"   ", "."},
        {"hello", "Hello."},
        {" hello", "hello."},
        {"wait...what", "Wait, what."},
        {"a; b", "A,  b."},
        {"Hello...", "Hello,"},
        {"\u4f60\u597d\u3002", "\u4f60\u597d\u3002"},
        {"Done!", "Done!"},
        {"Ok:", "Ok,"},
        {"\u00dfig", "SSig."},  // the upper case of a character may be longer
        {"one\n two\u2003three", "One two three."},
        {"a \u2014 b \u2013 c - d \u2026 \u201cq\u201d \u2018s\u2019", "A - b - c, d,  \"q\" 's'."},
        {"x ,y", "X,y."},
        {"\u00c9t\u00e9?", "\u00c9t\u00e9?"},
        {"\u0440\u0443\u0441\u0441\u043a\u0438\u0439\uff01", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439\uff01"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(testCase.text), testCase.expected);
    }
}

}  // namespace
}  // namespace sonavel
