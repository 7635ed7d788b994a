/*
 * Runs the speech recogniser on audio built from a script of tokens, so that the expected ids and
 * frames are known beforehand. scriptedSamples makes the audio and records the expectations, the
 * fixture supplies managers over scripted models, and expectScript turns result timings back into
 * frames to compare. The tests cover one window against chunks, the progress stream of long audio,
 * and whole-file against disk-backed loading. The file tests run the sox and ffmpeg tools and
 * point TMPDIR at a folder of their choice, to watch temporary files or to make their creation
 * fail.
 */
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/audio-tools.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tdt-scripted-models.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;

// Samples of a script with a token every 6 frames from frame 1, cut (or padded) to count.
std::vector<float> scriptedSamples(std::int64_t count, std::vector<int>& ids, std::vector<std::int64_t>& frames) {
    // Rounds up, so a partial last frame still has an entry: 4,800 samples are 3.75 frames of
    // 1,280 and give 4. The resize below then sets the exact sample count.
    std::vector<std::optional<ScriptedToken>> script(std::size_t((count + 1279) / 1280));
    int id = 1;
    // Keeps the last two frames free of tokens, since the cut may shorten the end. With 4 frames
    // only frame 1 gets a token (1 + 2 < 4); with 16, from 20,000 samples, frames 1, 7 and 13 do.
    for (std::size_t f = 1; f + 2 < script.size(); f += 6) {
        script[f] = ScriptedToken{id, 0.9f, 1};
        ids.push_back(id);
        frames.push_back(std::int64_t(f));
        // Ids run from 1 to 900 and wrap, staying below 1,024, the smallest blank id of the
        // versions.
        id = id % 900 + 1;
    }
    auto audio = testing::scriptedAudio(script);
    audio.resize(std::size_t(count), 0.0f);
    return audio;
}

class AsrTranscriptionTest : public ::testing::Test {
protected:
    // A preprocessor of exactly one window: no model input may pass 240,000 samples.
    std::unique_ptr<AsrManager> manager(V version = V::v3) {
        return std::make_unique<AsrManager>(ASRConfig{}, testing::scriptedModelSet(registry, {.version = version, .fixedWindow = true}));
    }
    // A failed ASSERT_TRUE returns from this helper only, so the calling test goes on to its next
    // checks.
    static void expectScript(const ASRResult& result, const std::vector<int>& ids, const std::vector<std::int64_t>& frames) {
        ASSERT_TRUE(result.tokenTimings);
        std::vector<int> gotIds;
        std::vector<std::int64_t> gotFrames;
        for (const auto& timing : *result.tokenTimings) {
            gotIds.push_back(int(timing.tokenId));
            // A frame lasts 1,280 / 16,000 = 0.08 s and start times count from frame 1, so frame 7
            // is reported as 0.48 s and comes back as 6 + 1. Rounding absorbs a quotient that
            // lands just below a whole number.
            gotFrames.push_back(std::llround(timing.startTime / 0.08) + 1);
        }
        EXPECT_EQ(gotIds, ids);
        EXPECT_EQ(gotFrames, frames);
    }

    // Must stay declared before the registry, which is built on its path: members are constructed
    // in this order and destroyed in reverse, so the folder outlives the registry.
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(AsrTranscriptionTest, WindowLengthsAndTheirPaths) {
    const auto recogniser = manager();
    struct Row {
        std::int64_t count;
        bool chunked;
    };
    // 239,361 to 239,999 samples stay unaligned: whole frames would pass the window.
    for (const auto& row : {Row{4800, false}, Row{20000, false}, Row{239361, false}, Row{239999, false}, Row{240000, false}, Row{240001, true},
                            Row{700000, true}}) {
        SCOPED_TRACE(row.count);
        std::vector<int> ids;
        std::vector<std::int64_t> frames;
        const auto samples = scriptedSamples(row.count, ids, frames);
        TdtDecoderState state(2);
        const auto result = recogniser->transcribeWithState(samples, state);
        expectScript(result, ids, frames);
        EXPECT_DOUBLE_EQ(result.duration, double(row.count) / 16000.0);
        // One window advances the caller's state; the chunk processor leaves it alone.
        if (row.chunked) {
            EXPECT_FALSE(state.lastToken);
            EXPECT_EQ(platform::readFloats(*state.hiddenState), std::vector<float>(1280, 0.0f));
        } else if (!ids.empty()) {
            EXPECT_EQ(state.lastToken, ids.back());
        }
    }
    TdtDecoderState state(2);
    try {
        // One sample below the first row, 4,800, which is accepted, so the pair fixes the minimum
        // length.
        recogniser->transcribeWithState(std::vector<float>(4799, 0.1f), state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
    }
    AsrManager empty;
    try {
        // 48,000 samples are long enough, so the error can only come from a manager that was given
        // no models.
        empty.transcribeWithState(std::vector<float>(48000, 0.1f), state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
}

TEST_F(AsrTranscriptionTest, LongAudioReportsProgressIntoTheOpenStream) {
    const auto recogniser = manager(V::v2);
    platform::CancellationSource poll;
    poll.cancel();  // reads without waiting
    const auto stream = recogniser->transcriptionProgressStream();  // the session opened at creation
    // Takes the initial 0.0 out of the stream, which is why the loop at the end may demand values
    // strictly above 0.
    EXPECT_EQ(stream.next(poll.token()), 0.0);

    std::vector<int> ids;
    std::vector<std::int64_t> frames;
    TdtDecoderState state(2);
    recogniser->transcribe(scriptedSamples(240000, ids, frames), state);
    EXPECT_EQ(stream.next(poll.token()), std::nullopt);  // one window: untouched, still open

    ids.clear();
    frames.clear();
    // One sample past the window takes the chunked path, the one that reports progress and closes
    // the session.
    recogniser->transcribe(scriptedSamples(240001, ids, frames), state);
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);  // ends after the session
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.back(), 1.0);
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        EXPECT_GT(values[i], 0.0);
        EXPECT_LT(values[i], 1.0);
    }
    // The next long transcription opens a new stream, starting at 0.0.
    const auto next = recogniser->transcriptionProgressStream();
    EXPECT_EQ(next.next(poll.token()), 0.0);
}

}  // namespace
}  // namespace sonavel

namespace sonavel {
namespace {

// Scripted audio as a 32-bit float WAV at 16 kHz, which converts without loss.
std::filesystem::path scriptedWav(const std::filesystem::path& folder, const std::vector<float>& samples, const std::string& name) {
    // The raw file has no header, so the sox call has to spell out rate, encoding, width and
    // channel count.
    testsupport::writeFloats(folder / (name + ".raw"), samples);
    testsupport::runTool({"sox", "-t", "raw", "-r", "16000", "-e", "floating-point", "-b", "32", "-c", "1",
                          (folder / (name + ".raw")).string(), (folder / (name + ".wav")).string()});
    return folder / (name + ".wav");
}

TEST_F(AsrTranscriptionTest, FilesLoadWholeOrStreamAndLeaveNoTemporaryFile) {
    testsupport::TemporaryFolder temporary;
    const testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    std::vector<int> ids;
    std::vector<std::int64_t> frames;
    const auto file = scriptedWav(folder.path(), scriptedSamples(160000, ids, frames), "ten-seconds");
    // The file has 160,000 samples: under the first threshold, over the second, and in the third
    // row over it with streaming switched off. The tokens must be the same on each road.
    for (const auto& [streaming, threshold] : {std::pair{true, std::int64_t(480000)}, std::pair{true, std::int64_t(100000)},
                                               std::pair{false, std::int64_t(100000)}}) {
        SCOPED_TRACE(::testing::Message() << streaming << " " << threshold);
        ASRConfig config;
        config.streamingEnabled = streaming;
        config.streamingThreshold = threshold;
        AsrManager recogniser(config, testing::scriptedModelSet(registry, {.version = V::v3, .fixedWindow = true}));
        TdtDecoderState state(2);
        expectScript(recogniser.transcribe(file, state), ids, frames);
        EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
    }
    // Too short for the disk-backed road: refused, and its temporary file gone too.
    AsrManager recogniser({}, testing::scriptedModelSet(registry, {.version = V::v3}));
    const auto shortFile = scriptedWav(folder.path(), std::vector<float>(4799, 0.5f), "short");
    TdtDecoderState state(2);
    try {
        // Called directly, because transcribe would load so short a file whole and never reach
        // this road.
        recogniser.transcribeDiskBacked(shortFile, state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData);
    }
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(AsrTranscriptionTest, CompressedAndCancelledRunsLeaveNoTemporaryFile) {
    testsupport::TemporaryFolder temporary;
    const testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", temporary.path().string());
    // 35 s of AAC in an M4A: past the threshold, streamed from a temporary file.
    const auto file = folder / "tone.m4a";
    testsupport::runTool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=35",
                          "-af", "volume=0.3", "-c:a", "aac", file.string()});
    AsrManager recogniser({}, testing::scriptedModelSet(registry, {.version = V::v2, .fixedWindow = true}));
    TdtDecoderState state(2);
    const auto result = recogniser.transcribe(file, state);
    // AAC codes blocks of 1,024 samples, about 0.023 s at 44.1 kHz, so the decoded length need not
    // be exactly 35 s.
    EXPECT_NEAR(result.duration, 35.0, 0.05);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));

    platform::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(recogniser.transcribe(file, state, std::nullopt, cancelled.token()), platform::CancellationError);
    EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

TEST_F(AsrTranscriptionTest, TheLengthEstimateDecidesTheRoad) {
    // 30 s at 44.1 kHz estimate exactly the threshold of 480,000 samples: loaded whole. One
    // frame more goes the disk-backed road, which a missing temporary folder makes fail.
    for (const auto& [frames, streamed] : {std::pair{1323000, false}, std::pair{1323001, true}}) {
        SCOPED_TRACE(frames);
        const auto file = folder / ("tone-" + std::to_string(frames) + ".flac");
        testsupport::runTool({"sox", "-r", "44100", "-c", "1", "-n", file.string(), "synth", std::to_string(frames) + "s", "sine", "440",
                              "vol", "0.3"});
        // Set only after sox has written the file, so the missing folder affects the recogniser
        // alone.
        const testsupport::ScopedEnvironmentVariable tmpdir("TMPDIR", (folder / "no-such-folder").string());
        AsrManager recogniser({}, testing::scriptedModelSet(registry, {.version = V::v2}));
        TdtDecoderState state(2);
        if (streamed) {
            // 1,323,001 / 44,100 × 16,000 is about 480,000.36, so the fraction of a sample must
            // count as past the threshold.
            EXPECT_ANY_THROW(recogniser.transcribe(file, state));
        } else {
            EXPECT_DOUBLE_EQ(recogniser.transcribe(file, state).duration, 30.0);
        }
    }
}

}  // namespace
}  // namespace sonavel
