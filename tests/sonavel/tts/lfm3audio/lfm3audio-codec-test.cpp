/*
 * Drives the codec worker with synthetic models and a head that yields one sinusoid, so that
 * samples, latents, masks and caches can be checked by arithmetic. The models log their inputs in
 * a recorder that the tests read back. push splits frames into chunks and returns audio, while
 * decode runs one chunk of a size the model has. The worker carries caches and overlap from call
 * to call until reset, so the order of calls matters. The frame queue is tested on its own with a
 * consumer thread.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-codec.hpp"

#include <cmath>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "../../asr/lfm3audio/lfm3audio-test-models.hpp"
#include "lfm3audio-speech-test-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::failure;
using testing::visibleColumns;
using testing::range;

class LFM3AudioCodecTest : public ::testing::Test {
protected:
    // Loads each chunk size as its own model, keyed by frames per call. A size the model lacks is
    // skipped here, so a test that erases f1 gets its error from the worker's constructor.
    std::map<int, platform::Model> models(platform::BuiltInModel model) {
        const auto bundle = folder / "CodecDecoder.mlmodelc";
        registry.write(std::move(model), bundle);
        std::map<int, platform::Model> result;
        for (int n : {1, 4, 25}) {
            if (!hasFunction(bundle, n)) continue;
            result.emplace(n, platform::Model::load(bundle, {.functionName = "f" + std::to_string(n)}));
        }
        return result;
    }
    static bool hasFunction(const std::filesystem::path& bundle, int n) {
        const auto names = platform::Model::functionNames(bundle);
        return std::find(names.begin(), names.end(), "f" + std::to_string(n)) != names.end();
    }
    // Bin 64 of 1280 at 24 kHz (1200 Hz) with magnitude 360, made once per test.
    std::shared_ptr<const LFM3AudioCodecHead> head() {
        if (!head_) {
            testing::writeSinusoidCodecHead(folder / "codec_head.f32.bin", 64, 360.0);
            head_ = std::make_shared<const LFM3AudioCodecHead>(LFM3AudioCodecHead::load(folder / "codec_head.f32.bin"));
        }
        return head_;
    }
    std::shared_ptr<const LFM3AudioCodecHead> head_;

    testsupport::TemporaryFolder folder;
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioSpeechRecorder> recorder = std::make_shared<testing::LFM3AudioSpeechRecorder>();
};

std::vector<LFM3AudioFrame> frames(std::size_t count) {
    std::vector<LFM3AudioFrame> result(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Codes stay within 0 to 2015 and depend only on the indices, so calls with different
        // counts share their leading frames.
        for (std::size_t c = 0; c < 12; ++c) result[i][c] = std::int32_t((i * 131 + c * 167) % 2016);
    }
    return result;
}

TEST_F(LFM3AudioCodecTest, FramesBecomeTheHeadsSinusoidInTheLargestChunks) {
    // Bin 64 of 1280 at 24 kHz: 1200 Hz. With zero weights every row gives the same
    // stretch, 2A / 1280 cos(2 pi 64 t / 1280) x Hann; the overlap-add of Hann at a quarter
    // hop scales it by 2 / 1.5.
    LFM3AudioCodecWorker worker(models(testing::syntheticCodecModel(recorder)), head());
    const auto samples = worker.push(frames(30), true);
    ASSERT_EQ(samples.size(), 30u * 1920);
    std::vector<std::size_t> sizes;
    for (const auto& call : recorder->codecCalls) sizes.push_back(call.frames);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 4, 1}));
    // 2 x 360 / 1280 = 0.5625 per row; four overlapping Hann windows sum to 2 and their squares to
    // 1.5, giving 0.75. The rows add in phase because the hop of 320 holds 16 whole periods of 20
    // samples.
    const double amplitude = 2 * 360.0 / 1280 * 2 / 1.5;
    // Fewer rows overlap at the two ends, so 1000 samples are left out there. The step of 37
    // shares no factor with the 20-sample period, so the checks move through all its phases.
    for (std::size_t i = 1000; i + 1000 < samples.size(); i += 37) {
        const double position = double(i + 480);
        ASSERT_NEAR(samples[i], amplitude * std::cos(2 * std::numbers::pi * 64 * position / 1280), 2e-3) << i;
    }
    // Each frame's latents are the finite-scalar levels of its codes.
    const auto& lat48 = recorder->codecCalls[0].lat48;
    const auto input = frames(1)[0];
    for (std::size_t c = 0; c < 12; ++c) {
        // A code is a mixed-radix number with 8 x 7 x 6 x 6 = 2016 values, lowest digit first.
        // Code 167 has the digits 7, 6, 2, 0, which become 0.75, 1, -1/3 and -1.
        const int j = input[c];
        EXPECT_EQ(lat48[4 * c], float((j % 8) - 4) / 4) << c;
        EXPECT_NEAR(lat48[4 * c + 1], float((j / 8) % 7 - 3) / 3, 1e-3);
        EXPECT_NEAR(lat48[4 * c + 2], float((j / 56) % 6 - 3) / 3, 1e-3);
        EXPECT_NEAR(lat48[4 * c + 3], float(j / 336 - 3) / 3, 1e-3);
    }
    // Calls chain their caches whatever their sizes.
    EXPECT_EQ(recorder->codecCalls[2].conv[0], 2.0f);

    // A reset starts a new stream; three frames go one by one.
    recorder->codecCalls.clear();
    worker.reset();
    EXPECT_TRUE(worker.push({}, true).empty());
    // Until the stream is finalised, the last 480 samples are held back for rows that may still
    // overlap them: 5760 - 480 = 5280. The empty final push releases them without running the
    // model.
    EXPECT_EQ(worker.push(frames(3), false).size(), 3u * 1920 - 480);
    EXPECT_EQ(worker.push({}, true).size(), 480u);
    ASSERT_EQ(recorder->codecCalls.size(), 3u);
    EXPECT_EQ(recorder->codecCalls[0].conv[0], 0.0f);
}

TEST_F(LFM3AudioCodecTest, MasksHideEmptyCacheSlotsUntilTheCacheIsFull) {
    LFM3AudioCodecWorker worker(models(testing::syntheticCodecModel(recorder)), head());
    worker.decode(frames(4), false);  // 24 rows from an empty cache
    worker.decode(frames(1), false);  // 6 rows after 24
    worker.decode(frames(1), false);  // after 30: the steady mask
    worker.decode(frames(1), false);
    const auto& calls = recorder->codecCalls;
    ASSERT_EQ(calls.size(), 4u);
    // Columns 0 to 28 are the cache, filled from the right, and the chunk's own rows follow: 29 +
    // 24 = 53. With nothing cached, row 0 sees only itself and row 23 sees the 24 rows up to
    // itself.
    EXPECT_EQ(visibleColumns(calls[0].mask, 0, 53), range(29, 29));
    EXPECT_EQ(visibleColumns(calls[0].mask, 23, 53), range(29, 52));
    EXPECT_EQ(visibleColumns(calls[1].mask, 0, 35), range(5, 29));
    for (std::size_t i = 0; i < 6; ++i) {
        // With a full cache a row sees 30 columns: row 2 sees cached columns 2 to 28 and its own
        // 29 to 31.
        auto expected = range(int(i), 28);
        for (int c = 29; c <= 29 + int(i); ++c) expected.push_back(c);
        EXPECT_EQ(visibleColumns(calls[2].mask, i, 35), expected) << i;
        EXPECT_EQ(calls[3].mask, calls[2].mask);
    }
}

TEST_F(LFM3AudioCodecTest, CodesAndModelsOutsideTheCodecsRangeAreRefused) {
    LFM3AudioCodecWorker worker(models(testing::syntheticCodecModel(recorder)), head());
    auto ended = frames(1);
    ended[0][5] = 2016;
    EXPECT_EQ(failure([&] { worker.decode(ended, false); }), "LFM3-Audio processing failed: codec code 2016");
    ended[0][5] = -1;
    EXPECT_EQ(failure([&] { worker.push(ended, false); }), "LFM3-Audio processing failed: codec code -1");
    // decode needs a function for the exact frame count; push would split two frames into two f1
    // calls.
    EXPECT_EQ(failure([&] { worker.decode(frames(2), false); }), "LFM3-Audio model not found: CodecDecoder function f2");

    auto withoutF1 = testing::syntheticCodecModel(recorder);
    withoutF1.functions.erase("f1");
    withoutF1.defaultFunction = "f4";
    // f1 is compulsory because it takes the remainder, such as the last of 30 frames.
    EXPECT_EQ(failure([&] { LFM3AudioCodecWorker(models(withoutF1), head()); }),
              "LFM3-Audio model not found: CodecDecoder function f1");
    auto shortLatents = testing::syntheticCodecModel(recorder);
    shortLatents.functions["f4"].inputs["lat48"] = {
        .multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 4, 47}, platform::MultiArrayDataType::float16)};
    // Sizes are checked at construction: 4 frames x 48 latents = 192.
    EXPECT_EQ(failure([&] { LFM3AudioCodecWorker(models(shortLatents), head()); }),
              "Invalid LFM3-Audio model: CodecDecoder function f4 tensor lat48 holds 188 values, 192 needed");
    auto narrowHidden = testing::syntheticCodecModel(recorder);
    narrowHidden.functions["f1"].outputs["hidden"] = {
        .multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 6, 256}, platform::MultiArrayDataType::float16)};
    EXPECT_EQ(failure([&] { LFM3AudioCodecWorker(models(narrowHidden), head()); }),
              "Invalid LFM3-Audio model: CodecDecoder function f1 tensor hidden holds 1536 values, 3072 needed");
}

TEST(LFM3AudioFrameQueueTest, TheConsumerTakesEverythingPendingAndNothingOnceFinished) {
    LFM3AudioFrameQueue queue;
    queue.push({1});
    queue.push({2});
    auto batch = queue.next();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->size(), 2u);

    // Starts with a value, so an empty result below can only have come from next.
    std::optional<std::vector<LFM3AudioFrame>> waited = std::vector<LFM3AudioFrame>{};
    std::thread consumer([&] { waited = queue.next(); });
    // finish may run before or after the consumer begins to wait, and next has to return empty
    // either way.
    queue.finish();
    consumer.join();
    EXPECT_FALSE(waited.has_value());
    EXPECT_FALSE(queue.next().has_value());

    LFM3AudioFrameQueue draining;
    draining.push({3});
    // Finishing keeps what is pending: one more batch comes out before next reports the end.
    draining.finish();
    EXPECT_EQ(draining.next()->size(), 1u);
    EXPECT_FALSE(draining.next().has_value());
}

}  // namespace
}  // namespace sonavel
