/*
 * Runs whole speech sessions over small scripted models and checks which audio frames come out, in
 * what order, and how the stream ends. The fixture hands back a started session whose flow step
 * first passes a gate, then reports the end-of-speech logit the test chose for that cache
 * position. A test queues texts, finishes or cancels, and drains the frames. The gate is shared by
 * the test thread and the generating thread, so a test can stop generation at a known prediction
 * and count predictions exactly.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace PocketTtsSynthesizer;
using Kind = PocketTtsLayerKeys::ModelKind;

// A flow step that can hold one prediction until the test lets it go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    // Counted from zero, so 3 holds the fourth prediction. Set it before building the session,
    // whose generating thread reads it.
    std::optional<std::int64_t> holdAt;  // call number to hold
    // Both flags only go from false to true, and a call number comes up once, so a gate holds at
    // most one prediction in its life.
    bool reached = false, released = false;
    std::atomic<std::int64_t> calls{0};

    void pass() {
        // The count goes up before any waiting, so a held prediction is already included: held at
        // 3, calls reads 4.
        const auto call = calls++;
        std::unique_lock guard(lock);
        if (!holdAt || call != *holdAt) return;
        reached = true;
        changed.notify_all();
        // The predicate covers a release that came before the wait began; without it that wake-up
        // would be lost and the step would hang.
        changed.wait(guard, [&] { return released; });
    }
    void awaitReached() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return reached; });
    }
    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
};

class PocketTtsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsBundle{
            std::vector<float>(32, 0.5f), std::vector<float>(600 * 1024, 0.01f), SentencePieceTokenizer(testing::englishSentencePieceModel(folder.path())),
            std::vector<float>(1024, 0.25f)});
        // The ramp repeats after 89 values while a row has 1024, and 1024 mod 89 is 45, so
        // neighbouring token rows start at different points and give different conditioning.
        for (std::size_t k = 0; k < constants->textEmbedTable.size(); ++k) constants->textEmbedTable[k] = static_cast<float>(k % 89) * 0.001f;
    }

    // A session whose flow step reports end of speech where eos says, on a voice of 4 positions.
    std::shared_ptr<PocketTtsSession> session(std::function<float(std::int64_t)> eos, std::int64_t voicePositions = 4, std::uint64_t seed = 7) {
        auto stepModel = testing::scriptedFlowStep(geometry, false, std::move(eos));
        auto run = stepModel.functions["main"].run;
        // The gate comes before the scripted step, so a held prediction has written no cache row
        // and reported no logit yet. The lambda holds its own shared pointer to the gate.
        stepModel.functions["main"].run = [run, gate = gate](const platform::FeatureProvider& inputs, platform::ModelState* state) {
            gate->pass();
            return run(inputs, state);
        };
        // A fresh number for each session keeps the model bundles of one test apart in the shared
        // folder.
        const auto name = std::to_string(models++);
        const auto cond = testing::loadedModel(folder.path(), "cond_step" + name, testing::scriptedConditioner(geometry, false, false));
        const auto prefill = testing::loadedModel(folder.path(), "cond_prefill" + name, testing::scriptedConditioner(geometry, false, true));
        const auto condKeys = PocketTtsLayerKeys::discover(cond, Kind::conditioning, 2, "cond_step", geometry);
        const auto step = testing::loadedModel(folder.path(), "flowlm_step" + name, std::move(stepModel));
        const auto mimi = testing::loadedModel(folder.path(), "mimi" + name, testing::countingMimiDecoder());
        const auto mimiKeys = PocketTtsMimiKeys::discover(mimi);
        PocketTtsVoiceCacheSnapshot snapshot;
        snapshot.cacheSeqLen = voicePositions;
        // 16 floats per position: keys and values, times 2 heads of 4. The usual 4 positions make
        // 64 floats per layer.
        for (int layer = 0; layer < 2; ++layer) snapshot.layers.push_back({std::vector<float>(static_cast<std::size_t>(voicePositions * 16), 0.1f), voicePositions});
        // The keys found on the one-token conditioner also serve the batched one, because both
        // scripted models declare the same cache names.
        PocketTtsSession::IOModels io{
            kvCacheStateFromSnapshot(snapshot, 2, false, geometry), loadMimiInitialState(folder / "none", mimiKeys), constants, cond, prefill, true,
            condKeys, condKeys,
            FrameModels{step, testing::loadedModel(folder.path(), "flow" + name, testing::scriptedFlowDecoder()), mimi,
                        PocketTtsLayerKeys::discover(step, Kind::flowLM, 2, "flowlm_step", geometry), mimiKeys,
                        createBosEmbedding(constants->bosEmbedding), constants->bosEmbedding, 0.5f, geometry}};
        auto made = std::make_shared<PocketTtsSession>(std::move(io), seed, PocketTtsLanguage::english, 512);
        made->start();
        return made;
    }

    // The position after the voice and a chunk's text, where step 0 writes.
    std::int64_t firstStepPosition(const std::string& text, std::int64_t voicePositions = 4) const {
        // Tokens are counted on the normalized text, because normalizing can change the token
        // count and so shift the position.
        const auto normalized = normalizeText(text, false, PocketTtsLanguage::english).text;
        return voicePositions + static_cast<std::int64_t>(constants->tokenizer.encode(normalized).size());
    }

    testsupport::TemporaryFolder folder;
    PocketTtsCacheGeometry geometry = testing::smallPocketGeometry();
    std::shared_ptr<PocketTtsConstantsBundle> constants;
    // gtest builds a new fixture for each test, so the count starts at zero there, but the
    // sessions within one test add to the same gate.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    int models = 0;
};

const std::string sentence = "We walked home along the river after the rain.";

TEST_F(PocketTtsSessionTest, EndOfSpeechEndsTheChunkAfterItsTail) {
    const auto start = firstStepPosition(sentence);
    // Step 10 reports the end of speech; steps 11 and 12 are the tail.
    const auto made = session([start](std::int64_t p) { return p == start + 10 ? 0.0f : -10.0f; });
    made->enqueue(sentence);
    made->finish();
    const auto frames = made->frames().drain();
    ASSERT_EQ(frames.size(), 13u);  // steps 0 to 12; step 13 is computed, not decoded
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].frameIndex, static_cast<std::int64_t>(k));
        EXPECT_EQ(frames[k].utteranceIndex, 0);
        EXPECT_EQ(frames[k].chunkCount, 1);
    }
    // Read before the next session is built, since that one would add its own predictions to the
    // count.
    EXPECT_EQ(gate->calls.load(), 14);

    // A logit of exactly -4.0 is no end of speech: the word estimate's frames, quietly.
    const auto exact = session([start](std::int64_t p) { return p == start + 10 ? -4.0f : -10.0f; });
    exact->enqueue(sentence);
    exact->finish();
    EXPECT_EQ(static_cast<std::int64_t>(exact->frames().drain().size()), estimateMaxFrames(sentence));
}

TEST_F(PocketTtsSessionTest, TextsKeepTheirOrderAndBlankTextsGetNoIndex) {
    const auto made = session([](std::int64_t) { return 0.0f; });  // end of speech at step 0 of every chunk
    made->enqueue("  \n ");
    made->enqueue("Yes.");
    made->enqueue(sentence);
    made->finish();
    // Comes after finish, so it must add nothing: the 8 frames below belong to the two texts
    // before it.
    made->enqueue("Too late.");
    const auto frames = made->frames().drain();
    // A short chunk runs 3 frames after end of speech, a long one 1: steps 0..4 and 0..2.
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(frames[k].utteranceIndex, 0);
    for (std::size_t k = 5; k < 8; ++k) {
        EXPECT_EQ(frames[k].utteranceIndex, 1);
        EXPECT_EQ(frames[k].frameIndex, static_cast<std::int64_t>(k - 5));
    }

    const auto idle = session([](std::int64_t) { return 0.0f; });
    // With nothing queued, finish alone has to end the stream, or the drain below would never
    // return.
    idle->finish();
    EXPECT_TRUE(idle->frames().drain().empty());
}

TEST_F(PocketTtsSessionTest, RunningOutOfCacheEndsTheFramesWithTheError) {
    // A voice of 490 positions leaves the text little room; end of speech never comes.
    const auto made = session([](std::int64_t) { return -10.0f; }, 490);
    // The voice leaves 512 - 490 = 22 positions, and the chunk limit comes out one below that.
    EXPECT_EQ(made->maxTokensPerChunk(), 21);
    made->enqueue("Yes.");
    made->finish();
    const auto stream = made->frames();
    std::int64_t delivered = 0;
    try {
        while (stream.next()) ++delivered;
        ADD_FAILURE() << "ended without error";
    } catch (const PocketTTSError& error) {
        // A step fills one position and gives one frame, so the frames delivered are the positions
        // left after the text. Counting back from 512 gives where conditioning ended.
        const auto position = 512 - delivered;
        EXPECT_EQ(error.payload(), "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position " +
                                       std::to_string(position) + ", capacity 512");
        EXPECT_EQ(position, firstStepPosition("Yes.", 490));
    }
}

TEST_F(PocketTtsSessionTest, CancelLetsThePredictionFinishAndEndsTheFramesQuietly) {
    // Steps 0 to 2 run freely and step 3 is held, which fixes the number of frames before cancel
    // is called.
    gate->holdAt = 3;
    const auto made = session([](std::int64_t) { return -10.0f; });
    made->enqueue(sentence);
    gate->awaitReached();
    // cancel blocks until the loop ends, and the loop is stuck at the gate, so calling it on this
    // thread would deadlock.
    auto cancelled = std::async(std::launch::async, [&] { made->cancel(); });
    while (!made->isCancelled()) std::this_thread::yield();
    EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // waiting for the held step
    gate->release();
    cancelled.get();  // returns once the loop has ended
    const auto frames = made->frames().drain();
    EXPECT_EQ(frames.size(), 4u);  // the held step still made its frame
    EXPECT_EQ(gate->calls.load(), 4);
    made->enqueue("Ignored.");
    EXPECT_EQ(gate->calls.load(), 4);
}

TEST_F(PocketTtsSessionTest, ReleasingTheFramesStopsGeneration) {
    gate->holdAt = 5;
    const auto made = session([](std::int64_t) { return -10.0f; });
    made->enqueue(sentence);
    {
        const auto stream = made->frames();
        ASSERT_TRUE(stream.next());
        ASSERT_TRUE(stream.next());
        // Two frames were read, yet the loop gets to step 5. Waiting for that pins the state in
        // which the stream is dropped.
        gate->awaitReached();
    }
    // Let go only after the stream is gone; otherwise the loop could start further steps while a
    // reader still existed.
    gate->release();
    // Waits for the loop to end, so the count below can no longer change.
    made->cancel();
    EXPECT_EQ(gate->calls.load(), 6);
}

TEST_F(PocketTtsSessionTest, SameSeedSameNoise) {
    std::vector<std::vector<AudioFrame>> runs;
    for (const std::uint64_t seed : {11u, 11u, 12u}) {
        // The scripted decoder adds the noise to its latent, and the Mimi model copies the latent
        // into the audio, so another seed shows up in the samples.
        const auto made = session([](std::int64_t) { return -10.0f; }, 4, seed);
        made->enqueue("Yes, we go.");
        made->finish();
        runs.push_back(made->frames().drain());
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
}

}  // namespace
}  // namespace sonavel
