/*
 * Feeds hand-built segmentations, assignments and centroids to buildSegments and compares the
 * resulting speaker segments with values worked out by hand. A chunk holds weights by frame and
 * local speaker; the assignments turn a local speaker into a cluster index, with -2 for one that
 * has no cluster, and cluster i is reported as "S" followed by i + 1. The cases run from plain
 * frames through count filling, gap merging and overlap trimming to embedding voteless runs again
 * and averaging embeddings by speaker. Where a test changes settings, it builds a new
 * reconstruction from them.
 */
#include "sonavel/diarizer/offline/offline-reconstruction.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "sonavel/shared/rounding.hpp"
#include "support/log-capture.hpp"

namespace sonavel {
namespace {

// Durations filters off, so that segments show as built.
OfflineDiarizerConfig openConfig() {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.minSegmentDurationSeconds = 0;
    config.postProcessing.minGapDurationSeconds = 0;
    return config;
}

SegmentationOutput oneChunk(std::vector<std::vector<float>> weights, double frameDuration, double offset = 0) {
    SegmentationOutput out;
    out.numChunks = 1;
    // The first row gives the speaker count, so weights needs at least one frame. Both sizes are
    // read before the move below empties the vector.
    out.numFrames = std::int64_t(weights.size());
    out.numSpeakers = std::int64_t(weights.front().size());
    out.speakerWeights = {std::move(weights)};
    out.chunkOffsets = {offset};
    out.frameDuration = frameDuration;
    return out;
}

struct Seg {
    std::string speaker;
    float start, end, quality;
    bool operator==(const Seg& o) const {
        // Times and quality come out of float arithmetic, so they get a small tolerance; the
        // speaker must match exactly.
        return speaker == o.speaker && std::abs(start - o.start) < 1e-6f && std::abs(end - o.end) < 1e-6f &&
               std::abs(quality - o.quality) < 1e-6f;
    }
};

// GoogleTest finds this operator by argument-dependent lookup and prints a failed comparison as
// readable segments.
std::ostream& operator<<(std::ostream& out, const Seg& s) {
    return out << s.speaker << " [" << s.start << ", " << s.end << "] " << s.quality;
}

// Drops the embedding, so a check on that has to read the original segments.
std::vector<Seg> plain(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments) out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return out;
}

TEST(OfflineReconstructionTest, FramesBecomeSegments) {
    const OfflineReconstruction reconstruction(openConfig());
    const std::vector<std::vector<double>> centroids = {{1, 0}, {0, 1}};
    // One assigned speaker at 0.9 over three frames of 0.5 s.
    const auto single = reconstruction.buildSegments(oneChunk({{0.9f, 0}, {0.9f, 0}, {0.9f, 0}}, 0.5), {{0, -2}}, centroids);
    EXPECT_EQ(plain(single), (std::vector<Seg>{{"S1", 0, 1.5f, 0.9f}}));
    EXPECT_EQ(single.front().embedding, (std::vector<float>{1, 0}));

    // Two overlapping chunks put one instant on one global frame: the mean of their maxima.
    SegmentationOutput two;
    two.numChunks = 2;
    two.numFrames = 2;
    two.numSpeakers = 1;
    two.frameDuration = 1;
    // Chunk 0 covers 0–2 s and chunk 1 covers 1–3 s, so the middle second gets 0.6 from one and
    // 1.0 from the other, which gives 0.8.
    two.chunkOffsets = {0, 1};
    two.speakerWeights = {{{1.0f}, {0.6f}}, {{1.0f}, {1.0f}}};
    EXPECT_EQ(plain(reconstruction.buildSegments(two, {{0}, {0}}, centroids)),
              (std::vector<Seg>{{"S1", 0, 3, (1.0f + 0.8f + 1.0f) / 3}}));

    // Nothing for an empty or broken segmentation.
    SegmentationOutput broken = oneChunk({{1.0f}}, 0.5);
    // A NaN offset, like the infinite and zero frame durations below, must give an empty list, not
    // an exception.
    broken.chunkOffsets = {std::numeric_limits<double>::quiet_NaN()};
    EXPECT_TRUE(reconstruction.buildSegments(broken, {{0}}, centroids).empty());
    broken = oneChunk({{1.0f}}, std::numeric_limits<double>::infinity());
    EXPECT_TRUE(reconstruction.buildSegments(broken, {{0}}, centroids).empty());
    broken = oneChunk({{1.0f}}, 0);
    EXPECT_TRUE(reconstruction.buildSegments(broken, {{0}}, centroids).empty());
}

TEST(OfflineReconstructionTest, SpeakerCountsRoundToEvenAndFillWithTheLowestCluster) {
    EXPECT_EQ(roundHalfToEven(2.5), 2);
    EXPECT_EQ(roundHalfToEven(3.5), 4);
    EXPECT_EQ(roundHalfAwayFromZero(2.5), 3);
    // Two speakers active but only one cluster has weight: the lowest other index joins.
    const OfflineReconstruction reconstruction(openConfig());
    // Local speaker 0 is cluster 1 and the other has none. The count of 2 asks for one more
    // cluster; 0 and 2 both have no weight, so 0 joins as S1 with quality 0.
    const auto segments = reconstruction.buildSegments(oneChunk({{1.0f, 1.0f}}, 1), {{1, -2}}, {{1, 0}, {0, 1}, {1, 1}});
    EXPECT_EQ(plain(segments), (std::vector<Seg>{{"S1", 0, 1, 0}, {"S2", 0, 1, 1}}));
}

TEST(OfflineReconstructionTest, MergingAndExclusiveSegments) {
    auto config = openConfig();
    config.postProcessing.minGapDurationSeconds = 0.5;
    const OfflineReconstruction reconstruction(config);
    // S1 at 0–0.8 and 1.2–2 merge across their gap of 0.4 s.
    const auto merged = reconstruction.buildSegments(oneChunk({{1, 0}, {1, 0}, {0, 0}, {1, 0}, {1, 0}}, 0.4),
                                                     {{0, 1}}, {{1, 0}, {0, 1}});
    // The silent frame inside the merged segment does not dilute its quality, which stays 1.
    EXPECT_EQ(plain(merged), (std::vector<Seg>{{"S1", 0, 2, 1}}));
    // Another speaker between them in start order keeps them apart.
    const auto apart = reconstruction.buildSegments(oneChunk({{1, 0}, {1, 0}, {0, 1}, {1, 0}, {1, 0}}, 0.4),
                                                    {{0, 1}}, {{1, 0}, {0, 1}});
    // The gap is still 0.4 s, under the limit of 0.5 s, so it is the S2 segment in between that
    // prevents the merge.
    EXPECT_EQ(plain(apart), (std::vector<Seg>{{"S1", 0, 0.8f, 1}, {"S2", 0.8f, 1.2f, 1}, {"S1", 1.2f, 2, 1}}));

    config.postProcessing.exclusiveSegments = true;
    config.postProcessing.minGapDurationSeconds = 0;
    const OfflineReconstruction exclusive(config);
    // S1 over [0, 2], S2 over [1, 3]: S2 keeps [2, 3] with half its quality.
    const auto trimmed = exclusive.buildSegments(oneChunk({{1, 0}, {1, 1}, {0, 1}}, 1), {{0, 1}}, {{1, 0}, {0, 1}});
    // S2 loses [1, 2] to S1 and keeps 1 s of its 2 s, so its quality becomes 1 × 1/2 = 0.5.
    EXPECT_EQ(plain(trimmed), (std::vector<Seg>{{"S1", 0, 2, 1}, {"S2", 2, 3, 0.5f}}));
}

TEST(OfflineReconstructionTest, ZeroVoteRunsAreEmbeddedAgain) {
    auto config = openConfig();
    config.zeroVoteReembed.enabled = true;
    config.zeroVoteReembed.minDurationSeconds = 1.0;
    const OfflineReconstruction reconstruction(config);
    // One unassigned local speaker talks: count 1, no cluster weight.
    const auto chunk = oneChunk({{1.0f}, {1.0f}, {1.0f}}, 0.5);
    int calls = 0;
    // The capture has to exist before buildSegments runs, or the message checked below would be
    // missed.
    testsupport::LogCapture capture;
    const auto segments = reconstruction.buildSegments(chunk, {{-2}}, {{1, 0}, {0, 1}}, [&](double start, double end) {
        ++calls;
        EXPECT_EQ(start, 0.0);
        EXPECT_EQ(end, 1.5);
        return std::optional<std::vector<float>>({0.1f, 1.0f});
    });
    EXPECT_EQ(calls, 1);
    // The new embedding changes the speaker but adds no weight, so the quality stays 0.
    EXPECT_EQ(plain(segments), (std::vector<Seg>{{"S2", 0, 1.5f, 0}}));
    // The embedding {0.1, 1} has length of about 1.005, so the cosines are 0.0995 and 0.995.
    EXPECT_EQ(capture.messages("OfflineReconstruction").back(),
              "Zero-vote re-embed [0.00s\u20131.50s]: assigned S2 (cosines [0.100, 0.995])");

    config.zeroVoteReembed.minDurationSeconds = 2.0;  // the run is too short
    // The run lasts 1.5 s, under the minimum of 2 s. The callback stays unused and the lowest
    // cluster, S1, fills the count.
    const auto kept = OfflineReconstruction(config).buildSegments(chunk, {{-2}}, {{1, 0}, {0, 1}}, [&](double, double) {
        ADD_FAILURE() << "embedded a short run";
        return std::optional<std::vector<float>>();
    });
    EXPECT_EQ(plain(kept), (std::vector<Seg>{{"S1", 0, 1.5f, 0}}));

    // There is no assignment when the sizes differ, a value is NaN or the embedding has zero
    // length.
    EXPECT_FALSE(ZeroVoteReembedder::assignment({1, 0, 0}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({std::nan(""), 0}, {{1, 0}}));
    EXPECT_FALSE(ZeroVoteReembedder::assignment({0, 0}, {{1, 0}}));
    // Both cosines are equal here, and the lower index wins.
    EXPECT_EQ(ZeroVoteReembedder::assignment({1, 1}, {{1, 0}, {0, 1}})->clusterIndex, 0);
    // Runs are half-open frame ranges. Frame 2 has a count of 0 and ends the first run; the empty
    // weight row of frame 3 counts as no weight.
    EXPECT_EQ(ZeroVoteReembedder::detectRuns({1, 1, 0, 1}, {{0}, {0}, {0}, {}}, 1, 1),
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 2}, {3, 4}}));
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesSegmentEmbeddings) {
    const std::vector<TimedSpeakerSegment> segments = {{"S1", {1, 0}, 0, 1, 1}, {"S1", {0, 1}, 1, 2, 1}, {"S1", {1, 1}, 2, 3, 1},
                                                       {"S2", {4, 2}, 0, 1, 1}};
    const auto database = OfflineReconstruction::buildSpeakerDatabase(segments);
    ASSERT_EQ(database.size(), 2u);
    EXPECT_FLOAT_EQ(database.at("S1")[0], 2.0f / 3);
    EXPECT_FLOAT_EQ(database.at("S1")[1], 2.0f / 3);
    EXPECT_EQ(database.at("S2"), (std::vector<float>{4, 2}));
}

}  // namespace
}  // namespace sonavel
