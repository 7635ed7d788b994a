/*
 * Checks how the chunker cuts a text into chunks of whole sentences under a token limit. A
 * scripted tokenizer gives ids to words as it meets them, so a test can work out token counts by
 * hand, and it logs the size of each decoded slice. The chunker encodes the text and decodes
 * slices of the ids back into sentences, so the expected chunks rely on encode and decode agreeing
 * on spaces and marks. The two fail flags turn either direction into an error for the last test.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-text-chunker.hpp"

#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

// Ids are words; a word's closing marks ".", "!", "?" and "..." are tokens of their own, and
// the marks string itself starts with a word-start piece, as a SentencePiece model gives.
class WordTokenizer : public PhononChunkTokenizer {
public:
    std::vector<std::int64_t> encode(const std::string& text) override {
        ++encodes;
        if (failEncode) throw std::runtime_error("encode failed");
        // The loop below would give the same four marks without the leading piece, as it drops a
        // word that is empty once its marks are peeled off.
        if (text == ".!...?") return {id("▁"), id("."), id("!"), id("..."), id("?")};
        std::vector<std::int64_t> ids;
        std::istringstream words(text);
        for (std::string word; words >> word;) {
            std::vector<std::string> marks;
            while (!word.empty()) {
                // Tested before the single marks, or "b0..." would end in three "." ids instead of
                // one "..." id.
                if (word.ends_with("...")) {
                    // Marks are peeled from the back, so each goes in front: "a2?!" yields "!"
                    // first, then "?", and keeps the order "?", "!".
                    marks.insert(marks.begin(), "...");
                    word.resize(word.size() - 3);
                } else if (std::string(".!?").find(word.back()) != std::string::npos) {
                    marks.insert(marks.begin(), std::string(1, word.back()));
                    word.pop_back();
                } else {
                    break;
                }
            }
            if (!word.empty()) ids.push_back(id(word));
            for (const auto& mark : marks) ids.push_back(id(mark));
        }
        return ids;
    }

    std::string decode(std::span<const std::int64_t> ids) override {
        // Logged before the throw, so a failed decode still counts in the log.
        decodedSlices.push_back(ids.size());
        if (failDecode) throw std::runtime_error("decode failed");
        std::string text;
        for (const auto token : ids) {
            const std::string& word = words.at(static_cast<std::size_t>(token));
            const bool mark = word == "." || word == "!" || word == "?" || word == "...";
            // A mark joins the word before it without a space, which undoes the split made by
            // encode.
            text += (text.empty() || mark ? "" : " ") + word;
        }
        return text;
    }

    int encodes = 0;
    std::vector<std::size_t> decodedSlices;
    bool failEncode = false, failDecode = false;

private:
    std::int64_t id(const std::string& word) {
        // The size before the push is the new word's index in words, so ids and words stay each
        // other's inverse. A known word keeps its first id.
        const auto [found, added] = ids.emplace(word, static_cast<std::int64_t>(words.size()));
        if (added) words.push_back(word);
        return found->second;
    }
    std::map<std::string, std::int64_t> ids;
    std::vector<std::string> words;
};

// A sentence of n tokens: n - 1 words and its mark.
std::string sentence(const std::string& stem, int tokens, const std::string& mark = ".") {
    // sentence("a", 3) is "a0 a1.", two words and a mark. The count holds for a single mark token;
    // "?!" is two tokens, so it adds one.
    std::string text;
    for (int i = 0; i < tokens - 1; ++i) text += (i > 0 ? " " : "") + stem + std::to_string(i);
    return text + mark;
}

TEST(PhononTextChunker, PacksWholeSentencesUpToTheLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> sentences;
        int maxTokens;
        std::vector<std::vector<std::size_t>> chunks;  // sentence indices per chunk
    };
    // The sums decide the chunks: 20 + 20 = 40 fits in 50 but 60 does not, and 25 + 25 = 50 still
    // joins. In the last case "?!" makes the first sentence 5 tokens, so 5 + 4 = 9 just fills the
    // limit and the third starts a new chunk.
    const std::vector<Case> cases{
        {"three of twenty at fifty", {sentence("a", 20), sentence("b", 20), sentence("c", 20)}, 50, {{0, 1}, {2}}},
        {"a long sentence stays whole", {sentence("a", 5), sentence("b", 80), sentence("c", 5)}, 50, {{0}, {1}, {2}}},
        {"exactly the limit joins", {sentence("a", 25), sentence("b", 25)}, 50, {{0, 1}}},
        {"a limit below every sentence", {sentence("a", 3), sentence("b", 3)}, -1, {{0}, {1}}},
        {"no sentence end is one chunk", {"just some words"}, 50, {{0}}},
        {"runs of marks stay with their sentence", {sentence("a", 4, "?!"), sentence("b", 4, "..."), sentence("c", 4, "!")}, 9,
         {{0, 1}, {2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (const auto& s : c.sentences) text += (text.empty() ? "" : " ") + s;
        WordTokenizer tokenizer;
        std::vector<std::string> expected;
        for (const auto& indices : c.chunks) {
            std::string chunk;
            for (auto i : indices) chunk += (chunk.empty() ? "" : " ") + c.sentences[i];
            expected.push_back(chunk);
        }
        // The prompt tidying capitalises the first letter and closes a text ending in a word.
        expected.front()[0] = static_cast<char>(std::toupper(expected.front()[0]));
        if (std::isalnum(static_cast<unsigned char>(text.back()))) expected.back() += ".";
        EXPECT_EQ(PhononTextChunker::splitIntoBestSentences(text, tokenizer, c.maxTokens), expected);
        // One decode per sentence, not per chunk: the first case decodes three times for its two
        // chunks.
        EXPECT_EQ(tokenizer.decodedSlices.size(), c.sentences.size());
    }
}

TEST(PhononTextChunker, EmptyTextGivesNoChunkAfterOneEmptyDecode) {
    for (const char* text : {"", "   \n"}) {
        // A new tokenizer for each text, since the log of slices is never cleared.
        WordTokenizer tokenizer;
        EXPECT_TRUE(PhononTextChunker::splitIntoBestSentences(text, tokenizer, 50).empty());
        EXPECT_EQ(tokenizer.decodedSlices, std::vector<std::size_t>{0});
    }
}

TEST(PhononTextChunker, ChunkNormalisesFirst) {
    WordTokenizer tokenizer;
    // chunk runs the normaliser before it splits, while splitIntoBestSentences below leaves the
    // "$5" as written.
    EXPECT_EQ(PhononTextChunker::chunk("Cost: $5.", tokenizer, 50), std::vector<std::string>{"Cost, 5 dollars."});
    WordTokenizer plain;
    EXPECT_EQ(PhononTextChunker::splitIntoBestSentences("Cost: $5.", plain, 50), std::vector<std::string>{"Cost: $5."});
}

TEST(PhononTextChunker, TokenizerErrorsReachTheCaller) {
    WordTokenizer failingEncode;
    failingEncode.failEncode = true;
    EXPECT_THROW(PhononTextChunker::splitIntoBestSentences("One. Two.", failingEncode, 50), std::runtime_error);
    WordTokenizer failingDecode;
    failingDecode.failDecode = true;
    EXPECT_THROW(PhononTextChunker::chunk("One. Two.", failingDecode, 50), std::runtime_error);
    // The text has two sentences, so a chunker that carried on would log two slices.
    EXPECT_EQ(failingDecode.decodedSlices.size(), 1u);  // stops at the first error
}

}  // namespace
}  // namespace sonavel
