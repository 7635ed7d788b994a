/*
 * Runs the streaming diarizer against a scripted model whose answers depend only on the mel energy
 * it receives, so that a tone's pitch decides its speaker slot. The fixture registers the model
 * and writes a bundle naming it; each diarizer made from that bundle shares one script, which
 * records mel input and can fail at a chosen step. The tests compare streamed with whole-signal
 * results, then check when chunks become ready, what survives a failure, how enrolment treats
 * names and context, and which calls need a model.
 */
#include "sonavel/diarizer/sortformer/sortformer-diarizer.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// A scripted Sortformer: embeddings are per-8-frame means of the chunk's mel frames padded to
// 512 values; the probability of speaker s for any cache, FIFO or chunk embedding rises with
// how far its band s (mel bins 32 s to 32 s + 31) stands above the mean of the four bands.
struct Script {
    // Held by the model while it counts a step and stores its input. The tests read and clear the
    // chunks between diarizer calls without taking it.
    std::mutex lock;
    std::vector<std::vector<float>> chunks;  // the mel input of every step
    std::atomic<int> failAtStep = -1;  // the step (counted from 0) that throws
    // Counts on across all diarizers in a test and is not reset, so a step to fail must be chosen
    // relative to it once earlier calls have run.
    int steps = 0;
};

// Equal bands, as in an all-zero embedding, give every speaker a sigmoid of -3, about 0.05. A band
// standing 4 above three equal ones is 3 above the mean, which gives a sigmoid of 2 * 3 - 3 = 3,
// about 0.95. The 0.5 point lies 1.5 above the mean. Only the first 128 of the 512 values are
// read.
std::vector<float> probabilities(std::span<const float> embedding) {
    float bands[4] = {};
    for (std::size_t b = 0; b < 4; ++b) {
        for (std::size_t d = 32 * b; d < 32 * b + 32; ++d) bands[b] += embedding[d] / 32;
    }
    const float mean = (bands[0] + bands[1] + bands[2] + bands[3]) / 4;
    std::vector<float> p(4);
    for (std::size_t s = 0; s < 4; ++s) p[s] = 1.0f / (1.0f + std::exp(-(2.0f * (bands[s] - mean) - 3.0f)));
    return p;
}

// The closure holds its own shared pointer, so the script lives as long as the registered model.
// Inputs have fixed sizes and come with lengths; only the rows within those lengths are used.
platform::BuiltInModel streamingModel(std::shared_ptr<Script> script) {
    platform::BuiltInModel model;
    model.functions["main"].run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto chunk = platform::readFloats(*inputs.requiredFeature("chunk"));
        const auto length = std::size_t(platform::readInt32s(*inputs.requiredFeature("chunk_lengths"))[0]);
        const auto cache = platform::readFloats(*inputs.requiredFeature("spkcache"));
        const auto cacheLength = std::size_t(platform::readInt32s(*inputs.requiredFeature("spkcache_lengths"))[0]);
        const auto fifo = platform::readFloats(*inputs.requiredFeature("fifo"));
        const auto fifoLength = std::size_t(platform::readInt32s(*inputs.requiredFeature("fifo_lengths"))[0]);
        {
            std::lock_guard guard(script->lock);
            // The counter rises even when the step throws, so a retry is a new step and does not
            // fail again. A failed step stores no chunk, and -1 matches no step.
            if (script->steps++ == script->failAtStep) throw std::runtime_error("scripted failure");
            // Stores the valid frames only, so that padding plays no part in later comparisons.
            script->chunks.emplace_back(chunk.begin(), chunk.begin() + std::ptrdiff_t(length * 128));
        }
        // Rounds up: 112 mel frames make 14 embeddings, and 61 make 8.
        const std::size_t frames = (length + 7) / 8;
        std::vector<float> embeddings(14 * 512, 0.0f);
        for (std::size_t g = 0; g < frames; ++g) {
            // The last group may be short. With 61 frames, group 7 covers frames 56 to 60 and is
            // divided by 5, so a partial group keeps a true mean.
            const std::size_t last = std::min(length, 8 * g + 8);
            for (std::size_t d = 0; d < 128; ++d) {
                float sum = 0;
                for (std::size_t f = 8 * g; f < last; ++f) sum += chunk[f * 128 + d];
                embeddings[g * 512 + d] = sum / float(last - 8 * g);
            }
        }
        // One row for each possible frame: 188 of cache, 40 of FIFO and 14 of chunk. Rows left
        // unfilled stay zero.
        std::vector<float> preds(242 * 4, 0.0f);
        std::size_t row = 0;
        // Each call takes the next free row, so the order of the three loops below sets the
        // layout. Predictions are packed by the actual lengths: with 10 cache and 5 FIFO frames,
        // the chunk starts at row 15, not 228.
        const auto put = [&](std::span<const float> embedding) {
            const auto p = probabilities(embedding);
            std::copy(p.begin(), p.end(), preds.begin() + std::ptrdiff_t(4 * row++));
        };
        for (std::size_t i = 0; i < cacheLength; ++i) put(std::span(cache).subspan(i * 512, 512));
        for (std::size_t i = 0; i < fifoLength; ++i) put(std::span(fifo).subspan(i * 512, 512));
        for (std::size_t g = 0; g < frames; ++g) put(std::span(embeddings).subspan(g * 512, 512));
        auto predictions = MultiArray::make({1, 242, 4}, MultiArrayDataType::float32);
        platform::writeFloats(*predictions, preds);
        auto embs = MultiArray::make({1, 14, 512}, MultiArrayDataType::float32);
        platform::writeFloats(*embs, embeddings);
        auto lengths = MultiArray::make({1}, MultiArrayDataType::int32);
        platform::writeInt32s(*lengths, std::vector<std::int32_t>{std::int32_t(frames)});
        return platform::BuiltInModel::Outputs{
            {"speaker_preds", predictions}, {"chunk_pre_encoder_embs", embs}, {"chunk_pre_encoder_lengths", lengths}};
    };
    return model;
}

// Tone turns: 300 Hz lies in the lowest mel band, 2500 Hz in the third.
std::vector<float> turns(const std::vector<std::tuple<double, double, double>>& spans, double seconds) {
    std::vector<float> samples(std::size_t(seconds * 16000), 0.0f);
    for (const auto& [frequency, start, end] : spans) {
        // Each span includes its start and excludes its end, and is cut at the end of the signal.
        // Overlapping spans add up.
        for (auto n = std::size_t(start * 16000); n < std::size_t(end * 16000) && n < samples.size(); ++n) {
            samples[n] += 0.3f * float(std::sin(2 * std::numbers::pi * frequency * double(n) / 16000));
        }
    }
    return samples;
}

// The script member is initialised before SetUp runs, so the registered model and the tests see
// the same object. The model's name is registered outside the fixture, so TearDown removes it
// before another test registers it again. Calling ready() several times gives separate diarizers
// on the same script.
class SortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerBuiltInModel("test-sortformer-streaming", streamingModel(script));
        platform::writeBuiltInModelBundle(folder / "Sortformer.mlmodelc", "test-sortformer-streaming");
    }
    void TearDown() override { platform::unregisterBuiltInModel("test-sortformer-streaming"); }
    std::unique_ptr<SortformerDiarizer> ready() {
        auto diarizer = std::make_unique<SortformerDiarizer>();
        diarizer->initialize(folder / "Sortformer.mlmodelc", platform::ComputeUnits::cpuOnly);
        return diarizer;
    }
    std::shared_ptr<Script> script = std::make_shared<Script>();
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
};

struct Turn {
    std::int64_t slot, start, end;
    bool operator==(const Turn&) const = default;
};

// Flattens the finalized segments, speaker by speaker, into plain values, so that two timelines
// can be compared with a single equality.
std::vector<Turn> segmentsOf(DiarizerTimeline& timeline) {
    std::vector<Turn> found;
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) found.push_back({index, segment.startFrame, segment.endFrame});
    }
    return found;
}

TEST_F(SortformerDiarizerTest, StreamingInRandomPiecesEqualsTheWholeSignal) {
    const auto audio = turns({{300, 0.3, 1.8}, {2500, 2.2, 3.8}, {300, 4.3, 5.6}}, 6.2);
    auto whole = ready();
    auto& reference = whole->processComplete(audio, std::nullopt, std::nullopt, true);
    const auto expectedPredictions = reference.finalizedPredictions();
    const auto expectedSegments = segmentsOf(reference);
    // Without this check, two empty results would count as equal.
    ASSERT_FALSE(expectedSegments.empty());
    // Copied because the trials clear and refill the script's list.
    const auto wholeChunks = script->chunks;

    std::mt19937 random(9);
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        script->chunks.clear();
        auto streamed = ready();
        std::size_t at = 0;
        while (at < audio.size()) {
            // The first trial uses tiny pieces of 1 to 40 samples, far below the 160 samples
            // between mel frames, so most calls complete no frame. The others use up to 20000
            // samples, which can complete several chunks at once.
            const std::size_t piece = trial == 0 ? 1 + random() % 40 : 1 + random() % 20000;
            const std::size_t count = std::min(piece, audio.size() - at);
            streamed->addAudio(std::span(audio).subspan(at, count));
            streamed->process();
            at += count;
        }
        // Runs the tail that was still waiting for right context; without it the streamed result
        // would be shorter than the reference.
        streamed->finalizeSession();
        const auto predictions = streamed->timeline().finalizedPredictions();
        ASSERT_EQ(predictions.size(), expectedPredictions.size());
        for (std::size_t i = 0; i < predictions.size(); ++i) ASSERT_NEAR(predictions[i], expectedPredictions[i], 1e-5) << i;
        EXPECT_EQ(segmentsOf(streamed->timeline()), expectedSegments);
        EXPECT_EQ(streamed->numFramesProcessed(), std::int64_t(predictions.size() / 4));
        // The streamed mel frames are the whole-signal loader's, chunk by chunk.
        ASSERT_EQ(script->chunks.size(), wholeChunks.size());
        for (std::size_t c = 0; c < wholeChunks.size(); ++c) {
            ASSERT_EQ(script->chunks[c].size(), wholeChunks[c].size()) << c;
            for (std::size_t i = 0; i < wholeChunks[c].size(); ++i) ASSERT_NEAR(script->chunks[c][i], wholeChunks[c][i], 1e-4);
        }
    }
}

// The first chunk has no left context, so it needs 48 core and 56 right context mel frames, 104 in
// all. One sample short of that nothing may run, and the next sample releases the chunk.
TEST_F(SortformerDiarizerTest, TheFirstChunkWaitsForItsRightContext) {
    auto diarizer = ready();
    const auto audio = turns({{300, 0.0, 2.0}}, 2.0);
    diarizer->addAudio(std::span(audio).first(16679));  // 103 mel frames
    EXPECT_FALSE(diarizer->process());
    diarizer->addAudio(std::span(audio).subspan(16679, 1));
    const auto update = diarizer->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    // The 6 frames of the chunk are final, while the 7 of right context are tentative and do not
    // count as processed.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 6);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 7);
    EXPECT_EQ(diarizer->numFramesProcessed(), 6);

    diarizer->finalizeSession();
    const auto frames = diarizer->numFramesProcessed();
    // Audio is offered three times after the session has ended, twice here and once through
    // process, yet the warning is logged once and the frame count stands still.
    diarizer->addAudio(audio);
    diarizer->addAudio(audio);
    EXPECT_FALSE(diarizer->process(audio));
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);
    const auto messages = log.messages("SortformerDiarizerPipeline");
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Audio added after finalizeSession is ignored; call reset() to start a new session"),
              1);
    diarizer->reset();
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    diarizer->addAudio(audio);
    EXPECT_TRUE(diarizer->process());
}

TEST_F(SortformerDiarizerTest, AFailedChunkDeliversTheChunksRunBeforeIt) {
    auto diarizer = ready();
    const auto audio = turns({{300, 0.0, 3.0}}, 3.0);
    script->failAtStep = 3;  // three chunks run, the fourth fails
    // The error reaches the caller, but the three finished chunks of 6 frames are already in the
    // timeline, giving 18.
    EXPECT_THROW(diarizer->process(audio), std::runtime_error);
    EXPECT_EQ(diarizer->numFramesProcessed(), 18);
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 18);
    script->failAtStep = -1;
    // No audio is added here: what was buffered before the failure is enough to continue, and the
    // update starts at frame 18, right after the delivered ones.
    const auto update = diarizer->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 18);  // later frames never shift
}

TEST_F(SortformerDiarizerTest, EnrolmentNamesTheSlotOfTheVoice) {
    auto diarizer = ready();
    const auto voice = turns({{2500, 0.0, 3.0}}, 3.0);
    const auto messages = [&] { return log.messages("SortformerDiarizerPipeline"); };

    // One second is below the minimum of 1.04 seconds, which is 13 frames of 80 ms: a chunk of 6
    // plus its right context of 7.
    EXPECT_FALSE(diarizer->enrollSpeaker(std::vector<float>(16000, 0.0f), std::nullopt, "Ann", false));
    EXPECT_EQ(messages().back(), "Failed to enroll speaker named 'Ann': not enough audio was provided. Please provide at "
                                 "least 1.04 seconds of speech.");
    // Two seconds pass the length check, so this refusal comes from the silence itself.
    EXPECT_FALSE(diarizer->enrollSpeaker(std::vector<float>(32000, 0.0f), std::nullopt, std::nullopt, false));
    EXPECT_NE(std::find(messages().begin(), messages().end(), "Failed to enroll speaker (no name) because no speech detected"),
              messages().end());

    const auto ann = diarizer->enrollSpeaker(voice, std::nullopt, "Ann", false);
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->index(), 2);  // the third band
    // Enrolment leaves no frames behind in the timeline or the count, but the model's context
    // stays filled, which lets later audio match the enrolled voice.
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    const auto state = diarizer->state();
    EXPECT_GT(state.spkcacheLength + state.fifoLength, 0);

    // The same voice lands in slot 2 again, which Ann already holds. Without permission to
    // overwrite, the call returns nothing and the name stays; with it, the slot is renamed.
    EXPECT_FALSE(diarizer->enrollSpeaker(voice, std::nullopt, "Bea", false));
    EXPECT_EQ(messages().back(), "Failed to enroll speaker named 'Bea': diarizer matched existing speaker 'Ann' at index 2 "
                                 "and overwritingAssignedSpeakerName=false");
    EXPECT_EQ(diarizer->timeline().speakers().at(2)->name(), "Ann");
    const auto bea = diarizer->enrollSpeaker(voice, std::nullopt, "Bea", true);
    ASSERT_TRUE(bea);
    EXPECT_EQ(diarizer->timeline().speakers().at(2)->name(), "Bea");

    // A failing enrolment leaves no frames of its clip, and the speakers stay.
    script->failAtStep = script->steps + 2;
    EXPECT_THROW(diarizer->enrollSpeaker(voice, std::nullopt, "Cy", true), std::runtime_error);
    EXPECT_EQ(diarizer->timeline().numFrames(), 0);
    EXPECT_EQ(diarizer->timeline().speakers().at(2)->name(), "Bea");
    EXPECT_EQ(diarizer->numFramesProcessed(), 0);

    // A whole-signal call right after an enrolment keeps the enrolled speaker.
    script->failAtStep = -1;
    auto& timeline = diarizer->processComplete(voice, std::nullopt, std::nullopt, true);
    EXPECT_EQ(timeline.speakers().at(2)->name(), "Bea");
}

TEST_F(SortformerDiarizerTest, ModelOperationsNeedAModel) {
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    // The frame duration is a float widened to double, so the rate is slightly above 12.5 and the
    // expected value must be computed the same way to match exactly.
    EXPECT_EQ(diarizer.modelFrameHz().value(), 1.0 / double(0.08f));
    diarizer.addAudio(std::vector<float>(1000, 0.1f));  // features only
    // Passes only if the call throws a SortformerError with the right case: no exception is
    // reported as a failure, and one of another type escapes and fails the test.
    const auto notInitialized = [](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::notInitialized);
        }
    };
    notInitialized([&] { diarizer.process(); });
    notInitialized([&] { diarizer.finalizeSession(); });
    notInitialized([&] { diarizer.processComplete(std::vector<float>(10, 0.0f), std::nullopt, std::nullopt, true); });
    notInitialized([&] { diarizer.enrollSpeaker(std::vector<float>(10, 0.0f), std::nullopt, "A", false); });
    // The timeline configuration is built with 2, yet the capacity is 4, the number of speaker
    // slots the model has.
    SortformerDiarizer two(SortformerConfig::defaultConfig(), DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    EXPECT_EQ(two.timeline().speakerCapacity(), 4);
}

}  // namespace
}  // namespace sonavel
