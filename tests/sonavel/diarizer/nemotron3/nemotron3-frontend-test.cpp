/*
 * Compares the streaming frontend with a reference that computes the log-mel of the whole buffer
 * at once and lets the loader cut it into windows. Audio goes in through appendAudio;
 * nextChunk(false) hands out windows whose look-ahead has arrived, and nextChunk(true) finishes
 * the stream and drains the rest. The windows must be bit-identical however the audio is split.
 * The remaining tests fix the exact sample at which a window becomes ready, the frame count of
 * finished streams and the offsets with left context.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-frontend.hpp"

#include <random>

#include <gtest/gtest.h>

#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {
namespace {

std::vector<float> noise(std::size_t count, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    std::vector<float> samples(count);
    // The gain steps through 0.2, 0.6 and 1.0 every 4000 samples, so frames at different positions
    // differ in level and a shifted window would not match.
    for (std::size_t i = 0; i < count; ++i) samples[i] = value(generator) * (0.2f + 0.8f * float((i / 4000) % 3) / 2.0f);
    return samples;
}

// The windows of the whole buffer: its log-mel in centred mode with pre-emphasis 0.97,
// cut by the loader.
std::vector<Nemotron3ChunkWindow> wholeBufferWindows(const Nemotron3Config& config, const std::vector<float>& samples) {
    auto mel = makeNemotron3MelSpectrogram(0.97f)->computeFlatTransposed(samples, 0, AudioMelSpectrogram::PaddingMode::center);
    // The loader takes over the mel buffer, which is laid out frame by frame with 128 values each.
    Nemotron3FeatureLoader loader(config, std::move(mel.mel), mel.melLength, mel.numFrames);
    std::vector<Nemotron3ChunkWindow> windows;
    while (auto window = loader.next()) windows.push_back(std::move(*window));
    return windows;
}

// The windows of the stream fed in pieces of the given sizes (cycled), asking for windows
// after every piece, then finishing.
std::vector<Nemotron3ChunkWindow> streamedWindows(Nemotron3StreamingFrontend& frontend, const std::vector<float>& samples,
                                                  const std::vector<std::size_t>& pieces) {
    std::vector<Nemotron3ChunkWindow> windows;
    std::size_t at = 0;
    // The list of pieces must not be empty and needs a nonzero size in it, or the modulo fails or
    // the loop never ends. The last piece is cut to the samples that remain.
    for (std::size_t piece = 0; at < samples.size(); ++piece) {
        const std::size_t take = std::min(pieces[piece % pieces.size()], samples.size() - at);
        frontend.appendAudio(std::span(samples).subspan(at, take));
        at += take;
        while (auto window = frontend.nextChunk(false)) windows.push_back(std::move(*window));
    }
    while (auto window = frontend.nextChunk(true)) windows.push_back(std::move(*window));
    return windows;
}

TEST(Nemotron3FrontendTest, PiecesOfAnySizeGiveTheWholeBufferWindows) {
    const auto config = Nemotron3Config::fast();
    const auto samples = noise(52'345);
    const auto expected = wholeBufferWindows(config, samples);
    ASSERT_EQ(expected.size(), 5u);  // 328 mel frames: four cores of 72 and one of 40
    // The last window holds just the frames that are left, 328 - 4 * 72 = 40, and has no right
    // context to mark off.
    EXPECT_EQ(expected.back().length, 40);
    EXPECT_EQ(expected.back().rightOffset, 0);

    // Single samples, an odd size below one hop, a full second, everything at once and a mix that
    // lands off the hop grid.
    const std::vector<std::vector<std::size_t>> patterns = {{1}, {37}, {16000}, {samples.size()}, {5, 1601, 160, 9999, 3}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::PrintToString(pattern));
        Nemotron3StreamingFrontend frontend(config);
        const auto windows = streamedWindows(frontend, samples, pattern);
        ASSERT_EQ(windows.size(), expected.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(windows[i].length, expected[i].length);
            EXPECT_EQ(windows[i].leftOffset, expected[i].leftOffset);
            EXPECT_EQ(windows[i].rightOffset, expected[i].rightOffset);
            // The features are padded to the full model input of 104 frames by 128 mel bands, even
            // for the last window with its 40 valid frames.
            EXPECT_EQ(windows[i].features.size(), std::size_t(104 * 128));
            // Exact equality is intended: streaming has to carry over samples and pre-emphasis
            // between pieces without changing a single bit.
            EXPECT_EQ(windows[i].features, expected[i].features);
        }
        EXPECT_EQ(frontend.melFramesComputed(), (52'345 + 112) / 160 + 1);

        // A reset stream gives the same windows again.
        frontend.reset();
        EXPECT_EQ(streamedWindows(frontend, samples, pattern), windows);
    }
}

TEST(Nemotron3FrontendTest, TheFirstWindowWaitsForItsLookAhead) {
    const auto samples = noise(16'736 + 11'520);
    Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
    // The 104th frame needs 256 + 103 * 160 = 16,736 samples, so one sample fewer must not release
    // a window.
    frontend.appendAudio(std::span(samples).first(16'735));
    EXPECT_FALSE(frontend.nextChunk(false));
    frontend.appendAudio(std::span(samples).subspan(16'735, 1));
    const auto first = frontend.nextChunk(false);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 104);
    EXPECT_EQ(first->leftOffset, 0);
    // Of the 104 frames the last 32 are look-ahead, four encoder frames of eight, which leaves a
    // core of 72.
    EXPECT_EQ(first->rightOffset, 32);
    EXPECT_FALSE(frontend.nextChunk(false));
    // The second window starts at frame 72 and ends at 176, which takes 72 * 160 = 11,520 more
    // samples. This piece stops one short of that.
    frontend.appendAudio(std::span(samples).subspan(16'736, 11'519));
    EXPECT_FALSE(frontend.nextChunk(false));
    frontend.appendAudio(std::span(samples).last(1));  // 72 more frames
    EXPECT_TRUE(frontend.nextChunk(false));
}

TEST(Nemotron3FrontendTest, FinishedStreamsHaveTheCentredFrameCount) {
    for (const std::size_t count : {std::size_t(0), std::size_t(1), std::size_t(159), std::size_t(160), std::size_t(16'736),
                                    std::size_t(40'001)}) {
        SCOPED_TRACE(count);
        Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
        const auto samples = noise(count);
        frontend.appendAudio(samples);
        // Taking both offsets off a window's length leaves its core. The cores have to tile the
        // stream, so their sum equals the frame count with no gap or overlap.
        std::int64_t cores = 0;
        while (auto window = frontend.nextChunk(true)) cores += window->length - window->leftOffset - window->rightOffset;
        // One sample already makes a frame, and 159 or 160 samples make two. Zero has to be
        // handled apart, since the formula would give one.
        const std::int64_t expected = count == 0 ? 0 : (std::int64_t(count) + 112) / 160 + 1;
        EXPECT_EQ(frontend.melFramesComputed(), expected);
        EXPECT_EQ(cores, expected);
    }
}

TEST(Nemotron3FrontendTest, LeftContextReachesBackUpToItsLength) {
    // The second argument is the left context, here two encoder frames or 16 mel frames.
    const Nemotron3Config config(9, 2, 4, 40, 264, 40, "Nemotron3Diarizer_left.mlmodelc");
    const auto samples = noise(40'000);
    Nemotron3StreamingFrontend frontend(config);
    const auto windows = streamedWindows(frontend, samples, {3000});
    const auto expected = wholeBufferWindows(config, samples);
    ASSERT_EQ(windows, expected);
    ASSERT_GE(windows.size(), 3u);
    // Nothing precedes the first core, so its left offset is zero although the configuration asks
    // for 16.
    EXPECT_EQ(windows[0].leftOffset, 0);
    EXPECT_EQ(windows[1].leftOffset, 16);
    EXPECT_EQ(windows[2].leftOffset, 16);
    // Left context, core and look-ahead add up to 120 frames, all of them available: the second
    // window ends at frame 176 of 251.
    EXPECT_EQ(windows[1].length, 16 + 72 + 32);
}

}  // namespace
}  // namespace sonavel
