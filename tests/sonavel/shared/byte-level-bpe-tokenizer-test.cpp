/*
 * Builds small tokenizer.json texts in memory and checks the ids that come out of the tokenizer
 * and the text that comes back. Fixture gives each byte its own value as id and numbers merged
 * tokens from 256, so expected ids can be written as characters plus a few numbers. The tests go
 * through merging, added tokens, splitting into pieces, the byte alphabet, decoding and the cache
 * of pieces. The last one loads files through LFM3AudioTokenizer to check how bad ones are
 * reported.
 */
#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-tokenizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Ids = std::vector<std::int32_t>;

// The byte table as it is usually written down: the printable bytes keep their code
// point, the others take 256, 257, ... in byte order.
std::vector<char32_t> referenceByteTable() {
    // The three ranges hold 94 + 12 + 82 = 188 bytes, and the other 68 take 256 to 323. Byte 173
    // falls between the ranges and, as the last of the 68, takes 323.
    std::vector<int> bytes;
    for (int b = 33; b < 127; ++b) bytes.push_back(b);
    for (int b = 161; b < 173; ++b) bytes.push_back(b);
    for (int b = 174; b < 256; ++b) bytes.push_back(b);
    std::vector<char32_t> table(256);
    for (int b : bytes) table[std::size_t(b)] = char32_t(b);
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        if (std::find(bytes.begin(), bytes.end(), b) == bytes.end()) table[std::size_t(b)] = char32_t(256 + next++);
    }
    return table;
}

// Gives the UTF-8 text that stands for a byte in the vocabulary: byte 32 is the 33rd of the moved
// bytes, so a space becomes code point 288.
std::string characterText(std::uint8_t byte) {
    std::string text;
    platform::appendUtf8(text, referenceByteTable()[byte]);
    return text;
}

// Goes through the JSON writer because the byte alphabet includes the quote and the backslash,
// which must be escaped.
std::string quoted(const std::string& text) { return platform::JsonValue::string(text).dump(); }

// A vocabulary of every byte (id = byte value) and the merged tokens after them.
struct Fixture {
    // The position in this list is the rank: of the pairs present in a piece, the one listed
    // earliest merges first.
    std::vector<std::pair<std::string, std::string>> merges;
    std::vector<std::string> merged;  // ids 256 and on
    std::string added = "[]";
    std::string preTokenizer = "null";
    bool mergesAsStrings = false;
    bool ignoreMerges = false;
    std::vector<std::pair<std::string, int>> extraVocab;

    std::string json() const {
        std::string vocab = "{";
        for (int b = 0; b < 256; ++b) vocab += quoted(characterText(std::uint8_t(b))) + ":" + std::to_string(b) + ",";
        for (std::size_t i = 0; i < merged.size(); ++i) vocab += quoted(merged[i]) + ":" + std::to_string(256 + i) + ",";
        for (const auto& [token, id] : extraVocab) vocab += quoted(token) + ":" + std::to_string(id) + ",";
        // Replaces the last comma, which is there even without merged tokens because the 256 bytes
        // come first.
        vocab.back() = '}';
        std::string list = "[";
        for (const auto& [left, right] : merges) {
            // A plain space can part the two halves, since the byte alphabet writes byte 32 as
            // another character.
            list += mergesAsStrings ? quoted(left + " " + right) : "[" + quoted(left) + "," + quoted(right) + "]";
            list += ",";
        }
        if (list.size() > 1) list.pop_back();
        list += "]";
        return "{\"model\":{\"type\":\"BPE\",\"vocab\":" + vocab + ",\"merges\":" + list +
               ",\"ignore_merges\":" + (ignoreMerges ? "true" : "false") + "},\"added_tokens\":" + added +
               ",\"pre_tokenizer\":" + preTokenizer + "}";
    }
    ByteLevelBPETokenizer make() const { return ByteLevelBPETokenizer::fromJson(json(), "tokenizer.json"); }
};

const std::string space = characterText(' ');

// Gives he = 256, ll = 257, hell = 258 and hello = 259. The word hello passes through h e l l o,
// he l l o, he ll o and hell o before it is one token.
Fixture helloFixture() {
    Fixture fixture;
    fixture.merges = {{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}};
    fixture.merged = {"he", "ll", "hell", "hello"};
    return fixture;
}

TEST(ByteLevelBPETokenizerTest, MergesApplyByRankInEitherFileForm) {
    for (bool asStrings : {false, true}) {
        SCOPED_TRACE(asStrings);
        auto fixture = helloFixture();
        fixture.mergesAsStrings = asStrings;
        auto tokenizer = fixture.make();
        EXPECT_EQ(tokenizer.encode("hello hello"), (Ids{259, 32, 259}));
        EXPECT_EQ(tokenizer.encode("lll"), (Ids{257, 'l'}));  // equal ranks: the leftmost pair merges
        EXPECT_EQ(tokenizer.encode("hex"), (Ids{256, 'x'}));
        EXPECT_EQ(tokenizer.encode(""), Ids{});
        EXPECT_EQ(tokenizer.decode({}, true), "");
        EXPECT_EQ(tokenizer.decode({259, 32, 259, 9999}, true), "hello hello");  // unknown ids are skipped
    }
    // A merge entry of another length is skipped but keeps its place in the ranking.
    auto fixture = helloFixture();
    auto json = fixture.json();
    // Replaces the opening bracket of the merge list with a bracket and a three-part entry, which
    // moves each real merge down by one and leaves their order alone.
    json.replace(json.find("[[\"h\""), 1, "[[\"x\",\"y\",\"z\"],");
    auto tokenizer = ByteLevelBPETokenizer::fromJson(json, "tokenizer.json");
    EXPECT_EQ(tokenizer.encode("hello"), Ids{259});
}

TEST(ByteLevelBPETokenizerTest, AddedTokensAreFoundAnywhereLongestFirst) {
    auto fixture = helloFixture();
    fixture.added = R"([{"id":300,"content":"<|im_start|>","special":true},
                        {"id":301,"content":"<|im_end|>","special":true},
                        {"id":302,"content":"<|a|>","special":false},
                        {"id":303,"content":"<|a|>x","special":false},
                        {"content":"<|no id|>"}])";
    auto tokenizer = fixture.make();
    struct Case {
        std::string text;
        Ids ids;
    };
    // In the third text the token with the trailing x wins over the shorter one at the same place,
    // giving 303 and then 302. The entry without an id is no token, so its text is encoded byte by
    // byte.
    const Case cases[] = {
        {"<|im_start|>", {300}},
        {"<|im_start|><|im_end|>", {300, 301}},
        {"<|a|>x<|a|>", {303, 302}},
        {"hello<|im_end|> hello", {259, 301, 32, 259}},
        {"<|no id|>", {'<', '|', 'n', 'o', 32, 'i', 'd', '|', '>'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.ids);
    }
    // True drops the tokens marked special, 300 and 301; 302 is an added token but not a special
    // one, so it stays.
    EXPECT_EQ(tokenizer.decode({300, 259, 302, 301}, true), "hello<|a|>");
    EXPECT_EQ(tokenizer.decode({300, 259, 302, 301}, false), "<|im_start|>hello<|a|><|im_end|>");
}

TEST(ByteLevelBPETokenizerTest, ThePatternSplitsDigitsInThreesUnlessTheFileGivesAnother) {
    Fixture fixture;
    fixture.merges = {{"3", "4"}, {"1", "2"}, {"12", "3"}, {"4", "5"}};
    fixture.merged = {"34", "12", "123", "45"};
    // Whole, "12345" would merge as 12 34 5; in pieces of three it is 123 45.
    EXPECT_EQ(fixture.make().encode("ab 12345"), (Ids{'a', 'b', 32, 258, 259}));
    // The second Split makes every digit a piece of its own, so no two digits can merge. With the
    // pattern x alone the digits would stay together.
    fixture.preTokenizer = R"({"type":"Sequence","pretokenizers":[
        {"type":"Split","pattern":{"Regex":"x"}},
        {"type":"ByteLevel"},
        {"type":"Split","pattern":{"Regex":"\\p{N}|[^\\p{N}]+"}}]})";
    EXPECT_EQ(fixture.make().encode("ab 12345"), (Ids{'a', 'b', 32, '1', '2', '3', '4', '5'}));
    fixture.preTokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(("}}]})";
    // An unbalanced pattern fails when the tokenizer is made, not at the first encode.
    EXPECT_THROW(fixture.make(), std::invalid_argument);
}

TEST(ByteLevelBPETokenizerTest, IgnoreMergesTakesAWholeWordFromTheVocabulary) {
    auto fixture = helloFixture();
    // This token is in the vocabulary but no merge leads to it, so the normal path gives three
    // letters.
    fixture.extraVocab = {{"xyz", 400}};
    EXPECT_EQ(fixture.make().encode("xyz"), (Ids{'x', 'y', 'z'}));
    fixture.ignoreMerges = true;
    EXPECT_EQ(fixture.make().encode("xyz"), Ids{400});
    EXPECT_EQ(fixture.make().encode("hello"), Ids{259});
}

TEST(ByteLevelBPETokenizerTest, EveryByteHasItsOwnCharacter) {
    const auto reference = referenceByteTable();
    std::set<char32_t> seen;
    int identical = 0;
    for (int b = 0; b < 256; ++b) {
        const char32_t character = ByteLevelBPETokenizer::characterOfByte(std::uint8_t(b));
        EXPECT_EQ(character, reference[std::size_t(b)]) << b;
        seen.insert(character);
        identical += character == char32_t(b);
    }
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(identical, 188);
    EXPECT_EQ(ByteLevelBPETokenizer::characterOfByte(0), U'\u0100');
    EXPECT_EQ(ByteLevelBPETokenizer::characterOfByte(173), U'\u0143');
}

TEST(ByteLevelBPETokenizerTest, DecodingGivesBackAnyTextAndMarksACutCharacter) {
    auto tokenizer = helloFixture().make();
    // A fixed seed gives the same texts on each run.
    std::mt19937 random(11);
    const std::u32string alphabet = U"hello 12 3.\n\r\t!é漢字🎉\u00a0\u0301";
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int length = int(random() % 40);
        for (int i = 0; i < length; ++i) {
            // About one draw in three is any scalar from 1 to 0x10FFFF; the rest come from an
            // alphabet that meets merges, digits, line breaks and a combining accent.
            char32_t scalar = random() % 3 == 0 ? char32_t(1 + random() % 0x10FFFF) : alphabet[random() % alphabet.size()];
            // Surrogates are not scalar values and have no valid UTF-8 form.
            if (scalar >= 0xD800 && scalar < 0xE000) scalar = U'x';
            platform::appendUtf8(text, scalar);
        }
        ASSERT_EQ(tokenizer.decode(tokenizer.encode(text), true), text);
    }
    // 0xC3 opens a two-byte character whose second byte is absent, so U+FFFD takes its place.
    EXPECT_EQ(tokenizer.decode({'h', 0xC3}, true), "h\xEF\xBF\xBD");
}

TEST(ByteLevelBPETokenizerTest, TheCacheStopsGrowingAndChangesNoResult) {
    auto tokenizer = helloFixture().make();
    std::string text;
    for (int i = 0; i < int(ByteLevelBPETokenizer::cacheLimit) + 10; ++i) {
        // Writes i in base 26, lowest digit first, so each word is new: 25 is z and 26 is ab.
        for (int n = i; ; n /= 26) {
            text.push_back(char('a' + n % 26));
            if (n < 26) break;
        }
        text.push_back(' ');
    }
    const auto first = tokenizer.encode(text);
    EXPECT_EQ(tokenizer.cachedPieces(), ByteLevelBPETokenizer::cacheLimit);
    // This run finds some pieces in the full cache and works out the others again, and both must
    // agree with the first run.
    EXPECT_EQ(tokenizer.encode(text), first);
    EXPECT_EQ(tokenizer.decode(first, true), text);
}

// JSON that parses but has the wrong shape must end as LFM3AudioError, while broken JSON passes
// through as JsonError. The id 5000000000 is refused because ids are signed 32-bit numbers, at
// most 2147483647.
TEST(ByteLevelBPETokenizerTest, TheFamilyRefusesFilesThatAreNoBPETokenizer) {
    const testsupport::TemporaryFolder folder;
    struct Case {
        std::string json;
        bool refused;  // else another error
    };
    const Case cases[] = {
        {"[]", true},
        {R"({"added_tokens":[]})", true},
        {R"({"model":{"vocab":{"a":"1"}}})", true},
        {R"({"model":{"vocab":{"a":5000000000}}})", true},
        {R"({"model":[]})", true},
        {"{\"model\":", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        testsupport::writeFile(folder / "tok.json", c.json);
        try {
            LFM3AudioTokenizer tokenizer(folder / "tok.json");
            ADD_FAILURE() << "accepted";
        } catch (const LFM3AudioError& error) {
            EXPECT_TRUE(c.refused);
            EXPECT_EQ(error.description(), "Invalid LFM3-Audio model: tok.json is not a BPE tokenizer.json");
        } catch (const platform::JsonError&) {
            EXPECT_FALSE(c.refused);
        }
    }
    EXPECT_THROW(LFM3AudioTokenizer(folder / "missing.json"), platform::FileReadError);
    // Merges, added tokens and a pre-tokenizer may all be absent; a vocabulary is enough to load.
    testsupport::writeFile(folder / "tok.json", R"({"model":{"vocab":{"a":1}}})");
    LFM3AudioTokenizer minimal(folder / "tok.json");
    EXPECT_EQ(minimal.encode("ab"), (Ids{1, 0}));  // a symbol without an entry is id 0
}

}  // namespace
}  // namespace sonavel
