#include <algorithm>
#include <cctype>
#include <sstream>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Pieces = std::vector<std::string>;
using V = AsrModelVersion;

TEST(WordPiecesTest, WordRules) {
    EXPECT_EQ(AsrManager::trailingWordStartIndex({"▁the", "▁cat", "s"}), 1u);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({"▁the", "s"}), std::nullopt);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({"s", "t"}), std::nullopt);
    EXPECT_EQ(AsrManager::trailingWordStartIndex({"▁a", " b", "c"}), 1u);  // a blank begins a word too

    struct Start {
        Pieces pieces;
        std::size_t index;
        bool starts;
    };
    for (const auto& row : {Start{{"▁,"}, 0, false}, Start{{"▁-", "year"}, 0, true}, Start{{"▁-"}, 0, false},
                            Start{{"▁-", "▁year"}, 0, false}, Start{{"▁-", "!"}, 0, false}, Start{{"▁'", "tis"}, 0, true},
                            Start{{"▁cat"}, 0, true}, Start{{"▁"}, 0, true}, Start{{"cat"}, 0, false}, Start{{"▁cat"}, 1, false}}) {
        SCOPED_TRACE(row.pieces.front());
        EXPECT_EQ(AsrManager::startsWordPiece(row.pieces, row.index), row.starts);
    }

    struct Extent {
        Pieces pieces;
        std::size_t from;
        std::size_t end;
    };
    for (const auto& row : {Extent{{"▁don", "'", "t", "▁go"}, 0, 3}, Extent{{"▁yes", ",", "▁no"}, 0, 1},
                            Extent{{"▁well", "-", "known", "!"}, 0, 3}, Extent{{"▁it", "'"}, 0, 1},
                            Extent{{"▁it", "'", "!"}, 0, 1}, Extent{{"▁a", "b", "", "c", "▁d"}, 0, 4},
                            Extent{{"▁rock", "\u2019", "n"}, 0, 3}}) {
        SCOPED_TRACE(row.pieces.front());
        EXPECT_EQ(AsrManager::wordExtent(row.pieces, row.from), row.end);
    }

    const Pieces dont = {"▁Don", "\u2019", "t", ","};
    EXPECT_EQ(AsrManager::wordCore(dont), "don't");
    EXPECT_EQ(AsrManager::wordCore(Pieces{"▁", "\"", "«"}), "");
    EXPECT_EQ(AsrManager::wordCore(Pieces{"▁Ärger", "!"}), "ärger");

    EXPECT_TRUE(AsrManager::spellingsAgree("colour", "color"));
    EXPECT_TRUE(AsrManager::spellingsAgree("ab", "abc"));
    EXPECT_FALSE(AsrManager::spellingsAgree("a", "b"));
    EXPECT_FALSE(AsrManager::spellingsAgree("", "a"));
    EXPECT_FALSE(AsrManager::spellingsAgree("cat", "dog"));  // 2 × 3 > 3
    EXPECT_TRUE(AsrManager::spellingsAgree("a", "ab"));  // too short for the prefix rule: 2 × 1 ≤ 2

    EXPECT_TRUE(AsrManager::opensMidWord({"", "<unk>", "ing", "▁a"}, V::v3));
    EXPECT_FALSE(AsrManager::opensMidWord({"▁a", "b"}, V::v3));
    EXPECT_FALSE(AsrManager::opensMidWord({"", "<unk>"}, std::nullopt));
    EXPECT_FALSE(AsrManager::opensMidWord({"ing"}, V::tdtJa));

    EXPECT_EQ(AsrManager::stableTokenCount({"あ", "い", "う", "え"}, {0, 5, 20, 30}, V::tdtJa), 2u);
    EXPECT_EQ(AsrManager::stableTokenCount({"あ", "い", "う"}, {0, 5, 20, 30}, V::tdtJa), 0u);
    EXPECT_EQ(AsrManager::stableTokenCount({"あ", "い"}, {25, 30}, V::tdtJa), 0u);  // index 0 is no stable prefix
    EXPECT_EQ(AsrManager::stableTokenCount({"▁the", "▁cat", "s"}, {}, std::nullopt), 1u);
    EXPECT_EQ(AsrManager::stableTokenCount({"▁the", "s"}, {1, 2}, V::v2), 0u);

    const auto records = AsrManager::words({"s", "▁Don", "'", "t", ",", "▁go", "ne"}, {1, 3, 4, 5, 6, 8, 9}, 6);
    EXPECT_EQ(records, (std::vector<AsrManager::WordRecord>{{"don't", 3, 1}, {"go", 8, 5}}));  // "ne" lies past the limit
    EXPECT_EQ(AsrManager::firstWordPieces({"s", ",", "▁go", "ne", "▁x"}), (Pieces{"▁go", "ne"}));
    EXPECT_TRUE(AsrManager::firstWordPieces({"s", "▁,"}).empty());
}

// Pieces of a small BPE model trained with Debian's spm_train, with sentences encoded by
// spm_encode: the words found in the pieces are the sentence's own words.
TEST(WordPiecesTest, WordsOfATrainedModelsPieces) {
    testsupport::TemporaryFolder folder;
    std::string corpus;
    for (int i = 0; i < 40; ++i) {
        corpus += "The cat saw the dog. Hello, hello! Don't stop: well-known readers read; ";
        corpus += "Going going gone? the thing things thinking it's rock-solid\n";
    }
    testsupport::writeFile(folder / "corpus.txt", corpus);
    testsupport::runTool({"spm_train", "--input=" + (folder / "corpus.txt").string(), "--model_prefix=" + (folder / "pieces").string(),
                          "--vocab_size=70", "--model_type=bpe", "--hard_vocab_limit=false", "--character_coverage=1.0",
                          "--minloglevel=2"});
    const std::vector<std::string> sentences = {"Hello, the cat saw things.", "Don't stop thinking, readers!",
                                                "well-known dog: going gone?", "it's rock-solid thinking"};
    std::string input;
    for (const auto& sentence : sentences) input += sentence + "\n";
    testsupport::writeFile(folder / "input.txt", input);
    testsupport::runTool({"spm_encode", "--model=" + (folder / "pieces.model").string(), "--output_format=piece",
                          "--input=" + (folder / "input.txt").string(), "--output=" + (folder / "pieces.txt").string()});
    std::istringstream lines(testsupport::readFile(folder / "pieces.txt"));
    for (const auto& sentence : sentences) {
        SCOPED_TRACE(sentence);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        Pieces pieces;
        std::istringstream split(line);
        for (std::string piece; split >> piece;) pieces.push_back(piece);
        ASSERT_GT(pieces.size(), 4u);

        // The sentence's words, lower-cased and stripped of outer punctuation.
        std::vector<std::string> expected;
        std::istringstream words(sentence);
        for (std::string word; words >> word;) {
            std::ranges::transform(word, word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            const auto first = word.find_first_not_of(",.!?:;");
            const auto last = word.find_last_not_of(",.!?:;");
            expected.push_back(word.substr(first, last - first + 1));
        }
        std::vector<int> frames(pieces.size());
        for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = int(3 * i);
        std::vector<std::string> cores;
        for (const auto& record : AsrManager::words(pieces, frames, pieces.size())) {
            EXPECT_TRUE(pieces[record.start].starts_with("▁"));
            EXPECT_EQ(record.frame, frames[record.start]);
            cores.push_back(record.core);
        }
        EXPECT_EQ(cores, expected);

        // Everything before the last word is stable: as many pieces as the sentence without it.
        const auto trailing = AsrManager::trailingWordStartIndex(pieces);
        ASSERT_TRUE(trailing);
        EXPECT_EQ(AsrManager::stableTokenCount(pieces, frames, V::v3), *trailing);
        EXPECT_EQ(pieces[*trailing].substr(0, 3), "▁");
        EXPECT_EQ(AsrManager::wordCore(std::span(pieces).subspan(*trailing)), expected.back());
        EXPECT_FALSE(AsrManager::opensMidWord(pieces, V::v3));
        EXPECT_EQ(AsrManager::opensMidWord(Pieces(pieces.begin() + 1, pieces.end()), V::v3), !pieces[1].starts_with("▁"));
    }
}

// Seam reconciliation. Previous pieces "▁i ▁saw ▁the ▁ca t" or similar, each case with
// global frames; ids are positions in a small table of pieces.
class SeamTest : public ::testing::Test {
protected:
    struct Side {
        Pieces pieces;
        std::vector<int> frames;
    };
    std::vector<int> idsOf(const Pieces& pieces) {
        std::vector<int> ids;
        for (const auto& piece : pieces) {
            auto found = std::ranges::find(table, piece);
            if (found == table.end()) found = table.insert(table.end(), piece);
            ids.push_back(int(found - table.begin()));
        }
        return ids;
    }
    AsrManager::SeamDrops reconcile(const Side& previous, std::size_t trailing, const Side& current, std::size_t floor = 0,
                                    const Side& suppressed = {}) {
        return AsrManager::reconcileFinalWindowSeam(idsOf(previous.pieces), previous.frames, trailing, idsOf(current.pieces),
                                                    current.frames, current.pieces, previous.pieces, suppressed.pieces,
                                                    suppressed.frames, floor, 5, 10);
    }
    Pieces table;
};

TEST_F(SeamTest, Guards) {
    const Side previous{{"▁the", "▁big", "▁ca", "t"}, {10, 14, 20, 22}};
    const Side current{{"▁ca", "t", "▁sat"}, {21, 23, 30}};
    EXPECT_EQ(reconcile(previous, 0, current), AsrManager::SeamDrops{});
    EXPECT_EQ(reconcile(previous, 4, current), AsrManager::SeamDrops{});
    EXPECT_EQ(reconcile(previous, 2, {}), AsrManager::SeamDrops{});
    EXPECT_EQ(reconcile({previous.pieces, {10, 14}}, 2, current), AsrManager::SeamDrops{});  // frames of another length
    EXPECT_EQ(reconcile(previous, 2, {current.pieces, {21}}), AsrManager::SeamDrops{});
}

TEST_F(SeamTest, TrailingWordsKeptAndDropped) {
    const Side previous{{"▁the", "▁big", "▁ca", "t"}, {10, 14, 20, 22}};
    struct Row {
        const char* name;
        Side current;
        AsrManager::SeamDrops drops;
        std::size_t floor = 0;
        Side suppressed{};
    };
    const Row rows[] = {
        // The trailing word decoded again and nothing past the accepted end: its copy goes.
        {"re-decoded, stays within", {{"▁ca", "t"}, {21, 23}}, {0, 2}},
        {"re-decoded, runs past", {{"▁ca", "t", "▁sat"}, {21, 23, 30}}, {0, 2}},
        // The same word was suppressed before the restart's threshold: no copy to drop.
        // In other pieces, so only the word rule sees the copy; unless the window
        // suppressed the word before its threshold, when the copy is a word of its own.
        {"re-decoded in other pieces", {{"▁c", "at", "▁sat"}, {21, 23, 30}}, {0, 2}},
        {"re-decoded and suppressed", {{"▁c", "at", "▁sat"}, {21, 23, 30}}, {0, 0}, 0, {{"▁ca", "t"}, {19, 21}}},
        // Another word where the trailing word was, nothing like it nearby: the trailing word goes.
        {"another word runs past", {{"▁hat", "▁sat"}, {21, 30}}, {2, 0}},
        {"another word stays within", {{"▁hat", "▁sat"}, {21, 26}}, {0, 0}},
        // Every current word confirms a previous one: the previous stays whole.
        {"all confirmed", {{"▁the", "▁big"}, {11, 15}}, {0, 2}},
        // A lead-in continuing a word from before the window is passed over.
        {"lead-in", {{"g", "▁ca", "t", "▁sat"}, {15, 20, 22, 31}}, {0, 3}},
        // Punctuation before the cut frame is passed over; the trailing word is kept.
        {"punctuation", {{",", "▁ca", "t", "▁sat"}, {18, 20, 22, 31}}, {0, 3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reconcile(previous, 2, row.current, row.floor, row.suppressed), row.drops);
    }
    // A word said again right after the re-decoded trailing word stays.
    const Side readers{{"▁the", "▁read", "er", "s"}, {201, 205, 207, 209}};
    EXPECT_EQ(reconcile(readers, 1, {{"▁the", "▁read", "er", "s", "▁read", "▁w"}, {201, 205, 207, 209, 213, 217}}),
              (AsrManager::SeamDrops{0, 4}));
    // The previous window ended on a bare word mark: the window's whole word replaces it.
    const Side bare{{"▁go", "ne", ";", "▁"}, {99, 101, 103, 107}};
    EXPECT_EQ(reconcile(bare, 3, {{";", "▁", "it", "'", "s", "▁r"}, {103, 107, 109, 111, 113, 117}}), (AsrManager::SeamDrops{1, 1}));
    EXPECT_EQ(reconcile(bare, 3, {{"▁", "it"}, {107, 109}}), (AsrManager::SeamDrops{1, 0}));
}

TEST_F(SeamTest, CutsNeverBelowTheFloorOrAConfirmedWord) {
    const Side previous{{"▁i", "▁saw", "▁the", "▁cat"}, {2, 6, 10, 14}};
    // "thee" sits where "the" was, and the following "cat" aligns it: a CUT at "the".
    const Side misheard{{"▁thee", "▁cat", "▁sat"}, {10, 14, 25}};
    EXPECT_EQ(reconcile(previous, 3, misheard), (AsrManager::SeamDrops{2, 0}));
    // A floor above "the" holds the cut off: the walk moves on to "cat", which it keeps.
    EXPECT_EQ(reconcile(previous, 3, misheard, 3), (AsrManager::SeamDrops{0, 2}));
    // "the" already confirmed by the window: no cut at it, only the trailing word goes.
    const Side confirmed{{"▁the", "▁hte", "▁cat", "▁sat"}, {10, 11, 14, 25}};
    EXPECT_EQ(reconcile(previous, 3, confirmed), (AsrManager::SeamDrops{1, 1}));
    // Aligned by the words that follow: "sow" two frames from "saw", then "the" and "cat".
    const Side aligned{{"▁sow", "▁the", "▁cat", "▁sat"}, {8, 10, 14, 25}};
    EXPECT_EQ(reconcile(previous, 3, aligned), (AsrManager::SeamDrops{3, 0}));
    EXPECT_EQ(reconcile(previous, 3, aligned, 2), (AsrManager::SeamDrops{0, 3}));
    // Nothing follows to align by: the nearest previous word, when spelled alike.
    EXPECT_EQ(reconcile(previous, 3, {{"▁sow", "▁sat"}, {7, 25}}), (AsrManager::SeamDrops{3, 0}));
    EXPECT_EQ(reconcile(previous, 3, {{"▁dog", "▁sat"}, {7, 25}}), (AsrManager::SeamDrops{1, 0}));
}

}  // namespace
}  // namespace sonavel
