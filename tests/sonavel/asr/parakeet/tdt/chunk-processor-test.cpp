#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using V = AsrModelVersion;
constexpr std::int64_t frame = 1280;

// A source that counts its reads.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return samples_.sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        ++reads;
        samples_.copySamples(destination, offset, count);
    }
    mutable std::atomic<int> reads{0};

private:
    ArrayAudioSampleSource samples_;
};

// Audio of constant-level frames: level(k) for frame k.
template <class Level>
std::vector<float> frames(std::int64_t total, Level level) {
    std::vector<float> samples(static_cast<std::size_t>(total));
    for (std::int64_t i = 0; i < total; ++i) samples[std::size_t(i)] = level(i / frame, i % frame);
    return samples;
}

ChunkProcessor processor(std::vector<float> samples, std::int64_t warmupFrames = 0) {
    const auto total = std::int64_t(samples.size());
    return ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::move(samples)), total, 2.0, 1280, warmupFrames);
}

std::vector<std::int64_t> startsOf(const std::vector<ChunkStartDecision>& decisions) {
    std::vector<std::int64_t> starts;
    for (const auto& decision : decisions) starts.push_back(decision.start);
    return starts;
}

TEST(ChunkPlanningTest, LayoutsAndStrides) {
    const auto p = processor(std::vector<float>(10));
    EXPECT_EQ(p.chunkLayout(true, V::v2), (ChunkLayout{238080, 206080, 1280, 0}));
    EXPECT_EQ(p.chunkLayout(false, V::v3), (ChunkLayout{239360, 207360, 0, 0}));
    EXPECT_EQ(p.chunkLayout(true, std::nullopt), (ChunkLayout{238080, 206080, 1280, 0}));
    const auto warm = processor(std::vector<float>(10), 3);
    EXPECT_EQ(warm.chunkLayout(false, V::bark3).warmupPrefixSamples, 3840);
    EXPECT_EQ(warm.chunkLayout(false, V::tdtJa).warmupPrefixSamples, 0);
    EXPECT_EQ(warm.chunkLayout(true, V::bark3).warmupPrefixSamples, 0);
    EXPECT_EQ(warm.chunkLayout(false, std::nullopt).warmupPrefixSamples, 0);
    // The overlap is at most half a window, in whole frames; the stride at least a frame.
    EXPECT_EQ(p.strideSamples(12800), 6400);
    EXPECT_EQ(p.strideSamples(1280), 1280);
    EXPECT_EQ(p.strideSamples(33300), 16640);  // overlap: half the window, 16650, in whole frames

    for (const double bad : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_THROW(ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), 0, bad), std::invalid_argument);
    }
    EXPECT_THROW(ChunkProcessor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>{}), std::int64_t(1) << 60),
                 std::invalid_argument);
}

TEST(ChunkPlanningTest, ShortAndJustTooLongAudio) {
    // Up to one stride: one start, one last window, in both plans.
    const auto shortAudio = processor(std::vector<float>(200000, 0.1f));
    EXPECT_EQ(startsOf(shortAudio.regularChunkStarts(206080)), std::vector<std::int64_t>{0});
    EXPECT_EQ(startsOf(shortAudio.silenceAlignedChunkStarts(239360, 207360, false, true)), std::vector<std::int64_t>{0});
    EXPECT_EQ(shortAudio.plan(false, V::v3, false), (std::vector<PlannedWindow>{{0, 0, 0, 0, 200000, 200000, true}}));
    EXPECT_EQ(startsOf(processor({}).regularChunkStarts(206080)), std::vector<std::int64_t>{0});
    EXPECT_TRUE(processor({}).plan(true, V::v2, false).empty());

    const auto p = processor(std::vector<float>(240001, 0.1f));
    EXPECT_EQ(p.plan(true, V::v2, false), (std::vector<PlannedWindow>{{0, 0, 0, 0, 238080, 238080, false},
                                                                       {1, 206080, 0, 1280, 240001, 240001, true}}));
    EXPECT_EQ(WindowFrames::of({1, 206080, 0, 1280, 240001, 240001, true}), (WindowFrames{161, 187}));
    EXPECT_EQ(WindowFrames::of({1, 207360, 145920, 0, 300000, 300000, true}), (WindowFrames{48, 234}));
}

// Frames alternating 0.5 and 1.5 score 1.25 at every boundary; frames 158 and 159 hold the
// test's level, their neighbours 157 and 160 are 1.5, so candidate 159 (sample 203520)
// scores the mean square of those two frames. Stride 207360: the target frame is 162.
std::vector<float> pausedAudio(std::int64_t total, std::function<float(std::int64_t sample)> pause) {
    return frames(total, [&](std::int64_t k, std::int64_t i) {
        if (k == 158 || k == 159) return pause(i);
        if (k == 157 || k == 160) return 1.5f;
        return k % 2 == 0 ? 0.5f : 1.5f;
    });
}

TEST(ChunkPlanningTest, QuietAndFallbackTests) {
    struct Row {
        const char* name;
        std::function<float(std::int64_t)> pause;
        ChunkStartDecision second;
    };
    const std::vector<Row> rows{
        {"exactly 5 % of the median", [](std::int64_t) { return 0.25f; }, {203520, false, true}},
        {"above 5 %: the fallback takes it", [](std::int64_t) { return 0.265625f; }, {203520, false, false}},
        // 320 samples of 1.0 and 960 of 0.5 per frame: 0.4375, exactly 35 % of 1.25.
        {"exactly 35 %", [](std::int64_t i) { return i < 320 ? 1.0f : 0.5f; }, {203520, false, false}},
        {"above 35 %: the grid", [](std::int64_t i) { return i < 321 ? 1.0f : 0.5f; }, {207360, false, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto p = processor(pausedAudio(300000, row.pause));
        const auto starts = p.silenceAlignedChunkStarts(239360, 207360, false, false);
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[1], row.second);
    }

    // Digital silence: a median of 0 lets a score of 0 pass; the earliest of equal scores wins.
    const auto silent = processor(frames(300000, [](std::int64_t k, std::int64_t) { return k >= 100 && k < 200 ? 0.0f : 0.2f; }));
    EXPECT_EQ(silent.silenceAlignedChunkStarts(239360, 207360, false, false)[1], (ChunkStartDecision{112 * frame, false, true}));
    const auto twoPauses = processor(frames(300000, [](std::int64_t k, std::int64_t) {
        return k == 150 || k == 151 || k == 165 || k == 166 ? 0.0f : 0.2f;
    }));
    EXPECT_EQ(twoPauses.silenceAlignedChunkStarts(239360, 207360, false, false)[1].start, 151 * frame);
}

TEST(ChunkPlanningTest, PulledStartsKeepTheGridAndLatePausesMoveIt) {
    // A quiet pause near the target pulls the start; the next target stays on the grid.
    const auto loud = [](std::int64_t, std::int64_t i) { return i % 2 ? 0.1f : -0.1f; };
    const auto pulled = processor(frames(500000, [&](std::int64_t k, std::int64_t i) { return k == 158 || k == 159 ? 0.0f : loud(k, i); }));
    EXPECT_EQ(pulled.silenceAlignedChunkStarts(239360, 207360, false, false),
              (std::vector<ChunkStartDecision>{{0, false, false}, {203520, false, true}, {414720, false, false}}));

    // Five silent frames in the last 5 s of the first window: the late pause cut is the middle
    // of the three quiet boundaries, and the next target follows the cut.
    const auto late = processor(frames(480000, [&](std::int64_t k, std::int64_t i) {
        const std::int64_t sample = k * frame + i;
        return sample >= 200000 && sample < 206400 ? 0.0f : loud(k, i);
    }));
    const auto sums = late.frameEnergySums();
    EXPECT_EQ(sums.size(), 375u);
    EXPECT_EQ(late.latestPauseCut(0, 239360, sums), 159 * frame);
    const auto starts = late.silenceAlignedChunkStarts(239360, 207360, false, true);
    EXPECT_EQ(starts, (std::vector<ChunkStartDecision>{{0, false, false}, {203520, false, true}, {410880, false, false}}));
    // The window before a pause cut ends its audio there.
    const auto windows = late.plan(false, V::v3, true);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0], (PlannedWindow{0, 0, 0, 0, 239360, 203520, false}));
    EXPECT_EQ(windows[1].audioEnd, 203520 + 239360);
    // Without a ladder no late pause is looked for.
    EXPECT_EQ(late.plan(false, V::v3, false)[0].audioEnd, 239360);
    // Two quiet boundaries are not a pause.
    const auto brief = processor(frames(480000, [&](std::int64_t k, std::int64_t i) { return k == 158 || k == 159 ? 0.0f : loud(k, i); }));
    EXPECT_EQ(brief.latestPauseCut(0, 239360, brief.frameEnergySums()), std::nullopt);
}

TEST(ChunkPlanningTest, SpeechEndAndTailBackFill) {
    const auto loud = [](std::int64_t, std::int64_t i) { return i % 2 ? 0.1f : -0.1f; };
    // Speech throughout: the final window reaches back over covered audio to fill a window.
    const auto full = processor(frames(300000, loud));
    EXPECT_EQ(full.speechEndSamples(), 300000);
    EXPECT_EQ(full.plan(false, V::v3, false), (std::vector<PlannedWindow>{{0, 0, 0, 0, 239360, 239360, false},
                                                                            {1, 207360, 145920, 0, 300000, 300000, true}}));
    // v2 has no speech end and no back-fill: mel context instead.
    EXPECT_EQ(full.plan(true, V::v2, false)[1], (PlannedWindow{1, 206080, 0, 1280, 300000, 300000, true}));

    // Speech ending at 100000 of 480000: the end of the audible block aligned to the end;
    // the window that would start after it is dropped.
    const auto early = processor(frames(480000, [&](std::int64_t k, std::int64_t i) { return k * frame + i < 100000 ? loud(k, i) : 0.0f; }));
    EXPECT_EQ(early.speechEndSamples(), 101120);
    const auto windows = early.plan(false, V::tdtJa, false);
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_FALSE(windows.back().isLastChunk);

    // Nothing audible: the whole length, and the highest level of the threshold.
    const auto silence = processor(std::vector<float>(50000, 0.0f));
    EXPECT_EQ(silence.speechEndSamples(), 50000);
    EXPECT_EQ(silence.adaptiveSpeechRmsThreshold(), 0.008f);
    EXPECT_EQ(processor({}).speechEndSamples(), 0);
}

TEST(ChunkPlanningTest, WarmupAndTheSpeechLevel) {
    // Speech within 200 ms after a point asks for a warm-up prefix; 200 ms of quiet does not.
    const auto p = processor(frames(20000, [](std::int64_t, std::int64_t) { return 0.0f; }));
    EXPECT_FALSE(p.shouldUseWarmupPrefix(0));
    EXPECT_TRUE(p.shouldUseWarmupPrefix(19990));  // the end comes first
    std::vector<float> resume(20000, 0.0f);
    for (std::size_t i = 3000; i < 3200; ++i) resume[i] = 0.01f;
    EXPECT_TRUE(processor(resume).shouldUseWarmupPrefix(0));
    EXPECT_FALSE(processor(resume).shouldUseWarmupPrefix(3200));
    EXPECT_NEAR(processor(resume).boundaryEnergyScore(3100, 100), 0.0001, 1e-9);
    EXPECT_EQ(processor(resume).boundaryEnergyScore(-500, 100), 0.0f);

    // The 75th percentile of the frame levels, times 0.3, within [0.0005, 0.008].
    const auto graded = processor(frames(8 * frame + 100, [](std::int64_t k, std::int64_t) { return 0.001f * float(k); }));
    EXPECT_NEAR(graded.adaptiveSpeechRmsThreshold(), 0.3 * 0.006, 1e-6);  // levels 0.001 … 0.007 (frame 0 silent), index 5
    EXPECT_EQ(processor(std::vector<float>(4 * frame, 1.0f)).adaptiveSpeechRmsThreshold(), 0.008f);
    EXPECT_EQ(processor(std::vector<float>(4 * frame, 0.0001f)).adaptiveSpeechRmsThreshold(), 0.0005f);
}

TEST(ChunkPlanningTest, EnergySumsReadInBatches) {
    auto source = std::make_shared<CountingSource>(std::vector<float>(700000, 0.5f));
    const ChunkProcessor p(source, 700000);
    const auto sums = p.frameEnergySums();
    ASSERT_EQ(sums.size(), 547u);  // the last frame is partial
    EXPECT_EQ(source->reads.load(), 3);  // 256 frames at a time
    EXPECT_FLOAT_EQ(sums[0], 320.0f);
    EXPECT_FLOAT_EQ(sums.back(), float(700000 - 546 * 1280) * 0.25f);
}

}  // namespace
}  // namespace sonavel
