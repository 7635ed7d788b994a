#include <random>

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"

namespace sonavel {
namespace {

using Tokens = std::vector<DecodedToken>;

ChunkProcessor merger(double overlapSeconds = 2.0) {
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0, overlapSeconds);
}

// (id, frame) pairs; confidence and duration tell the copies apart where a test needs it.
Tokens tokens(std::initializer_list<std::pair<int, std::int64_t>> pairs, float confidence = 0.9f, std::int64_t duration = 1) {
    Tokens list;
    for (const auto& [id, frame] : pairs) list.push_back({id, frame, confidence, duration});
    return list;
}

std::vector<int> ids(const Tokens& list) {
    std::vector<int> result;
    for (const auto& token : list) result.push_back(token.token);
    return result;
}

std::vector<std::int64_t> frames(const Tokens& list) {
    std::vector<std::int64_t> result;
    for (const auto& token : list) result.push_back(token.timestamp);
    return result;
}

TEST(ChunkTokenMergingTest, TheMergeCases) {
    const auto m = merger();
    EXPECT_EQ(m.mergeChunks({}, tokens({{1, 5}})), tokens({{1, 5}}));
    EXPECT_EQ(m.mergeChunks(tokens({{1, 5}}), {}), tokens({{1, 5}}));
    // Left ends at frame 99 (8.0 s) where right begins: joined without matching, even a repeat.
    EXPECT_EQ(ids(m.mergeChunks(tokens({{1, 90}, {2, 99}}), tokens({{2, 100}, {3, 110}}))), (std::vector<int>{1, 2, 2, 3}));
    // A right overlap of one token: the midpoint decides (8.8 s between 9.6 s and 8.0 s).
    EXPECT_EQ(ids(m.mergeChunks(tokens({{1, 100}, {2, 105}, {3, 110}, {4, 119}}), tokens({{9, 108}, {5, 150}}))),
              (std::vector<int>{1, 2, 3, 5}));
    // Adjacent frames whose times round across each other (5 × 0.08 + 0.08 > 6 × 0.08) are no overlap.
    EXPECT_EQ(ids(m.mergeChunks(tokens({{1, 2}, {2, 5}}), tokens({{3, 6}, {4, 7}}))), (std::vector<int>{1, 2, 3, 4}));

    // Left overlap of 6 tokens with a run of 3: the run anchors the merge (3 ≥ 6 / 2).
    const Tokens left6 = tokens({{1, 100}, {2, 104}, {3, 108}, {4, 112}, {5, 116}, {6, 120}});
    const Tokens right3 = tokens({{7, 98}, {3, 108}, {4, 112}, {5, 116}, {8, 124}, {9, 130}}, 0.5f);
    const auto run3 = m.mergeChunks(left6, right3);
    EXPECT_EQ(ids(run3), (std::vector<int>{1, 2, 3, 4, 5, 8, 9}));
    EXPECT_EQ(run3[2].confidence, 0.9f);  // anchors keep the left copy
    // A best run of 2 leaves it to the common subsequence: 2, 3 then 5, 6 with a gap.
    const Tokens right2 = tokens({{2, 104}, {3, 108}, {11, 110}, {12, 111}, {5, 116}, {6, 120}, {9, 130}}, 0.5f);
    EXPECT_EQ(ids(m.mergeChunks(left6, right2)), (std::vector<int>{1, 2, 3, 11, 12, 5, 6, 9}));  // the longer right gap

    // The tolerance is strict: with an overlap of 2.56 s, equal ids 16 frames (1.28 s) apart
    // do not agree and the midpoint splits; 15 frames apart they anchor the merge.
    const auto wide = merger(2.56);
    EXPECT_EQ(ids(wide.mergeChunks(tokens({{1, 0}, {9, 20}}), tokens({{1, 16}, {8, 17}, {3, 40}}))), (std::vector<int>{1, 3}));
    EXPECT_EQ(ids(wide.mergeChunks(tokens({{1, 0}, {9, 20}}), tokens({{1, 15}, {8, 17}, {3, 40}}))), (std::vector<int>{1, 8, 3}));
}

TEST(ChunkTokenMergingTest, CaseVariantsAndSpliceSafeIds) {
    const TokenVocabulary vocabulary{{17, "\u2581The"}, {42, "\u2581the"}, {5, "\u2581Hello"}, {3, "\u2581HELLO"}, {8, "ing"},
                                     {9, "."},          {10, "\u2581"},    {11, " x"},         {12, "ß"},           {13, "\u2581…"}};
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);
    ASSERT_TRUE(variants);
    EXPECT_EQ(*variants, (std::map<int, int>{{17, 42}, {42, 42}, {5, 3}, {3, 3}}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "a"}, {2, "b"}}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}));
    EXPECT_EQ(*ChunkProcessor::spliceSafeTokenIds(vocabulary), (std::set<int>{17, 42, 5, 3, 9, 10, 11, 13}));
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));

    // 17 on the left agrees with 42 on the right: they anchor the merge; without the map
    // nothing agrees and the midpoint drops both copies' neighbours differently.
    const auto m = merger();
    const Tokens left = tokens({{1, 100}, {17, 110}});
    const Tokens right = tokens({{42, 104}, {9, 120}});
    EXPECT_EQ(ids(m.mergeChunks(left, right, std::nullopt, variants)), (std::vector<int>{1, 17, 9}));
    EXPECT_EQ(ids(m.mergeChunks(left, right)), (std::vector<int>{1, 9}));
}

TEST(ChunkTokenMergingTest, SeamTimingAndSeamWords) {
    const auto m = merger();
    // The right copy 3 frames after the right window's decode start, the left 10 before the left's end: left timing.
    const SeamWindows seam{{0, 130}, {117, 300}};
    const Tokens left = tokens({{1, 110}, {2, 118}, {3, 120}}, 0.9f, 1);
    const Tokens rightNear = tokens({{2, 120}, {3, 122}, {4, 140}}, 0.5f, 2);
    const auto near = m.mergeChunks(left, rightNear, std::nullopt, std::nullopt, seam);
    EXPECT_EQ(frames(near), (std::vector<std::int64_t>{110, 118, 120, 140}));
    EXPECT_EQ(near[1].duration, 1);
    // Six frames in: the right timing.
    const Tokens leftLate = tokens({{1, 110}, {2, 121}, {3, 124}}, 0.9f, 1);
    const Tokens rightDeep = tokens({{2, 123}, {3, 125}, {4, 140}}, 0.5f, 2);
    const auto deep = m.mergeChunks(leftLate, rightDeep, std::nullopt, std::nullopt, SeamWindows{{0, 130}, {117, 300}});
    EXPECT_EQ(frames(deep), (std::vector<std::int64_t>{110, 123, 125, 140}));
    EXPECT_EQ(deep[1].duration, 2);
    EXPECT_EQ(deep[1].confidence, 0.9f);

    // The last anchor inside a word whose next right piece continues it: the word comes whole from the right.
    const std::set<int> safe{1, 2, 5, 7};  // word starts
    const Tokens l = tokens({{1, 100}, {2, 104}, {3, 106}, {4, 108}});     // ▁a ▁b-c-d
    const Tokens r = tokens({{2, 104}, {3, 106}, {6, 108}, {7, 112}}, 0.5f);  // ▁b-c-e ▁f
    EXPECT_EQ(ids(m.mergeChunks(l, r, safe)), (std::vector<int>{1, 2, 3, 6, 7}));
    // No right word start before the anchor: the word is completed from the left, the right continues at its next word.
    const Tokens rNoStart = tokens({{3, 106}, {4, 108}, {6, 109}, {7, 112}}, 0.5f);
    EXPECT_EQ(ids(m.mergeChunks(tokens({{1, 100}, {3, 106}, {4, 108}, {9, 109}}), rNoStart, std::set<int>{1, 5, 7})),
              (std::vector<int>{1, 3, 4, 9, 7}));
}

TEST(ChunkTokenMergingTest, IdenticalOverlapsMergeBackToTheStream) {
    // One stream cut into two windows that share an overlap: every cut place and overlap
    // length gives the stream back.
    std::mt19937 random(1217);
    for (int round = 0; round < 60; ++round) {
        Tokens stream;
        std::int64_t frame = 0;
        for (int i = 0; i < 40; ++i) {
            frame += std::uniform_int_distribution<std::int64_t>(1, 6)(random);
            stream.push_back({i, frame, 0.9f, 1});
        }
        const auto m = merger(2.0);
        for (std::int64_t cut = stream.front().timestamp; cut <= stream.back().timestamp; cut += 3) {
            for (const std::int64_t overlap : {1, 4, 10, 25, 40}) {
                Tokens left;
                Tokens right;
                for (const auto& token : stream) {
                    if (token.timestamp < cut + overlap) left.push_back(token);
                    if (token.timestamp >= cut) right.push_back(token);
                }
                SCOPED_TRACE(::testing::Message() << "round " << round << " cut " << cut << " overlap " << overlap);
                ASSERT_EQ(m.mergeChunks(left, right), stream);
            }
        }
    }
}

TEST(ChunkTokenMergingTest, MonotonicTimestampsAndSeamWordDuplicates) {
    EXPECT_EQ(frames(ChunkProcessor::enforceMonotonicTimestamps(tokens({{1, 5}, {2, 3}, {3, 4}, {4, 9}}))),
              (std::vector<std::int64_t>{5, 5, 5, 9}));
    const TokenVocabulary vocabulary{{1, "\u2581the"}, {2, "\u2581The"}, {3, "\u2581end."}, {4, "\u2581End"}, {5, "\u2581go"},
                                     {6, "s"}};
    const auto m = merger(2.0);  // 25 frames
    struct Row {
        std::vector<std::pair<int, std::int64_t>> input;
        std::vector<int> kept;
    };
    const std::vector<Row> rows{
        {{{1, 100}, {2, 120}}, {1}},
        {{{2, 100}, {1, 120}}, {1}},
        {{{1, 100}, {1, 120}}, {1, 1}},
        {{{3, 100}, {4, 120}}, {3, 4}},
        {{{1, 100}, {2, 130}}, {1, 2}},
        {{{1, 100}, {2, 125}}, {1}},
        {{{2, 100}, {6, 101}, {1, 110}, {6, 111}}, {1, 6}},  // "Thes" then "thes": the capitalised word goes whole
        {{{5, 90}, {2, 100}, {5, 105}, {1, 110}}, {5, 2, 5, 1}},  // a word between: not close behind
    };
    for (const auto& row : rows) {
        Tokens input;
        for (const auto& [id, frame] : row.input) input.push_back({id, frame, 0.9f, 1});
        EXPECT_EQ(ids(m.collapseSeamWordDuplicates(input, vocabulary)), row.kept);
    }
    EXPECT_EQ(ids(m.collapseSeamWordDuplicates(tokens({{1, 100}, {2, 120}}), {})), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace sonavel
