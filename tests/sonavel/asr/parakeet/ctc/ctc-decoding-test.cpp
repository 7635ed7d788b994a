/*
 * Checks greedy and beam-search decoding of CTC output, in which each frame holds one log
 * probability per token and a blank id separates repeats. The beam search is compared with an
 * exhaustive search over small random matrices, with and without a language model, and both
 * decoders are run on arrays with unusual memory layouts. Hand-made matrices cover narrow beams,
 * collapsing and the moment at which a word is scored. Most tests share one piece table, with 3 as
 * the blank id.
 */
#include "sonavel/asr/parakeet/ctc/ctc-decoding.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/ctc/arpa-language-model.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

const TokenIdMap pieces = {{0, "\u2581a"}, {1, "b"}, {2, "\u2581c"}, {4, "\u2581"}};

// Draws random scores and normalises each row by subtracting the log of the summed exponentials,
// so that the probabilities of a frame add up to 1. The first pass must finish before the second,
// which needs the whole sum.
CtcLogProbMatrix randomLogProbs(std::mt19937& random, int frames, int width) {
    std::uniform_real_distribution<float> logit(-3.0f, 3.0f);
    CtcLogProbMatrix rows(frames, std::vector<float>(width));
    for (auto& row : rows) {
        double sum = 0;
        for (float& value : row) sum += std::exp(value = logit(random));
        for (float& value : row) value -= static_cast<float>(std::log(sum));
    }
    return rows;
}

// What the language model adds to a collapsed token sequence: each word scored once it is
// complete, with the bonus.
double languageModelScore(const std::vector<int>& ids, const ARPALanguageModel& lm, float weight, float bonus) {
    double total = 0;
    std::string word;
    std::optional<std::string> previous;
    auto complete = [&] {
        // A mark at the very start, or one that follows another mark, completes nothing and must
        // not earn a bonus.
        if (word.empty()) return;
        total += bonus + weight * lm.score(word, previous);
        previous = word;
        word.clear();
    };
    for (int id : ids) {
        auto found = pieces.find(id);
        std::string piece = found == pieces.end() ? "" : found->second;
        if (piece.starts_with("\u2581")) {
            complete();
            // The word-start mark takes three bytes in UTF-8.
            piece = piece.substr(3);
        }
        word += piece;
    }
    complete();
    return total;
}

// Sums every alignment of every frame labelling that collapses to the same tokens, and
// picks the best sequence: the exact answer that a wide enough beam search must find.
std::string bruteForceDecode(const CtcLogProbMatrix& rows, int blankId, const ARPALanguageModel* lm, float weight,
                             float bonus) {
    // The width is read from the first row, so there must be at least one frame.
    const int frames = static_cast<int>(rows.size()), width = static_cast<int>(rows[0].size());
    std::map<std::vector<int>, double> probability;
    std::vector<int> labels(frames, 0);
    for (;;) {
        std::vector<int> collapsed;
        double logP = 0;
        for (int t = 0; t < frames; ++t) {
            logP += rows[t][labels[t]];
            // A label counts if it is not blank and differs from the label of the frame before.
            // With 3 as blank, 0 0 3 0 collapses to 0 0: the repeat is merged, but the blank keeps
            // the last 0 apart.
            if (labels[t] != blankId && (t == 0 || labels[t] != labels[t - 1])) collapsed.push_back(labels[t]);
        }
        // Different labellings can collapse to the same tokens, and their probabilities add up.
        // Taking only the best single path could pick another answer.
        probability[collapsed] += std::exp(logP);
        // Counts through the labellings like an odometer whose first frame turns fastest. Once all
        // frames have rolled over to 0, t reaches frames and every combination has been seen, 4^5
        // = 1024 at most in the test below.
        int t = 0;
        while (t < frames && ++labels[t] == width) labels[t++] = 0;
        if (t == frames) break;
    }
    const std::vector<int>* best = nullptr;
    double bestScore = -1e300;
    for (const auto& [ids, p] : probability) {
        double score = std::log(p) + (lm ? languageModelScore(ids, *lm, weight, bonus) : 0.0);
        if (score > bestScore) bestScore = score, best = &ids;
    }
    return decodeCtcTokenIds(*best, pieces);
}

// Three tokens over at most five frames allow no more than 1 + 3 + 9 + 27 + 81 + 243 = 364
// sequences. A beam of 1000 with all 4 candidates per frame therefore drops nothing, and the
// result must equal the exhaustive one.
TEST(CtcDecodingTest, WideBeamSearchFindsTheMostProbableLabelling) {
    std::mt19937 random(3);
    ARPALanguageModel lm;
    lm.unigrams["a"] = {-0.5f, -0.1f};
    lm.unigrams["ab"] = {-3.0f, 0.0f};
    lm.unigrams["c"] = {-1.0f, -0.7f};
    lm.bigrams["a"]["c"] = {-0.05f, 0.0f};
    int agreed = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const int frames = 2 + trial % 4;
        const auto rows = randomLogProbs(random, frames, 4);
        // Odd trials use the model and get 3 or 5 frames; even ones go without it and get 2 or 4.
        const bool withLm = trial % 2 == 1;
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        std::string expected = bruteForceDecode(rows, 3, withLm ? &lm : nullptr, 0.8f, 0.3f);
        std::string found = ctcBeamSearch(rows, pieces, withLm ? &lm : nullptr, 1000, 0.8f, 0.3f, 3, 4);
        EXPECT_EQ(found, expected);
        agreed += found == expected;
    }
    EXPECT_EQ(agreed, 60);
}

TEST(CtcDecodingTest, NarrowBeamsAndCandidateCutsStillDecodeTheDominantPath) {
    // Frames clearly spelling ▁a b (blank) ▁c.
    CtcLogProbMatrix rows = {{-0.1f, -5, -5, -3}, {-5, -0.1f, -5, -3}, {-5, -5, -5, -0.05f}, {-5, -5, -0.1f, -3}};
    // With a single candidate per frame only the best entry survives: 0, 1, blank, 2, which reads
    // "ab c".
    EXPECT_EQ(ctcBeamSearch(rows, pieces, nullptr, 2, 0, 0, 3, 1), "ab c");
    EXPECT_EQ(ctcBeamSearch(rows, pieces, nullptr, 0, 0, 0, 3, 3), "");
    EXPECT_EQ(ctcBeamSearch({}, pieces, nullptr, 4, 0, 0, 3, 3), "");
    EXPECT_EQ(ctcBeamSearch({{}}, pieces, nullptr, 4, 0, 0, 3, 3), "");
    // Without a model, weight and bonus change nothing.
    EXPECT_EQ(ctcBeamSearch(rows, pieces, nullptr, 4, 50, -50, 3, 3), "ab c");
}

TEST(CtcDecodingTest, GreedyDecodingCollapsesRepeatsAndBlanks) {
    const TokenIdMap vocabulary = {{5, "\u2581he"}, {6, "llo"}, {7, "\u2581world"}};
    auto oneHot = [](int id) {
        std::vector<float> row(9, -10.0f);
        row[id] = -0.1f;
        return row;
    };
    struct Case {
        CtcLogProbMatrix rows;
        std::string expected;
    };
    // A blank between two equal tokens keeps both, while a frame without values is passed over and
    // does not, so the second case yields one "he". A frame with minus infinity throughout adds no
    // text, and decoding goes on with the next frame.
    const Case cases[] = {
        {{oneHot(5), oneHot(5), oneHot(8), oneHot(5)}, "he he"},
        {{oneHot(5), {}, oneHot(5)}, "he"},
        {{oneHot(5), oneHot(6), oneHot(8), oneHot(7)}, "hello world"},
        {{std::vector<float>(9, -1.0f)}, ""},  // a tie picks id 0, which has no piece
        {{oneHot(2), oneHot(3)}, ""},
        {{std::vector<float>(9, minusInfinity), oneHot(6)}, "llo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ctcGreedyDecode(c.rows, vocabulary, 8), c.expected);
    }
    EXPECT_EQ(decodeCtcTokenIds({5, 6, 7}, vocabulary), "hello world");
    EXPECT_EQ(decodeCtcTokenIds({1, 2}, vocabulary), "");
}

TEST(CtcDecodingTest, ArraysAreReadThroughTheirStrides) {
    std::mt19937 random(9);
    const auto rows = randomLogProbs(random, 5, 4);
    // Padded rows (4 values in rows of 16), and a transposed view (vocabulary-major storage).
    auto padded = MultiArray::make({1, 5, 4}, MultiArrayDataType::float32);
    // If the array were packed tightly, the padded case would no longer test strides.
    ASSERT_FALSE(padded->isContiguous());
    auto storage = std::make_shared<std::vector<float>>(20);
    for (int t = 0; t < 5; ++t)
        for (int v = 0; v < 4; ++v) (*storage)[v * 5 + t] = rows[t][v];
    // Strides 20, 1 and 5 place frame t and token v at t + 5v, the order in which the storage was
    // filled. The release callback holds a share of the storage, so the borrowed memory lives as
    // long as the callback does.
    auto transposed = MultiArray::borrowing(storage->data(), storage->size() * sizeof(float), {1, 5, 4},
                                            MultiArrayDataType::float32, {20, 1, 5}, [storage] {});
    // The offset t * 4 counts values, not storage positions; in storage, the rows start 16 apart.
    for (int t = 0; t < 5; ++t) platform::writeFloats(*padded, rows[t], t * 4);
    for (const auto* array : {padded.get(), transposed.get()}) {
        EXPECT_EQ(ctcRows(*array), rows);
        EXPECT_EQ(ctcGreedyDecode(*array, pieces, 3), ctcGreedyDecode(rows, pieces, 3));
        EXPECT_EQ(ctcBeamSearch(*array, pieces, nullptr, 8, 0, 0, 3, 4), ctcBeamSearch(rows, pieces, nullptr, 8, 0, 0, 3, 4));
    }
    // The leading dimension of 1 is required, so a plain frames-by-tokens array is refused.
    auto flat = MultiArray::make({5, 4}, MultiArrayDataType::float32);
    EXPECT_THROW(ctcRows(*flat), std::invalid_argument);
}

TEST(CtcDecodingTest, LanguageModelScoresWordsWhenTheNextOneStarts) {
    // ▁new then ▁york: "new" is scored when ▁york is proposed, "york" after new at the end.
    const TokenIdMap words = {{0, "\u2581new"}, {1, "\u2581york"}, {2, "\u2581"}};
    ARPALanguageModel lm;
    lm.unigrams["new"] = {-1.0f, 0.0f};
    lm.unigrams["york"] = {-6.0f, 0.0f};
    lm.bigrams["new"]["york"] = {-0.2f, 0.0f};
    // Acoustically york and the lone mark are equally likely on frame 2. With the bonus for
    // a second word, the bigram makes york win; backed off to its unigram it loses.
    CtcLogProbMatrix rows = {{-0.01f, -9, -9, -9}, {-9, -9, -9, -0.01f}, {-9, -0.7f, -0.7f, -9}};
    // Both endings contain "new", worth 0.5 - 1.0. The bigram adds 0.5 - 0.2 = 0.3 for "york", so
    // two words beat one. Once the bigrams are cleared, "york" costs 0.5 - 6.0 = -5.5 and the lone
    // mark wins.
    EXPECT_EQ(ctcBeamSearch(rows, words, &lm, 8, 1.0f, 0.5f, 3, 3), "new york");
    lm.bigrams.clear();
    EXPECT_EQ(ctcBeamSearch(rows, words, &lm, 8, 1.0f, 0.5f, 3, 3), "new");
    // Minus infinity is the log of probability zero, so adding it must leave the other value as it
    // was. The last line adds 0.25 and 0.5 in the log domain.
    EXPECT_FLOAT_EQ(logAddExp(minusInfinity, -2.0f), -2.0f);
    EXPECT_FLOAT_EQ(logAddExp(-2.0f, minusInfinity), -2.0f);
    EXPECT_NEAR(logAddExp(std::log(0.25f), std::log(0.5f)), std::log(0.75f), 1e-6);
}

}  // namespace
}  // namespace sonavel
