/*
 * Checks the plain data types of the offline diarizer without running a model. A table of changes
 * to the default configuration covers validation, comparing both the kind of error and its exact
 * text. The other tests cover the sizes derived from a configuration, the speaker limits, the flat
 * form, the cluster counts taken from clustering output, and the error descriptions.
 */
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Config = OfflineDiarizerConfig;
using Error = OfflineDiarizationError;

TEST(OfflineDiarizerConfigTest, ValidationRulesInOrder) {
    // One row changes a default configuration and names the error it must cause. The description
    // is compared in full, so rewording a message or changing how it prints numbers breaks its
    // row.
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        std::optional<Error::Case> errorCase;  // none: passes
        const char* description;
    };
    // A NaN makes every ordered comparison false, so a check that only looks for values too low or
    // too high would let it pass. The range has to be tested as a condition that must hold.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Most rows break one rule; the row with both a bad threshold and a bad sample rate expects
    // the threshold message, which fixes the order of those checks. A window of 1e18 s at 16000
    // samples per second would need 1.6e22 samples, beyond the 64-bit limit of about 9.2e18, and
    // is refused with the same text as a window of zero. The rows that pass pin the inclusive
    // limits, such as a threshold of exactly 2.
    const Case cases[] = {
        {"default", [](Config&) {}, std::nullopt, ""},
        {"threshold 2", [](Config& c) { c.clustering.threshold = 2; }, std::nullopt, ""},
        {"threshold 0", [](Config& c) { c.clustering.threshold = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"threshold NaN", [&](Config& c) { c.clustering.threshold = nan; }, Error::Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {"Fa 0", [](Config& c) { c.clustering.warmStartFa = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {"threshold and sample rate", [](Config& c) { c.clustering.threshold = 0; c.segmentation.sampleRate = 0; },
         Error::Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {"window 0", [](Config& c) { c.segmentation.windowDurationSeconds = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {"window infinite", [](Config& c) { c.segmentation.windowDurationSeconds = INFINITY; },
         Error::Case::invalidConfiguration, "Invalid configuration: segmentation.windowDurationSeconds must be positive, got inf"},
        {"window too long for 64 bits", [](Config& c) { c.segmentation.windowDurationSeconds = 1e18; },
         Error::Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 1e+18"},
        {"sample rate 0", [](Config& c) { c.segmentation.sampleRate = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        {"step ratio", [](Config& c) { c.segmentation.stepRatio = 1.5; }, Error::Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {"segmentation batch 33", [](Config& c) { c.segmentation.batchSize = 33; }, Error::Case::invalidBatchSize,
         "Invalid batch size: segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got 33"},
        {"embedding batch 0", [](Config& c) { c.embedding.batchSize = 0; }, Error::Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {"embedding batch 33", [](Config& c) { c.embedding.batchSize = 33; }, Error::Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {"iterations", [](Config& c) { c.vbx.maxIterations = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {"tolerance", [](Config& c) { c.vbx.convergenceTolerance = 0; }, Error::Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {"min segment", [](Config& c) { c.embedding.minSegmentDurationSeconds = -1; }, Error::Case::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {"min gap", [](Config& c) { c.postProcessing.minGapDurationSeconds = -1; }, Error::Case::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {"zero-vote", [](Config& c) { c.zeroVoteReembed.minDurationSeconds = -0.5; }, Error::Case::invalidConfiguration,
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -0.5"},
        {"min on", [](Config& c) { c.segmentation.minDurationOn = -1; }, Error::Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {"min off", [](Config& c) { c.segmentation.minDurationOff = -1; }, Error::Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {"onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Error::Case::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {"offset above onset", [](Config& c) { c.segmentation.speechOnsetThreshold = 0.4f; c.segmentation.speechOffsetThreshold = 0.5f; },
         Error::Case::invalidConfiguration, "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.5"},
        {"offset equal to onset", [](Config& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from new defaults, so a change from one row cannot affect the next.
        Config config = Config::defaultConfig();
        c.change(config);
        if (!c.errorCase) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            // Reached only when validate returns normally, which would otherwise let a row that
            // expects an error pass unnoticed.
            ADD_FAILURE() << "validated";
        } catch (const Error& error) {
            EXPECT_EQ(error.errorCase(), *c.errorCase);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

TEST(OfflineDiarizerConfigTest, DerivedSizesSpeakerLimitsAndTheFlatForm) {
    Config config = Config::defaultConfig();
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    // The default step is a fifth of the window: 160000 * 0.2 = 32000 samples.
    EXPECT_EQ(config.samplesPerStep(), 32000);
    config.segmentation.stepRatio = 0.000001;
    // 160000 * 0.000001 is 0.16 of a sample, which is raised to 1 because a step of zero would
    // never move the window forward.
    EXPECT_EQ(config.samplesPerStep(), 1);

    // An exact count and a range exclude each other: the later call clears the limits 2 and 5, and
    // the range set further down clears the count 3 in turn.
    auto limited = Config::defaultConfig().withSpeakers(2, 5).withSpeakers(3);
    EXPECT_EQ(limited.clustering.minSpeakers, std::nullopt);
    EXPECT_EQ(limited.clustering.maxSpeakers, std::nullopt);
    EXPECT_EQ(limited.clustering.numSpeakers, 3);
    auto ranged = limited.withSpeakers(2, std::nullopt);
    EXPECT_EQ(ranged.clustering.minSpeakers, 2);
    EXPECT_EQ(ranged.clustering.numSpeakers, std::nullopt);

    // The values are matched to fields by position. Neighbours of the same type could be swapped
    // without a compile error, so the values differ enough for the checks below to notice many
    // such mix-ups.
    const Config flat = Config::fromFlat({0.5, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, Config::MaskSimilarity{0.9f}, 2.0,
                                          0.3, true, 0.6f, 0.4f, 0.1, 0.2, 7, 0.001, std::string("/tmp/e.json")});
    // None of the values passed in is 32, so the segmentation batch size comes from a default; the
    // 16 in the list does not reach it.
    EXPECT_EQ(flat.segmentation.batchSize, 32);
    EXPECT_TRUE(flat.clustering.constrainedAssignment);
    EXPECT_EQ(flat.zeroVoteReembed, Config::ZeroVoteReembed::disabled());
    EXPECT_FALSE(flat.exposeChunkEmbeddings);
    // A copy that is not const is needed because one accessor is assigned through below.
    Config copy = flat;
    EXPECT_EQ(copy.clusteringThreshold(), 0.5);
    EXPECT_EQ(copy.windowDuration(), 5.0);
    EXPECT_EQ(copy.sampleRate(), 8000);
    EXPECT_EQ(copy.maxVBxIterations(), 7);
    EXPECT_EQ(copy.embeddingExportPath(), "/tmp/e.json");
    // The flat accessor returns a reference to the nested field, so the assignment changes
    // postProcessing itself.
    copy.minGapDuration() = 0.7;
    EXPECT_EQ(copy.postProcessing.minGapDurationSeconds, 0.7);
    // 5 s at 8000 samples per second give 40000, so the derived size follows the flat values and
    // not the defaults.
    EXPECT_EQ(copy.samplesPerWindow(), 40000);
}

TEST(VBxOutputTest, ClusterCounts) {
    VBxOutput empty;
    empty.numClusters = 4;
    // With neither weights nor soft assignments to count from, both methods fall back to
    // numClusters.
    EXPECT_EQ(empty.activeClusterCount(), 4);
    EXPECT_EQ(empty.assignedClusterCount(), 4);
    VBxOutput weights;
    weights.pi = {0.5, 0.0000001, 0.3};
    // The weight of 1e-7 is too small to count as active, which leaves 0.5 and 0.3.
    EXPECT_EQ(weights.activeClusterCount(), 2);
    VBxOutput soft;
    soft.gamma = {{0.2, 0.8}, {0.9, 0.1}, {0.5, 0.5}};
    // Each row votes for its largest column: 1, then 0, then 0 again because a tie goes to the
    // first. Two different columns were chosen, so the count is 2.
    EXPECT_EQ(soft.assignedClusterCount(), 2);
    soft.gamma = {{0.5, 0.5}, {std::nan(""), 0.2}, {0.1, std::nan("")}};
    EXPECT_EQ(soft.assignedClusterCount(), 1);  // nothing is greater than a NaN: column 0 each time
    soft.gamma = {{}, {}};
    soft.pi = {0.2};
    // Rows of zero length have no column to read, so the count must come out without indexing
    // them.
    EXPECT_EQ(soft.assignedClusterCount(), 1);
}

TEST(OfflineDiarizationErrorTest, Descriptions) {
    // The manager's test for clustering without embeddings compares against this same text, so a
    // change of wording has to be made in both places.
    EXPECT_EQ(Error::noSpeechDetected().description(), "No speech detected in audio");
    // The remaining kinds carry a detail from the caller, which is added unchanged after a fixed
    // prefix.
    EXPECT_EQ(Error::invalidSpan("abc").description(), "Invalid span: abc");
    EXPECT_EQ(Error::modelNotLoaded("x").description(), "Model not loaded: x");
    EXPECT_EQ(Error::processingFailed("x").description(), "Processing failed: x");
    EXPECT_EQ(Error::exportFailed("x").description(), "Failed to export data: x");
}

}  // namespace
}  // namespace sonavel
