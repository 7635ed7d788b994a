/*
 * Checks how Mandarin characters become the fixed-length inputs of a BERT model, and how its
 * vocabulary file is read. Encoding puts [CLS] first, then the characters that fit, then [SEP],
 * and fills the rest with [PAD]. Alongside the ids it returns a mask, token types and a map from
 * characters back to token slots. Loading takes a token's id from its line number and requires the
 * special tokens to be present.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bert-tokenizer.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Splits by grapheme cluster, not code point, so "e" followed by U+0301 is one entry and can match
// the two-scalar vocabulary key below.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (const auto c : platform::graphemeClusters(text)) out.emplace_back(c);
    return out;
}

// [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, then the characters from 4.
MandarinBertTokenizer tokenizer() {
    return MandarinBertTokenizer({{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"你", 4}, {"好", 5}, {"，", 6},
                                  {"世", 7}, {"界", 8}, {"中", 9}, {"文", 10}, {"e\u0301", 11}});
}

TEST(MandarinBertTokenizer, EncodesCharactersAsFixedLengthInputs) {
    // The field attended counts the leading slots whose mask is 1, with [CLS] and [SEP] included.
    // The field positions holds a token slot for each input character, up to the cut.
    struct Case {
        const char* text;
        int maxLength;
        std::vector<std::int32_t> inputIds;
        int attended;
        std::vector<int> positions;
    };
    // With length 4 there is room for two characters between [CLS] and [SEP], so "你好，" loses its
    // comma and positions has no entry for it. White space takes no slot but points at the next
    // one: in "中 文" the space and 文 both get 2. In the last row the space gets 3, the slot that
    // [SEP] holds.
    const Case cases[] = {
        {"你好，世界", 8, {2, 4, 5, 6, 7, 8, 3, 0}, 7, {1, 2, 3, 4, 5}},
        {"你好，", 4, {2, 4, 5, 3}, 4, {1, 2}},
        {"中 文", 6, {2, 9, 10, 3, 0, 0}, 4, {1, 2, 2}},
        {"中\t\n文", 6, {2, 9, 10, 3, 0, 0}, 4, {1, 2, 2, 2}},
        {"", 3, {2, 3, 0}, 2, {}},
        {"中？e\u0301", 6, {2, 9, 1, 11, 3, 0}, 5, {1, 2, 3}},  // "é" written with a combining mark
        {"你好 世", 4, {2, 4, 5, 3}, 4, {1, 2, 3}},         // a space still points past the cut
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto encoded = tokenizer().encode(characters(c.text), c.maxLength);
        EXPECT_EQ(encoded.inputIds, c.inputIds);
        std::vector<std::int32_t> mask(c.maxLength, 0);
        std::fill(mask.begin(), mask.begin() + c.attended, 1);
        EXPECT_EQ(encoded.attentionMask, mask);
        EXPECT_EQ(encoded.tokenTypeIds, std::vector<std::int32_t>(c.maxLength, 0));
        EXPECT_EQ(encoded.tokenPositionForChar, c.positions);
    }
}

TEST(MandarinBertTokenizer, LoadsVocabulariesLineByLine) {
    testsupport::TemporaryFolder folder;
    // Line feeds, carriage return pairs and a missing final line end must give the same four ids.
    // The size check shows that a final line end adds no empty token.
    for (const char* text : {"[PAD]\n[UNK]\n[CLS]\n[SEP]\n", "[PAD]\r\n[UNK]\r\n[CLS]\r\n[SEP]\r\n", "[PAD]\n[UNK]\n[CLS]\n[SEP]"}) {
        testsupport::writeFile(folder / "vocab.txt", text);
        const auto loaded = MandarinBertTokenizer::load(folder / "vocab.txt");
        EXPECT_EQ(loaded.padId, 0);
        EXPECT_EQ(loaded.unkId, 1);
        EXPECT_EQ(loaded.clsId, 2);
        EXPECT_EQ(loaded.sepId, 3);
        EXPECT_EQ(loaded.vocab.size(), 4u);
    }
    // A blank line is a token of its own; a repeated token keeps its later id.
    testsupport::writeFile(folder / "vocab.txt", "[PAD]\n\n[UNK]\n[CLS]\n[SEP]\n中\n中\n");
    const auto gaps = MandarinBertTokenizer::load(folder / "vocab.txt");
    EXPECT_EQ(gaps.unkId, 2);
    EXPECT_EQ(gaps.sepId, 4);
    EXPECT_EQ(gaps.vocab.at(""), 1);
    EXPECT_EQ(gaps.vocab.at("中"), 6);

    // Rewrites the same file and returns the error text, or "(loaded)" if nothing was thrown. An
    // error of another type leaves the lambda and fails the test.
    const auto message = [&](const char* text) {
        testsupport::writeFile(folder / "vocab.txt", text);
        try {
            MandarinBertTokenizer::load(folder / "vocab.txt");
        } catch (const MandarinBertTokenizer::LoadError& error) {
            return error.description();
        }
        return std::string("(loaded)");
    };
    EXPECT_EQ(message(""), "BERT vocab at " + (folder / "vocab.txt").string() + " is empty");
    // A lone line end holds one blank token, so the vocabulary is not empty and the check for
    // special tokens is what fails. With several missing, [CLS] is the one named.
    EXPECT_EQ(message("\n"), "BERT vocab is missing required special token '[CLS]'");
    EXPECT_EQ(message("[CLS]\n[SEP]\n[UNK]\n"), "BERT vocab is missing required special token '[PAD]'");
    EXPECT_ANY_THROW(MandarinBertTokenizer::load(folder / "missing.txt"));
}

}  // namespace
}  // namespace sonavel
