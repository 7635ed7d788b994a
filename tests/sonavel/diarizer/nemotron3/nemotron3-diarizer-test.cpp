/*
 * Runs the diarizer on synthetic audio and models and checks that streaming gives the same
 * probabilities as processing the whole buffer. A stream goes through appendAudio,
 * processBufferedAudio and finishStream, and needs reset before it can take audio again. The
 * expected counts follow from the fast preset: a hop of 160 samples, cores of 72 mel frames and
 * eight speakers per frame. Further tests cover failed chunks, speech masks and the turning of
 * probabilities into segments.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"

#include <random>

#include <gtest/gtest.h>

#include "nemotron3-test-model.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"

namespace sonavel {
namespace {

// Noise whose loudness changes every half second, so that the synthetic speakers come and go.
std::vector<float> speechLike(std::size_t count, unsigned seed = 3) {
    // The fixed seed makes repeated calls return the same samples, so separate runs can be
    // compared exactly.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> samples(count);
    // The integer division picks a half-second block at 16 kHz, and multiplying by 7 modulo 5
    // shuffles the loudness steps. Blocks 0 to 4 get steps 0, 2, 4, 1, 3, so gains of 0.02, 0.17,
    // 0.32, 0.095 and 0.245; then the pattern repeats.
    for (std::size_t i = 0; i < count; ++i) samples[i] = value(generator) * (0.02f + 0.3f * float((i / 8000 * 7) % 5) / 4.0f);
    return samples;
}

std::vector<float> concatenated(const std::vector<Nemotron3ChunkResult>& results, std::int64_t* frames = nullptr) {
    std::vector<float> values;
    std::int64_t total = 0;
    for (const auto& result : results) {
        // Frame counts are summed apart from the values, so a result whose count disagrees with
        // its data is noticed by the callers that check both.
        values.insert(values.end(), result.probabilities.begin(), result.probabilities.end());
        total += result.frameCount;
    }
    if (frames) *frames = total;
    return values;
}

class Nemotron3DiarizerTest : public testing::Nemotron3ModelFixture {
protected:
    const Nemotron3Config fast = Nemotron3Config::fast();
};

TEST_F(Nemotron3DiarizerTest, StreamingInAnyPiecesGivesTheWholeBufferProbabilities) {
    const auto samples = speechLike(24 * 16000 + 555);  // long enough to compress the cache
    Nemotron3Diarizer diarizer(fast, localModels(fast));
    const auto whole = diarizer.processComplete(samples);
    // Centred framing gives (384,555 + 112) / 160 + 1 = 2405 mel frames. In cores of 72 these make
    // 33 full chunks and a last one of 29, hence the 34 below.
    EXPECT_EQ(whole.frameCount, (std::int64_t(samples.size()) + 112) / 160 + 1);
    EXPECT_TRUE(diarizer.state().spkcacheCompressed);
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 34);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 0);

    // The pieces are smaller than a chunk and off the hop grid, exactly one second, and several
    // chunks long.
    for (const std::size_t piece : {std::size_t(1597), std::size_t(16000), std::size_t(100'000)}) {
        SCOPED_TRACE(piece);
        diarizer.reset();
        std::vector<Nemotron3ChunkResult> results;
        for (std::size_t at = 0; at < samples.size(); at += piece) {
            diarizer.appendAudio(std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
            for (auto& result : diarizer.processBufferedAudio()) {
                // Before the end of the stream only full cores come out; the short last one has to
                // wait for finishStream.
                EXPECT_EQ(result.frameCount, 72);
                results.push_back(std::move(result));
            }
        }
        for (auto& result : diarizer.finishStream()) results.push_back(std::move(result));
        std::int64_t frames = 0;
        const auto streamed = concatenated(results, &frames);
        EXPECT_EQ(frames, whole.frameCount);
        EXPECT_EQ(diarizer.streamedFrameCount(), whole.frameCount);
        EXPECT_EQ(streamed, whole.probabilities);
        EXPECT_TRUE(diarizer.finishStream().empty());
    }
}

TEST_F(Nemotron3DiarizerTest, TheFirstResultComesWithItsLookAheadAndAllReadyChunksComeAtOnce) {
    const auto samples = speechLike(30 * 16000);
    Nemotron3Diarizer diarizer(fast, localModels(fast));
    // Without end padding, n samples give (n - 256) / 160 + 1 frames. The 104 frames of the first
    // chunk therefore need 16,736 samples, and one fewer yields just 103.
    diarizer.appendAudio(std::span(samples).first(16'735));
    EXPECT_TRUE(diarizer.processBufferedAudio().empty());
    diarizer.appendAudio(std::span(samples).subspan(16'735, 1));
    const auto first = diarizer.processBufferedAudio();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].frameCount, 72);
    EXPECT_EQ(first[0].probabilities.size(), 72u * 8);

    // The rest in one piece: every complete chunk in one call, in order.
    diarizer.reset();
    diarizer.appendAudio(samples);
    const auto all = diarizer.processBufferedAudio();
    // 480,000 samples give 2999 frames, and (2999 - 104) / 72 + 1 = 41 chunks are complete.
    const std::int64_t frames = (std::int64_t(samples.size()) - 256) / 160 + 1;
    EXPECT_EQ(all.size(), std::size_t((frames - 104) / 72 + 1));
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const auto& result) { return result.frameCount == 72; }));
    const auto whole = diarizer.processComplete(samples);
    const auto streamed = concatenated(all);
    // Only the streamed part is compared: the whole buffer has 3001 frames, 49 more than the 41
    // cores, because it also includes the tail that a stream releases on finishing.
    EXPECT_TRUE(std::equal(streamed.begin(), streamed.end(), whole.probabilities.begin()));
}

TEST_F(Nemotron3DiarizerTest, AFinishedStreamRefusesAudioUntilReset) {
    Nemotron3Diarizer diarizer(fast, localModels(fast));
    // Finishing without audio is no error, and neither is finishing twice or asking for results
    // afterwards; only new audio is refused.
    EXPECT_TRUE(diarizer.finishStream().empty());
    EXPECT_TRUE(diarizer.finishStream().empty());
    EXPECT_TRUE(diarizer.processBufferedAudio().empty());
    const std::vector<float> late(160, 0.1f);
    try {
        diarizer.appendAudio(late);
        ADD_FAILURE() << "no error";
    } catch (const Nemotron3Error& error) {
        EXPECT_EQ(error.errorCase(), Nemotron3Error::Case::invalidState);
    }
    diarizer.reset();
    diarizer.appendAudio(late);
    std::int64_t frames = 0;
    concatenated(diarizer.finishStream(), &frames);
    EXPECT_EQ(frames, (160 + 112) / 160 + 1);
}

TEST_F(Nemotron3DiarizerTest, AFailedChunkKeepsTheTimeAxis) {
    // The first chunk needs 16,736 samples and each further one 72 hops of 160, that is 11,520.
    const auto samples = speechLike(16'736 + 4 * 11'520);  // five chunks
    std::vector<Nemotron3ChunkResult> clean;
    {
        Nemotron3Diarizer diarizer(fast, localModels(fast));
        diarizer.appendAudio(samples);
        clean = diarizer.processBufferedAudio();
        ASSERT_EQ(clean.size(), 5u);
    }
    testing::SyntheticNemotron3Options failing;
    failing.failAt = 3;
    Nemotron3Diarizer diarizer(fast, localModels(fast, failing));
    diarizer.appendAudio(samples);
    EXPECT_THROW(diarizer.processBufferedAudio(), std::runtime_error);
    // The failed third chunk already counts as streamed, so the chunks after it keep their place
    // in time.
    EXPECT_EQ(diarizer.streamedFrameCount(), 3 * 72);
    // No audio is added between the calls. The two results finished before the error were held
    // back and come now, followed by zeros for the failed chunk and the two chunks still waiting.
    const auto results = diarizer.processBufferedAudio();
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], clean[0]);
    EXPECT_EQ(results[1], clean[1]);
    EXPECT_EQ(results[2].frameCount, 72);
    EXPECT_EQ(results[2].probabilities, std::vector<float>(72 * 8, 0.0f));
    for (const auto& result : results) EXPECT_EQ(result.frameCount, 72);
    EXPECT_EQ(diarizer.streamedFrameCount(), 5 * 72);
}

TEST_F(Nemotron3DiarizerTest, MasksSkipChunksWithoutSpeech) {
    const auto samples = speechLike(5 * 16000);
    Nemotron3Diarizer diarizer(fast, localModels(fast));
    const auto frames = (std::int64_t(samples.size()) + 112) / 160 + 1;  // 501: six windows of 72 and one of 69
    const auto unmasked = diarizer.processComplete(samples);

    const auto silent = diarizer.processComplete(samples, std::vector<bool>(std::size_t(frames), false));
    EXPECT_EQ(silent.frameCount, frames);
    EXPECT_EQ(silent.probabilities, std::vector<float>(std::size_t(frames) * 8, 0.0f));
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 0);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 7);

    // A mask that ends inside the third core: the chunks beyond it count as silent.
    const auto partial = diarizer.processComplete(samples, std::vector<bool>(150, true));
    // The third core covers frames 144 to 215 and the mask ends at 150, so six speech frames are
    // enough to run the whole chunk.
    EXPECT_EQ(diarizer.lastProfile().chunkCount, 3);
    EXPECT_EQ(diarizer.lastProfile().skippedChunks, 4);
    EXPECT_TRUE(std::equal(partial.probabilities.begin(), partial.probabilities.begin() + 3 * 72 * 8,
                           unmasked.probabilities.begin()));
    EXPECT_TRUE(std::all_of(partial.probabilities.begin() + 3 * 72 * 8, partial.probabilities.end(),
                            [](float p) { return p == 0.0f; }));

    const auto empty = diarizer.processComplete({});
    // Empty input is a special case: the frame formula alone would give one frame for zero
    // samples.
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.probabilities.empty());
}

TEST(Nemotron3SegmentsTest, RunsAboveTheThresholdBecomeSegments) {
    const int frames = 300, speakers = 2;
    std::vector<float> probabilities(std::size_t(frames) * speakers, 0.0f);
    // Fills the half-open range from..to for one speaker; the values lie frame by frame with the
    // speakers side by side. Later calls overwrite earlier ones, which is how frame 130 cuts a run
    // that is already set.
    const auto set = [&](int speaker, int from, int to, float value) {
        for (int f = from; f < to; ++f) probabilities[std::size_t(f) * speakers + speaker] = value;
    };
    set(0, 100, 125, 0.9f);  // 25 frames: just long enough
    set(1, 10, 34, 0.9f);  // 24 frames: too short
    set(1, 100, 160, 0.9f);
    set(1, 130, 131, 0.5f);  // equal to the threshold: ends the run
    set(0, 270, 300, 0.7f);  // lasts to the end
    // The last three arguments are the threshold, the seconds per frame and the shortest duration
    // kept. The cut run gives frames 100 to 129 and 131 to 159, so 1.0 to 1.3 s and 1.31 to 1.6 s.
    const auto segments = Nemotron3Diarizer::segments(probabilities, frames, speakers, 0.5f, 0.01f, 0.25f);
    // Equal starts keep speaker order.
    const std::vector<Nemotron3Segment> expected = {
        {0, 1.0f, 1.25f},
        {1, 1.0f, 1.3f},
        {1, 1.31f, 1.6f},
        {0, 2.7f, 3.0f},
    };
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].speakerIndex, expected[i].speakerIndex);
        EXPECT_FLOAT_EQ(segments[i].startSeconds, expected[i].startSeconds);
        EXPECT_FLOAT_EQ(segments[i].endSeconds, expected[i].endSeconds);
    }
    // At 0.2 s the run of 24 frames also passes, and as it starts at frame 10 it sorts first.
    const auto shorter = Nemotron3Diarizer::segments(probabilities, frames, speakers, 0.5f, 0.01f, 0.2f);
    ASSERT_EQ(shorter.size(), 5u);
    EXPECT_EQ(shorter[0].speakerIndex, 1);
    EXPECT_FLOAT_EQ(shorter[0].endSeconds, 0.34f);
}

}  // namespace
}  // namespace sonavel
