/*
 * Checks the plain values the diarizer passes around: the verdicts on audio and embeddings, stage
 * timings, chunk embeddings, speaker segments, errors and default settings. Most tests run a table
 * of inputs through one function and compare whole results, so a change in wording, order or a
 * boundary shows up. The timing and chunk tests also go through JSON text and back, and they fix
 * the exact output as well as the refusal of incomplete input.
 */
#include "sonavel/diarizer/diarizer-types.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// Findings are gathered, not cut off at the first: empty audio yields the length, no-data and
// loudness messages, in that order. The comparison covers the verdict, the duration and the
// message list together.
TEST(AudioValidationTest, LengthSilenceAndEmptiness) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        AudioValidationResult expected;
    };
    const std::string tooShort = "Audio too short (minimum 1 second)";
    const std::string quiet = "Audio too quiet or silent";
    // Durations are the sample count over 16000, so 15999 samples give 0.9999375 seconds and miss
    // the minimum by one sample. The 0.0099 row is a constant signal, whose RMS and mean absolute
    // value are equal, so it bounds the loudness limit without fixing which measure is used.
    const Case cases[] = {
        {"empty", {}, {false, 0.0f, {tooShort, "No audio data", quiet}}},
        {"one second of loud audio", std::vector<float>(16000, 0.5f), {true, 1.0f, {}}},
        {"just under a second", std::vector<float>(15999, 0.5f), {false, 15999.0f / 16000.0f, {tooShort}}},
        {"two seconds of zeros", std::vector<float>(32000, 0.0f), {false, 2.0f, {quiet}}},
        {"energy just below 0.01", std::vector<float>(16000, 0.0099f), {false, 1.0f, {quiet}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioValidation::validateAudio(c.samples), c.expected);
    }
}

TEST(AudioValidationTest, EmbeddingsNeedFiniteValuesAndMagnitudeAboveATenth) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> embedding;
        bool valid;
    };
    // The second row has magnitude of about 0.071 although its entries add up to 0.1, so the sum
    // is not what counts. The NaN and infinity rows fail despite a first entry that would be large
    // enough alone.
    const Case cases[] = {
        {{}, false},
        {{0.05f, 0.05f}, false},
        {std::vector<float>(256, 0.0f), false},
        {{1.0f, nan}, false},
        {{1.0f, std::numeric_limits<float>::infinity()}, false},
        {{1.0f, 0.0f}, true},
        {{0.1f, 0.0f}, false},  // magnitude must exceed 0.1
        {{0.1001f, 0.0f}, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(AudioValidation::validateEmbedding(cases[i].embedding), cases[i].valid);
    }
}

TEST(PipelineTimingsTest, TotalsSharesAndBottleneck) {
    // A zero total leaves nothing to divide by, so the shares are an empty map rather than NaN
    // entries, and the bottleneck falls back to the first stage.
    const PipelineTimings zeros(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zeros.stagePercentages().empty());
    EXPECT_EQ(zeros.bottleneckStage(), "Model Compilation");

    // Arguments run in stage order: compilation, loading, segmentation, embedding, clustering,
    // post-processing. Inference covers the middle three, 3 + 3 + 0 = 6, and processing adds the
    // rest, 6 + 1 = 7. Segmentation and embedding tie at 3, and the earlier stage wins.
    const PipelineTimings timings(1, 0, 3, 3, 0, 0);
    EXPECT_EQ(timings.totalInferenceSeconds, 6);
    EXPECT_EQ(timings.totalProcessingSeconds, 7);
    EXPECT_EQ(timings.bottleneckStage(), "Segmentation");
    const auto shares = timings.stagePercentages();
    ASSERT_EQ(shares.size(), 6u);
    EXPECT_DOUBLE_EQ(shares.at("Model Compilation"), 1.0 / 7 * 100);
    EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 3.0 / 7 * 100);
    EXPECT_DOUBLE_EQ(shares.at("Embedding Extraction"), 3.0 / 7 * 100);
    EXPECT_EQ(shares.at("Audio Loading"), 0);
    EXPECT_EQ(shares.at("Speaker Clustering"), 0);
    EXPECT_EQ(shares.at("Post Processing"), 0);

    // Comparisons with NaN are false, so a NaN in a later stage cannot take the lead, while one in
    // the first stage cannot be displaced even by 5. A NaN total gives no shares, just like a zero
    // total.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(PipelineTimings(1, nan, 5, 0, 0, 0).bottleneckStage(), "Segmentation");
    EXPECT_EQ(PipelineTimings(nan, 2, 5, 0, 0, 0).bottleneckStage(), "Model Compilation");
    EXPECT_TRUE(PipelineTimings(nan, 2, 5, 0, 0, 0).stagePercentages().empty());
    EXPECT_EQ(PipelineTimings(0, 0, 0, 0, 0, 2).bottleneckStage(), "Post Processing");
}

TEST(PipelineTimingsTest, SerialisedFormKeepsItsOrderAndStoredTotals) {
    // The inference total is 2 + 3 + 4 = 9, and the processing total is 0.5 + 1 + 9 + 5 = 15.5.
    // Whole numbers are written without a decimal point.
    const PipelineTimings timings(0.5, 1, 2, 3, 4, 5);
    EXPECT_EQ(timings.toJson().dump(),
              "{\"modelCompilationSeconds\":0.5,\"audioLoadingSeconds\":1,\"segmentationSeconds\":2,"
              "\"embeddingExtractionSeconds\":3,\"speakerClusteringSeconds\":4,\"postProcessingSeconds\":5,"
              "\"totalInferenceSeconds\":9,\"totalProcessingSeconds\":15.5}");
    EXPECT_EQ(PipelineTimings::fromJson(timings.toJson()), timings);

    // The stages here would add up to 3 and 6, yet 100 and 200 come back: fromJson keeps the
    // stored totals instead of deriving them again.
    const auto disagreeing = PipelineTimings::fromJson(JsonValue::parse(
        R"({"modelCompilationSeconds":1,"audioLoadingSeconds":1,"segmentationSeconds":1,"embeddingExtractionSeconds":1,
            "speakerClusteringSeconds":1,"postProcessingSeconds":1,"totalInferenceSeconds":100,"totalProcessingSeconds":200})"));
    EXPECT_EQ(disagreeing.totalInferenceSeconds, 100);
    EXPECT_EQ(disagreeing.totalProcessingSeconds, 200);

    EXPECT_THROW(PipelineTimings::fromJson(JsonValue::parse(R"({"modelCompilationSeconds":1})")), platform::JsonError);
}

TEST(ChunkEmbeddingTest, SerialisedFormRequiresEveryKey) {
    // The fractions chosen are exact in binary, so both the text and the round trip can be
    // compared without a tolerance.
    const ChunkEmbedding chunk{"7", 3, 2, 30.5, 39.25, {0.25f, -0.5f}, {1.5, 2.0}};
    const JsonValue json = chunk.toJson();
    EXPECT_EQ(json.dump(),
              "{\"speakerId\":\"7\",\"chunkIndex\":3,\"speakerIndex\":2,\"startTimeSeconds\":30.5,"
              "\"endTimeSeconds\":39.25,\"embedding256\":[0.25,-0.5],\"rho128\":[1.5,2]}");
    EXPECT_EQ(ChunkEmbedding::fromJson(JsonValue::parse(json.dump())), chunk);

    // Each key is tested twice, once left out and once holding a boolean, which fits none of the
    // string, number and array members. The other members stay valid, so the error can only come
    // from the key under test.
    for (const auto& [key, value] : json.asObject()) {
        SCOPED_TRACE(key);
        JsonValue::Object without;
        for (const auto& member : json.asObject()) {
            if (member.first != key) without.push_back(member);
        }
        EXPECT_THROW(ChunkEmbedding::fromJson(JsonValue::object(without)), platform::JsonError);
        JsonValue::Object wrongKind = json.asObject();
        for (auto& member : wrongKind) {
            if (member.first == key) member.second = JsonValue::boolean(true);
        }
        EXPECT_THROW(ChunkEmbedding::fromJson(JsonValue::object(wrongKind)), platform::JsonError);
    }
}

TEST(TimedSpeakerSegmentTest, EveryConstructionDrawsAnIdThatCopiesKeep) {
    // Both segments get identical arguments, so only an id drawn at construction can tell them
    // apart. Copying must not draw a new one, or a copied segment could no longer be matched to
    // its source.
    const TimedSpeakerSegment a("1", {1.0f}, 1.0f, 3.5f, 0.9f);
    const TimedSpeakerSegment b("1", {1.0f}, 1.0f, 3.5f, 0.9f);
    const TimedSpeakerSegment copy = a;
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(copy.id, a.id);
    EXPECT_EQ(a.durationSeconds(), 2.5f);
}

TEST(DiarizerErrorTest, Descriptions) {
    struct Case {
        DiarizerError error;
        const char* description;
    };
    const Case cases[] = {
        {DiarizerError::processingFailed("x"), "Processing failed: x"},
        {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
        {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
        {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
        {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
        {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
        {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
        {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
    };
    // The text is reachable through description() and through what(), and both must agree, so code
    // that catches the error by a general exception type sees the same message.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(DiarizerConfigTest, Defaults) {
    const DiarizerConfig config = DiarizerConfig::defaultConfig();
    // The float literals matter: 0.7f and the double 0.7 are different values, and EXPECT_EQ
    // compares exactly.
    EXPECT_EQ(config.clusteringThreshold, 0.7f);
    EXPECT_EQ(config.minSpeechDuration, 1.0f);
    EXPECT_EQ(config.minEmbeddingUpdateDuration, 2.0f);
    EXPECT_EQ(config.minSilenceGap, 0.5f);
    EXPECT_EQ(config.numClusters, -1);
    EXPECT_EQ(config.minActiveFramesCount, 10.0f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.chunkDuration, 10.0f);
    EXPECT_EQ(config.chunkOverlap, 0.0f);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
}

}  // namespace
}  // namespace sonavel
