/*
 * Runs whole recordings through DiarizerManager and compares the speaker turns that come out with
 * the script that produced the sound. The fixture registers two tone models by name and writes
 * bundles that refer to them, so the manager loads them from disk through DiarizerModels and keeps
 * its speaker database between calls. Tests script synthetic voices, run them and check segments,
 * ids, progress reports and optional result fields. Others check the refusal of unusable chunk
 * settings, the need for loaded models, and single embeddings taken without touching the database.
 */
#include "sonavel/diarizer/diarizer-manager.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/diarizer-error.hpp"
#include "support/support.hpp"
#include "tone-voices.hpp"

namespace sonavel {
namespace {

using testing::ToneTurn;

// Bundles refer to a model by its registered name, so the registrations must still be in place
// when ready() loads them. TearDown removes both names, so the next test starts with its own
// registrations.
class DiarizerManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerBuiltInModel("test-tone-segmentation", testing::toneSegmentationModel());
        platform::registerBuiltInModel("test-tone-embedding", testing::toneEmbeddingModel());
        platform::writeBuiltInModelBundle(folder / "pyannote_segmentation.mlmodelc", "test-tone-segmentation");
        platform::writeBuiltInModelBundle(folder / "wespeaker_v2.mlmodelc", "test-tone-embedding");
    }
    void TearDown() override {
        platform::unregisterBuiltInModel("test-tone-segmentation");
        platform::unregisterBuiltInModel("test-tone-embedding");
    }
    // Loads both bundles anew for every call, so a test can hold several managers with different
    // settings, each with its own speaker database. A model registered again under the same name
    // is picked up by the next call.
    DiarizerManager ready(DiarizerConfig config = {}) {
        DiarizerManager manager(config);
        manager.initialize(
            DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc"));
        return manager;
    }

    testsupport::TemporaryFolder folder;
};

struct Expected {
    std::string speakerId;
    double start;
    double end;
};

// Frames are centred 495 samples after their start, so a turn shows up about 31 ms early.
constexpr double frameLead = 495.0 / 16000;

// Callers pass the scripted times and the frame lead is subtracted here: a turn scripted at 0.5 s
// is expected near 0.469 s, give or take 30 ms. The size check is fatal because the loop indexes
// both lists, but it only leaves this helper; the calling test carries on.
void expectSegments(const std::vector<TimedSpeakerSegment>& segments, const std::vector<Expected>& expected) {
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].speakerId, expected[i].speakerId);
        EXPECT_NEAR(segments[i].startTimeSeconds, expected[i].start - frameLead, 0.03);
        EXPECT_NEAR(segments[i].endTimeSeconds, expected[i].end - frameLead, 0.03);
    }
}

// Eight scripted turns give five segments. The 0.5 s run at 8.3 s and the two simultaneous turns
// at 21 s drop out, while the ids stay with the voices: A is "1" both at 0.5 s and at 15 s, and C
// is "3" in the second and third chunks.
TEST_F(DiarizerManagerTest, AScriptedThreeVoiceRecordingGivesItsTurnsWithLastingIds) {
    const auto recording = testing::toneRecording(
        {
            {0, 0.5, 4.0}, {1, 4.5, 8.0}, {0, 8.3, 8.8},  // A's second run is too short for a segment
            {2, 10.5, 14.0}, {0, 15.0, 19.0},
            {0, 21.0, 23.0}, {1, 21.0, 23.0},  // A and B only overlapped in the last chunk: no embedding
            {2, 25.0, 29.0},
        },
        30);
    DiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    config.debugMode = true;
    auto manager = ready(config);
    const std::vector<Expected> expected = {
        {"1", 0.5, 4.0}, {"2", 4.5, 8.0}, {"3", 10.5, 14.0}, {"1", 15.0, 19.0}, {"3", 25.0, 29.0},
    };

    const auto first = manager.performCompleteDiarization(recording);
    expectSegments(first.segments, expected);
    // Each id is turned back into a voice number, so "3" must carry the embedding of voice 2. An
    // id that isn't numeric would make stoi throw and fail the test.
    for (const auto& segment : first.segments) {
        // Speakers are numbered in the order the voices first speak: A, B, C.
        EXPECT_EQ(segment.embedding, testing::voiceEmbedding(std::size_t(std::stoi(segment.speakerId) - 1)));
    }
    // One run per chunk: the activity is the run's length, and a unit embedding scores 1/10.
    EXPECT_FLOAT_EQ(first.segments[2].qualityScore, 0.1f);
    EXPECT_GT(first.segments[0].qualityScore, 0.1f);  // A's short run counts in its activity

    ASSERT_TRUE(first.speakerDatabase);
    EXPECT_EQ(first.speakerDatabase->size(), 3u);
    EXPECT_EQ(first.speakerDatabase->at("2"), testing::voiceEmbedding(1));
    ASSERT_TRUE(first.chunkEmbeddings);
    // There is one entry for each voice of a chunk that got an embedding, so the three chunks give
    // 2 + 2 + 1. A and B add nothing in the last chunk.
    ASSERT_EQ(first.chunkEmbeddings->size(), 5u);  // A, B; C, A; C
    const auto& chunkA = first.chunkEmbeddings->at(0);
    EXPECT_EQ(chunkA.speakerId, "1");
    EXPECT_EQ(chunkA.chunkIndex, 0);
    EXPECT_EQ(chunkA.speakerIndex, 0);
    EXPECT_NEAR(chunkA.startTimeSeconds, 0.5 - frameLead, 0.03);
    EXPECT_NEAR(chunkA.endTimeSeconds, 8.8 - frameLead, 0.03);  // the short run is part of its span
    EXPECT_EQ(first.chunkEmbeddings->at(4).chunkIndex, 2);
    // C is the only entry of its chunk and still has index 2, so speakerIndex is the voice's slot
    // within the chunk and not its position among the embeddings found.
    EXPECT_EQ(first.chunkEmbeddings->at(4).speakerIndex, 2);
    ASSERT_TRUE(first.timings);
    EXPECT_GT(first.timings->segmentationSeconds, 0);

    // The database carries over: a second call, with a time offset, finds the same speakers.
    const auto second = manager.performCompleteDiarization(recording, 16000, 100);
    std::vector<Expected> shifted = expected;
    // Only the times move by the offset. The ids must stay as they were, because the same manager
    // matches the voices against the speakers stored by the first call.
    for (auto& turn : shifted) turn.start += 100, turn.end += 100;
    expectSegments(second.segments, shifted);
    EXPECT_EQ(manager.speakerManager.speakerCount(), 3u);
}

// Progress after a chunk is the start of the next chunk over the total length, capped at 1, and a
// last 1.0 follows when all chunks are done. With 25 s and 10 s steps that gives 10/25 = 0.4,
// 20/25 = 0.8, 1.0 and the closing 1.0. With 5 s steps over 20 s the first report is 5/20 = 0.25,
// so it is the step that counts and not the chunk's length.
TEST_F(DiarizerManagerTest, ChunksFollowTheRoundedDurationAndOverlap) {
    struct Case {
        float duration;
        float overlap;
        double seconds;
        // The values expected from the callback in order: one for each chunk, then the closing
        // 1.0. A single entry therefore means that no chunk ran.
        std::vector<double> progress;
    };
    const std::vector<Case> cases = {
        {10, 0, 25, {0.4, 0.8, 1.0, 1.0}},
        {10, 5, 20, {0.25, 0.5, 0.75, 1.0, 1.0}},  // chunks every 5 s
        {10.4f, 0, 20, {0.5, 1.0, 1.0}},
        {10.5f, 0, 22, {0.5, 1.0, 1.0}},  // 11 s chunks
        {10, 12, 20, {1.0}},  // a negative step: no chunks
        {10, 0, 0, {1.0}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.duration << " " << test.overlap << " " << test.seconds);
        DiarizerConfig config;
        config.chunkDuration = test.duration;
        config.chunkOverlap = test.overlap;
        config.debugMode = true;
        auto manager = ready(config);
        std::vector<double> progress;
        const auto result = manager.performCompleteDiarization(
            std::vector<float>(std::size_t(test.seconds * 16000), 0.0f), 16000, 0,
            [&](double fraction) { progress.push_back(fraction); });
        // Fatal, since the loop below indexes both lists by the length of the reported one.
        ASSERT_EQ(progress.size(), test.progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_DOUBLE_EQ(progress[i], test.progress[i]);
        // The input is silence, so there are no segments, yet the database and the timings must
        // still be present in the result.
        EXPECT_TRUE(result.segments.empty());
        ASSERT_TRUE(result.speakerDatabase);
        ASSERT_TRUE(result.timings);
        // Only the closing report arrived, so the segmentation model never ran and its time must
        // be exactly zero.
        if (progress.size() == 1) {
            EXPECT_EQ(result.timings->segmentationSeconds, 0);
        }
    }
}

// Segments from overlapping chunks aren't merged, so the turn is reported twice with the same
// times. Both copies carry "1" because the second chunk's voice matches the speaker stored from
// the first.
TEST_F(DiarizerManagerTest, SpeechInTheOverlapOfTwoChunksGivesASegmentFromEach) {
    DiarizerConfig config;
    config.chunkOverlap = 5;
    auto manager = ready(config);
    const auto result = manager.performCompleteDiarization(testing::toneRecording({{1, 6.0, 9.0}}, 12));
    // Chunks at 0, 5 and 10 s: the turn lies in the first two.
    expectSegments(result.segments, {{"1", 6.0, 9.0}, {"1", 6.0, 9.0}});
}

// Durations are rounded to whole seconds and then turned into samples, and each stage has its own
// refusal. 1e19 s is already beyond a 64-bit integer, while 1e15 s fits until it is multiplied by
// 16000, giving 1.6e19. With -10 and -20 the step is a valid +10 s, so the chunk size itself has
// to be checked. A negative step isn't refused: it gives no chunks, as the progress test shows.
TEST_F(DiarizerManagerTest, ChunkSettingsWithoutAUsableStepAreRefusedBeforeAnyWork) {
    struct Case {
        float duration;
        float overlap;
        std::int64_t sampleRate;
        std::string mentions;
    };
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {10, 10, 16000, "chunk step of 0"},
        {10.4f, 9.6f, 16000, "chunk step of 0"},  // both round to 10
        {10, 0, 0, "sampleRate 0"},
        {10, 0, -16000, "sampleRate -16000"},
        {infinity, 0, 16000, "chunkDuration of inf"},
        {std::nanf(""), 0, 16000, "chunkDuration of nan"},
        {10, -infinity, 16000, "chunkOverlap of -inf"},
        {1e19f, 0, 16000, "chunkDuration"},
        {1e15f, 0, 16000, "s at 16000 Hz does not fit"},
        {-10, -20, 16000, "negative chunk size"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mentions);
        DiarizerConfig config;
        config.chunkDuration = test.duration;
        config.chunkOverlap = test.overlap;
        auto manager = ready(config);
        int calls = 0;
        try {
            manager.performCompleteDiarization(std::vector<float>(16000, 0.1f), test.sampleRate, 0,
                                               [&](double) { ++calls; });
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
            EXPECT_NE(error.message().find(test.mentions), std::string::npos) << error.message();
        }
        // Not even the closing 1.0 may be reported, which shows that the settings are checked
        // before the chunk loop.
        EXPECT_EQ(calls, 0);
    }
}

TEST_F(DiarizerManagerTest, OperationsNeedModels) {
    DiarizerManager manager;
    EXPECT_FALSE(manager.isAvailable());
    // Passes only if the call throws a DiarizerError with the case notInitialized. An exception of
    // another type isn't caught here and fails the test.
    const auto notInitialized = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerError::Case::notInitialized);
        }
    };
    const std::vector<float> samples(16000, 0.1f);
    notInitialized([&] { manager.performCompleteDiarization(samples); });
    notInitialized([&] { manager.extractSpeakerEmbedding(samples); });

    auto initialized = ready();
    EXPECT_TRUE(initialized.isAvailable());
    EXPECT_TRUE(initialized.segmentationModel());
    // Cleanup takes the models away but leaves the embedding extractor in place, so having an
    // extractor doesn't mean the manager is usable. Callers have to go by isAvailable().
    initialized.cleanup();
    EXPECT_FALSE(initialized.isAvailable());
    EXPECT_TRUE(initialized.embeddingExtractor);
    notInitialized([&] { initialized.extractSpeakerEmbedding(samples); });
}

TEST_F(DiarizerManagerTest, ASingleEmbeddingHearsTheWholeClipWithoutTheDatabase) {
    auto manager = ready();
    EXPECT_EQ(manager.extractSpeakerEmbedding(testing::toneRecording({{2, 0, 3}}, 3)), testing::voiceEmbedding(2));
    // The clip's voice was recognised but not stored, so extracting an embedding doesn't influence
    // the ids of later diarization calls.
    EXPECT_EQ(manager.speakerManager.speakerCount(), 0u);

    // A segmentation model that declares no frame count for "segments".
    auto model = testing::toneSegmentationModel();
    model.functions["main"].outputs.clear();
    // Takes the place of the model registered in SetUp. The bundle on disk needs no change because
    // it holds only the name, but a new manager is needed to load the changed model.
    platform::registerBuiltInModel("test-tone-segmentation", std::move(model));
    auto undeclared = ready();
    try {
        undeclared.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f));
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.description(),
                  "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
}

// The recording holds voice 1, which is the embedding of the first "alice". Had the second call
// replaced it with voice 0, the turn would match nobody and a second speaker would appear, so the
// id and the count together show that the first entry won.
TEST_F(DiarizerManagerTest, KnownSpeakersAreMatchedAndNotReplaced) {
    auto manager = ready();
    manager.initializeKnownSpeakers({Speaker(testing::voiceEmbedding(1), {.id = "alice"})});
    manager.initializeKnownSpeakers({Speaker(testing::voiceEmbedding(0), {.id = "alice"})});  // an id already stored is dropped
    const auto result = manager.performCompleteDiarization(testing::toneRecording({{1, 1, 5}}, 6));
    expectSegments(result.segments, {{"alice", 1, 5}});
    EXPECT_EQ(manager.speakerManager.speakerCount(), 1u);
}

}  // namespace
}  // namespace sonavel
