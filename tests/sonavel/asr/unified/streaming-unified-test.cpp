// The streaming unified recogniser over scripted audio: windows, timings, finishing,
// reset, trimming and the failure paths.

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/asr/streaming/streaming-audio.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"
#include "unified-test-models.hpp"

namespace sonavel {
namespace {

using Manager = StreamingUnifiedAsrManager;
using Script = std::map<std::int64_t, std::vector<std::int64_t>>;
using streamingtests::monoBuffer;

// Drives the streaming manager over scripted models, so a test knows which tokens belong to which
// encoder frame. loaded() builds the models, sets their script and loads a manager from them;
// run() appends and processes block by block, then finishes. The models stay in the fixture so
// that a test can read their call count or switch on a failure while its manager is in use.
class StreamingUnified : public ::testing::Test {
protected:
    std::unique_ptr<Manager> loaded(const Script& script, std::int64_t totalSamples) {
        models.reset();
        models = std::make_unique<unifiedtests::UnifiedTestModels>(folder / ("m" + std::to_string(loads++)), config);
        models->state().script = script;
        // The window starts are planned for totalSamples, so a test has to pass the length of the
        // audio it will feed.
        models->state().windowStartFrames = unifiedtests::plannedStartFrames(config, totalSamples);
        auto manager = std::make_unique<Manager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager->loadModels(models->folder());
        return manager;
    }
    static std::string run(Manager& manager, const std::vector<float>& audio, std::size_t maxBlock, unsigned seed) {
        for (const auto& block : streamingtests::randomBlocks(audio, maxBlock, seed)) {
            manager.appendAudio(monoBuffer(block));
            manager.processBufferedAudio();
        }
        return manager.finish();
    }

    // Seven frames of chunk and seven of look-ahead: at 1280 samples a frame, the first window
    // needs 14 * 1280 = 17920 samples.
    UnifiedConfig config = UnifiedConfig::parakeetEnglish(7, 7);
    testsupport::TemporaryFolder folder;
    std::unique_ptr<unifiedtests::UnifiedTestModels> models;
    int loads = 0;
};

TEST_F(StreamingUnified, TranscriptAndTimingsFollowTheScriptWhateverTheBlocks) {
    // Frame 150 lies in the chunk of frames 147 to 153, whose look-ahead would end at frame 161,
    // past the 160 frames given, so the last token comes only from the flush in finish().
    const Script script = {{1, {0}}, {9, {1, 2}}, {30, {3}}, {95, {4}}, {150, {5}}};
    const auto audio = unifiedtests::scriptedAudio(script, 160);
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
        EXPECT_EQ(run(*manager, audio, seed == 1 ? audio.size() : 20000, seed), "hello worlds again! ok");
        auto timings = manager->consumeTokenTimings();
        ASSERT_EQ(timings.size(), 6u);
        const double d = 0.08;
        // Two tokens on frame 9: the first ends where it starts.
        EXPECT_DOUBLE_EQ(timings[1].startTime, 9 * d);
        EXPECT_DOUBLE_EQ(timings[1].endTime, 9 * d);
        EXPECT_DOUBLE_EQ(timings[2].startTime, 9 * d);
        // The next token starts only at frame 30, yet this one ends at frame 10: an end is held to
        // one frame after the start, not stretched over the gap.
        EXPECT_DOUBLE_EQ(timings[2].endTime, 10 * d);
        EXPECT_EQ(timings[0].token, " hello");
        EXPECT_EQ(timings[2].token, "s");
        EXPECT_FLOAT_EQ(timings[3].confidence, 0.53f);
        EXPECT_DOUBLE_EQ(timings[5].startTime, 150 * d);
        EXPECT_TRUE(manager->consumeWordTimings().empty());
    }
}

TEST_F(StreamingUnified, TheFirstWindowWaitsForItsLookAhead) {
    // The tokens sit on both sides of the chunk border: frame 6 is the last of the first chunk,
    // frame 7 the first of its look-ahead.
    auto manager = loaded({{6, {0}}, {7, {1}}}, 17920);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    manager->setEncoderOutputCallback([&](const auto& outputs, std::int64_t first, std::int64_t end, std::int64_t start) {
        EXPECT_TRUE(outputs.contains("encoder"));
        EXPECT_EQ(start, 0);
        ranges.emplace_back(first, end);
    });
    const auto audio = unifiedtests::scriptedAudio({{6, {0}}, {7, {1}}}, 14);
    // One sample short of 17920, so no window may run; the single sample appended next completes
    // it.
    manager->appendAudio(monoBuffer({audio.data(), 17919}));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->inspect().processedChunks, 0);
    manager->appendAudio(monoBuffer({audio.data() + 17919, 1}));
    manager->processBufferedAudio();
    EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 7}}));
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->finish(), "hello world");  // the flush decodes the look-ahead
    EXPECT_EQ(ranges.back(), (std::pair<std::int64_t, std::int64_t>{7, 14}));
}

TEST_F(StreamingUnified, FinishIsFinalUntilAReset) {
    const Script script = {{0, {0}}, {10, {7}}};
    const auto audio = unifiedtests::scriptedAudio(script, 20);
    auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
    // An empty finish does not close the stream: the audio appended below is still decoded.
    EXPECT_EQ(manager->finish(), "");  // nothing buffered: no window
    EXPECT_EQ(models->state().encoderCalls.load(), 0);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager->appendAudio(monoBuffer(audio));
    manager->processBufferedAudio();
    // With 20 frames, the chunk that starts at frame 7 would need look-ahead up to frame 21, so
    // token 7 on frame 10 is left to this flush.
    EXPECT_EQ(manager->finish(), "hello");
    // Audio appended after this finish must not be run: neither the text nor the encoder's call
    // count may move until reset().
    const auto calls = models->state().encoderCalls.load();
    manager->appendAudio(monoBuffer(audio));
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(models->state().encoderCalls.load(), calls);
    // Token 7 has no piece: the flush that decodes it still reports, with the text unchanged.
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello"}));

    manager->reset();
    models->state().encoderCalls = 0;
    manager->appendAudio(monoBuffer(audio));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_DOUBLE_EQ(manager->consumeTokenTimings().front().startTime, 0.0);
}

TEST_F(StreamingUnified, TheBufferKeepsOneWindowBehindTheConsumedPosition) {
    // Ten minutes of audio with a word every ten seconds, "hello" and "world" in turn.
    Script script;
    // The right side is evaluated before script[frame] inserts, so the first word is index 0.
    // Frames 3, 128 and so on to 7378 give 60 words.
    for (std::int64_t frame = 3; frame < 7500; frame += 125) script[frame] = {static_cast<std::int64_t>(script.size() % 2)};
    const auto audio = unifiedtests::scriptedAudio(script, 7500);
    auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
    for (std::size_t at = 0; at < audio.size(); at += 48000) {
        const auto n = std::min<std::size_t>(48000, audio.size() - at);
        manager->appendAudio(monoBuffer({audio.data() + at, n}));
        manager->processBufferedAudio();
        auto inside = manager->inspect();
        const auto received = static_cast<std::int64_t>(at + n);
        // The buffer may hold one window, 84 * 1280 = 107520 samples, plus what has arrived but is
        // not yet consumed, so it does not grow with the length of the stream.
        EXPECT_LE(static_cast<std::int64_t>(inside.bufferedSamples), config.windowSamples() + (received - inside.consumedSamples));
        // Trimming takes samples off the front only and moves the global start by as many;
        // otherwise the sum would miss the total received.
        EXPECT_EQ(inside.samplesGlobalStart + static_cast<std::int64_t>(inside.bufferedSamples), received);
    }
    auto text = manager->finish();
    EXPECT_EQ(std::count(text.begin(), text.end(), ' ') + 1, static_cast<std::ptrdiff_t>(script.size()));
    EXPECT_TRUE(text.starts_with("hello world hello"));
}

TEST_F(StreamingUnified, FailuresAndMissingModels) {
    Manager unloaded(std::nullopt, config, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(unloaded.displayName(), "Parakeet Unified 0.6B (1120ms)");
    EXPECT_EQ(unloaded.mlConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    // Audio may arrive before the models: it is buffered, and only processing or finishing throws.
    unloaded.appendAudio(monoBuffer(std::vector<float>(100)));
    EXPECT_EQ(unloaded.inspect().bufferedSamples, 100u);
    EXPECT_THROW(unloaded.processBufferedAudio(), ASRError);
    EXPECT_THROW(unloaded.finish(), ASRError);

    // Just enough audio for the first window, so the encoder runs and its missing length is what
    // fails.
    auto manager = loaded({}, 17920);
    models->state().encoderOmitsLength = true;
    manager->appendAudio(monoBuffer(std::vector<float>(17920)));
    try {
        manager->processBufferedAudio();
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Unified encoder failed to produce output");
    }
    // A failed window must not advance the decoded position.
    EXPECT_EQ(manager->inspect().decodedFrames, 0);
}

TEST(UnifiedEncoderLoad, AnInt8EncoderAskedForAllRunsOnCpuAndNeuralEngine) {
    using platform::ComputeUnits;
    // Int8 turns a request for all units into CPU and Neural Engine but leaves the narrower
    // CPU-only request as it is; fp16 keeps all.
    EXPECT_EQ(unifiedEncoderConfiguration({.computeUnits = ComputeUnits::all}, UnifiedEncoderPrecision::int8).computeUnits,
              ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(unifiedEncoderConfiguration({.computeUnits = ComputeUnits::all}, UnifiedEncoderPrecision::fp16).computeUnits,
              ComputeUnits::all);
    EXPECT_EQ(unifiedEncoderConfiguration({.computeUnits = ComputeUnits::cpuOnly}, UnifiedEncoderPrecision::int8).computeUnits,
              ComputeUnits::cpuOnly);
    testsupport::LogCapture log;
    testsupport::TemporaryFolder folder;
    AppLogger logger("UnifiedStreaming");
    for (auto precision : allUnifiedEncoderPrecisions()) {
        // Cleared for each precision, so that the message logged for int8 cannot count for another
        // one; the comparison below also requires its absence there.
        log.clear();
        EXPECT_THROW(loadUnifiedEncoder(folder / "missing.mlmodelc", {}, precision, logger), std::exception);
        EXPECT_EQ(log.contains("int8 unified encoder failed to load."), precision == UnifiedEncoderPrecision::int8);
    }
}

}  // namespace
}  // namespace sonavel
