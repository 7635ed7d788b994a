/*
 * Drives the sliding-window recogniser with scripted models, so the tokens it should hear and the
 * frames they fall on are known in advance. A typical test lays tokens out on frames, turns them
 * into audio, subscribes to an update stream, feeds the audio in pieces and finishes, then replays
 * the updates into a Subscriber and compares its list with the script. Subscribing to tokens comes
 * before starting, because a running job refuses a new token subscription. The recognisers of one
 * test share the fixture's folder and registry, while the lineage test needs neither and calls the
 * static cursor functions directly. Positions count samples at 16 kHz, and one model frame is
 * 1,280 samples or 80 ms.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-manager.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "../custom-vocabulary/word-spotting/ctc-test-models.hpp"
#include "../tdt/tdt-scripted-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::ScriptedToken;
using V = AsrModelVersion;
using Update = SlidingWindowTokenUpdate;

// ids[i] is spoken at frames[i], so the two vectors have the same length. They are the expected
// result, and audio is the input that should produce it.
struct Script {
    std::vector<int> ids;
    std::vector<std::int64_t> frames;
    std::vector<float> audio;
};

// A token every 6 frames from frame 3; every fourth piece continues a word.
Script script(std::int64_t frames) {
    Script s;
    std::vector<std::optional<ScriptedToken>> layout(static_cast<std::size_t>(frames));
    int id = 1;
    // The last three frames stay free of tokens. For 60 frames the loop places 3, 9, ... 51, which
    // is nine tokens, and leaves out 57 because 57 + 3 is not below 60.
    for (std::int64_t f = 3; f + 3 < frames; f += 6) {
        layout[std::size_t(f)] = ScriptedToken{id, 0.9f, 1};
        s.ids.push_back(id);
        s.frames.push_back(f);
        // Ids run from 1 to 900 and then start again at 1. A script needs more than 900 tokens to
        // repeat one, as the 7,500-frame script does with its 1,249.
        id = id % 900 + 1;
    }
    s.audio = testing::scriptedAudio(layout);
    return s;
}

TokenVocabulary vocabulary() {
    TokenVocabulary pieces;
    for (int id = 0; id < 8192; ++id) pieces[id] = (id % 4 == 0 ? "" : "\u2581") + std::string("w") + std::to_string(id);
    return pieces;
}

// Here samples.size() counts frames, not values over all channels: the format is not interleaved,
// so each channel receives its own full copy of the samples. An empty span gives a buffer of
// length zero. The format and buffer are dereferenced unchecked, so callers must pass a rate and
// channel count that make accepts.
platform::AudioBuffer bufferOf(std::span<const float> samples, double rate = 16000, std::uint32_t channels = 1) {
    const auto format = platform::AudioFormat::make(platform::AudioCommonFormat::float32, rate, channels, false);
    auto buffer = platform::AudioBuffer::make(*format, std::uint32_t(samples.size()));
    buffer->setFrameLength(std::uint32_t(samples.size()));
    for (std::uint32_t c = 0; c < channels; ++c) std::ranges::copy(samples, buffer->channelData<float>(c));
    return std::move(*buffer);
}

// The subscriber's token list, kept as the revisions say.
struct Subscriber {
    std::vector<TokenTiming> tokens;
    std::vector<Update> updates;
    std::optional<SlidingWindowTokenStreamError> error;
    // Replays a token stream until it ends or fails. It calls next without a cancellation token,
    // so the job has to be finished, or the subscription refused, before draining; otherwise the
    // call waits for more updates.
    void drain(const platform::ChannelReceiver<Update>& stream) {
        try {
            while (auto update = stream.next()) {
                // A revision can only keep tokens the list already has. The assertion returns from
                // drain alone, not from the calling test.
                ASSERT_LE(update->revision.retainedTokenCount, std::int64_t(tokens.size()));
                // Cutting to the retained count first and appending afterwards is what replaces
                // withdrawn tokens. With 20 tokens held, 17 retained and 7 new ones, the list ends
                // at 24.
                tokens.resize(std::size_t(update->revision.retainedTokenCount));
                tokens.insert(tokens.end(), update->tokens.begin(), update->tokens.end());
                updates.push_back(*update);
            }
        } catch (const SlidingWindowTokenStreamError& failure) {
            error = failure;
        }
    }
};

class SlidingWindowTest : public ::testing::Test {
protected:
    // Returns a recogniser with its models loaded but not started, so a test can still subscribe
    // or expect the start to fail. The scripted set's own vocabulary is replaced, so that texts
    // are built from the pieces above.
    std::unique_ptr<SlidingWindowAsrManager> recogniser(SlidingWindowAsrConfig config, testing::ScriptedSetOptions options = {}) {
        auto models = testing::scriptedModelSet(registry, options);
        models.vocabulary = vocabulary();
        auto manager = std::make_unique<SlidingWindowAsrManager>(config);
        manager->loadModels(models);
        return manager;
    }
    static SlidingWindowAsrConfig wholeFrames() {
        SlidingWindowAsrConfig config;
        // 2.56 s is 32 frames and 1.28 s is 16, so window edges fall exactly on frame boundaries
        // and token frames can be compared with the script without rounding. A full window is 64
        // frames, or 81,920 samples.
        config.chunkSeconds = 2.56;
        config.leftContextSeconds = config.rightContextSeconds = 1.28;
        return config;
    }
    // Streams the audio in pieces of the given sizes (cycled), then finishes.
    static std::string stream(SlidingWindowAsrManager& manager, const std::vector<float>& audio, const std::vector<std::size_t>& sizes) {
        manager.startStreaming();
        std::size_t at = 0;
        for (std::size_t i = 0; at < audio.size(); ++i) {
            // The last piece is cut to what remains. Sizes must not be zero, because then the
            // position would stop advancing and the loop would not end.
            const std::size_t size = std::min(sizes[i % sizes.size()], audio.size() - at);
            manager.streamAudio(bufferOf(std::span(audio).subspan(at, size)));
            at += size;
        }
        return manager.finish();
    }
    // Turns start times back into script frames. A token scripted at frame f is reported as
    // starting one frame earlier, hence the + 1: frame 3 starts at 0.16 s, and 0.16 / 0.08 + 1 is
    // 3. Rounding absorbs the floating-point error of the division.
    static std::vector<std::pair<int, std::int64_t>> timed(const std::vector<TokenTiming>& tokens) {
        std::vector<std::pair<int, std::int64_t>> result;
        for (const auto& token : tokens) result.push_back({int(token.tokenId), std::llround(token.startTime / 0.08) + 1});
        return result;
    }
    static std::vector<std::pair<int, std::int64_t>> timed(const Script& s) {
        std::vector<std::pair<int, std::int64_t>> result;
        for (std::size_t i = 0; i < s.ids.size(); ++i) result.push_back({s.ids[i], s.frames[i]});
        return result;
    }

    // The order matters: the registry is built from the folder's path, and since members are
    // destroyed in reverse, the folder outlives it.
    testsupport::TemporaryFolder folder;
    testing::ScriptedModelRegistry registry{folder.path()};
};

TEST_F(SlidingWindowTest, StreamsEqualTheWholeBufferAndTheScript) {
    // The three lengths cross the 40,960-sample centre edge once, five times and 23 times, so
    // joining windows is tested as well as decoding them.
    for (const std::int64_t frames : {std::int64_t(60), std::int64_t(180), std::int64_t(750)}) {
        SCOPED_TRACE(frames);
        const auto s = script(frames);
        const auto manager = recogniser(wholeFrames());
        // The subscription is taken before stream starts the job. The updates wait in the channel
        // until they are drained after finish.
        const auto tokens = manager->tokenUpdates();
        const auto text = stream(*manager, s.audio, {4000});
        Subscriber subscriber;
        subscriber.drain(tokens);
        ASSERT_FALSE(subscriber.error);
        // Compares ids and frames, so a token lost, doubled or shifted at a window edge fails here
        // even if the text happened to look plausible.
        EXPECT_EQ(timed(subscriber.tokens), timed(s));
        // The subscriber's list is the recogniser's: the final text is its text.
        auto models = testing::scriptedModelSet(registry);
        models.vocabulary = vocabulary();
        AsrManager whole(ASRConfig{}, models);
        std::vector<int> ids;
        for (const auto& token : subscriber.tokens) ids.push_back(int(token.tokenId));
        EXPECT_EQ(text, whole.convertTokensToText(ids));
        // 240,000 samples are 15 s. The 60- and 180-frame scripts, 76,800 and 230,400 samples, fit
        // and are checked against the offline result; the 750-frame one, 960,000 samples, does
        // not.
        if (frames * 1280 <= 240000) {
            // The whole buffer in one window on the offline recogniser.
            TdtDecoderState state(2);
            const auto result = whole.transcribeWithState(s.audio, state);
            EXPECT_EQ(text, result.text);
            EXPECT_EQ(timed(subscriber.tokens), timed(*result.tokenTimings));
        }
    }
}

TEST_F(SlidingWindowTest, BufferSizesChangeNothing) {
    const auto s = script(300);
    std::string reference;
    // The fixed seed keeps the random piece sizes the same from run to run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> size(1, 70000);
    std::vector<std::size_t> randomSizes(40);
    for (auto& value : randomSizes) value = size(random);
    // The audio has 384,000 samples. The cases are one single buffer, tiny pieces that do not line
    // up with frames, random pieces, and one buffer spanning many windows followed by the
    // remaining 84,000 samples.
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{s.audio.size()}, {1, 999, 1280}, randomSizes, {300000}}) {
        SCOPED_TRACE(sizes.front());
        const auto manager = recogniser(wholeFrames());
        const auto text = stream(*manager, s.audio, sizes);
        // The first run that yields text becomes the reference. Empty texts would equal each
        // other, which is why the reference is checked for content after the loop.
        if (reference.empty()) reference = text;
        EXPECT_EQ(text, reference);
    }
    EXPECT_FALSE(reference.empty());
    // 48 kHz stereo is converted first: the same as streaming its conversion; a buffer
    // without frames adds nothing.
    std::vector<float> high(s.audio.size() * 3);
    // Each sample is held for three, which brings 16 kHz material to 48 kHz with the same
    // duration.
    for (std::size_t i = 0; i < high.size(); ++i) high[i] = s.audio[i / 3];
    const AudioConverter converter(16000.0);
    const auto converted = converter.convertBuffer(bufferOf(high, 48000, 2), converter.targetFormat(), AudioConverter::bufferSliceFrames);
    EXPECT_NEAR(double(converted.size()), double(s.audio.size()), 2.0);
    const auto direct = recogniser(wholeFrames());
    // The expected text comes from the converter's own output, not from the original audio,
    // because resampling may change sample values and with them what the scripted models hear.
    const auto expected = stream(*direct, converted, {converted.size()});
    const auto manager = recogniser(wholeFrames());
    manager->startStreaming();
    manager->streamAudio(bufferOf(high, 48000, 2));
    manager->streamAudio(bufferOf({}, 16000));
    EXPECT_EQ(manager->finish(), expected);
}

TEST_F(SlidingWindowTest, TheDefaultPresetDecodesTheScript) {
    const auto s = script(1500);  // 2 minutes
    const auto manager = recogniser(SlidingWindowAsrConfig::defaultPreset());
    const auto tokens = manager->tokenUpdates();
    // One-second pieces of 16,000 samples do not line up with the 1,280-sample frames (12.5 of
    // them) or with the 176,000-sample centres.
    stream(*manager, s.audio, {16000});
    Subscriber subscriber;
    subscriber.drain(tokens);
    ASSERT_FALSE(subscriber.error);
    std::vector<int> ids;
    for (const auto& token : subscriber.tokens) ids.push_back(int(token.tokenId));
    // Only ids are compared, not frames: the preset's windows can begin in the middle of a frame,
    // for example at sample 144,000, which is frame 112.5.
    EXPECT_EQ(ids, s.ids);
}

TEST_F(SlidingWindowTest, TheBufferStaysBounded) {
    const auto s = script(7500);  // 10 minutes
    const auto config = wholeFrames();
    const auto manager = recogniser(config);
    manager->startStreaming();
    const std::int64_t bound = 20480 + 40960;  // left context and centre before the next centre
    for (std::size_t at = 0; at < s.audio.size(); at += 16000) {
        manager->streamAudio(bufferOf(std::span(s.audio).subspan(at, std::min<std::size_t>(16000, s.audio.size() - at))));
    }
    manager->finish();
    // The left context and one centre before the end, nothing older.
    EXPECT_EQ(manager->bufferedSamples(), bound);
    // The start index counts from the beginning of the stream, not of the buffer: 9,600,000
    // samples less 61,440 gives 9,538,560. Together with the size above it shows that old audio is
    // dropped from the front while positions keep growing.
    EXPECT_EQ(manager->bufferStartIndex(), std::int64_t(s.audio.size()) - bound);
}

TEST_F(SlidingWindowTest, WindowsOfTheDefaultPreset) {
    struct Row {
        std::int64_t samples;
        double right;
        std::vector<std::pair<SampleRange, SampleRange>> windows;  // window, centre
    };
    // The preset has a centre of 176,000 samples with 32,000 of context on either side. In the
    // first row the last centre has only 128,000 samples, 48,000 short, so its window reaches back
    // 32,000 + 48,000 to start at 272,000. The second row is shorter than one centre and gives one
    // window. The third has no right context, so windows end where their centres end.
    const Row rows[] = {
        {480000, 2.0, {{{0, 208000}, {0, 176000}}, {{144000, 384000}, {176000, 352000}}, {{272000, 480000}, {352000, 480000}}}},
        {80000, 2.0, {{{0, 80000}, {0, 80000}}}},
        {352000, 0.0, {{{0, 176000}, {0, 176000}}, {{144000, 352000}, {176000, 352000}}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.samples);
        auto config = SlidingWindowAsrConfig::defaultPreset();
        config.rightContextSeconds = row.right;
        const auto manager = recogniser(config);
        const auto tokens = manager->tokenUpdates();
        auto audio = script((row.samples + 1279) / 1280).audio;
        // Rounding up to whole frames can give too much audio: 80,000 samples are 62.5 frames, so
        // 63 are scripted and the last 640 samples cut off, to hit the row's exact length.
        audio.resize(std::size_t(row.samples));
        stream(*manager, audio, {16000});
        Subscriber subscriber;
        subscriber.drain(tokens);
        ASSERT_FALSE(subscriber.error);
        ASSERT_EQ(subscriber.updates.size(), row.windows.size() + 1);  // and the terminal one
        for (std::size_t i = 0; i < row.windows.size(); ++i) {
            EXPECT_EQ(subscriber.updates[i].revision.window, row.windows[i].first);
            EXPECT_EQ(subscriber.updates[i].revision.center, row.windows[i].second);
            EXPECT_EQ(subscriber.updates[i].revision.ordinal, std::int64_t(i + 1));
        }
        const auto& terminal = subscriber.updates.back();
        EXPECT_TRUE(terminal.revision.isTerminal);
        EXPECT_TRUE(terminal.tokens.empty());
        EXPECT_FALSE(terminal.isConfirmed);
        // The terminal update neither adds nor withdraws: previous and retained counts are equal,
        // and the stable count rises to the same number, so every published token is now final.
        EXPECT_EQ(terminal.revision.previousTokenCount, std::int64_t(subscriber.tokens.size()));
        EXPECT_EQ(terminal.revision.retainedTokenCount, std::int64_t(subscriber.tokens.size()));
        EXPECT_EQ(terminal.revision.stableTokenCount, std::int64_t(subscriber.tokens.size()));
        EXPECT_EQ(terminal.revision.ordinal, std::int64_t(row.windows.size() + 1));
        for (const auto& update : subscriber.updates) EXPECT_EQ(update.revision.jobID, terminal.revision.jobID);
    }
    // The offset is cut down to whole frames. 1,279 samples are not yet one frame and shift
    // nothing, while 144,000 / 1,280 = 112.5 shifts by 112, turning 0 and 5 into 112 and 117.
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 1279), (std::vector<int>{0, 5}));
    EXPECT_EQ(SlidingWindowAsrManager::applyGlobalFrameOffset({0, 5}, 144000), (std::vector<int>{112, 117}));
}

TEST_F(SlidingWindowTest, FailedWindows) {
    // The encoder fails on the chosen calls (counted from 1).
    const auto failing = [](std::set<int> calls) {
        // The counter is shared through a pointer because the callback may be copied; each copy
        // must go on with the same count, or "call 2" would not mean the second window.
        auto count = std::make_shared<std::atomic<int>>(0);
        return [count, calls](std::int64_t, std::int64_t, const std::vector<float>&) {
            if (calls.contains(++*count)) throw std::runtime_error("encoder failed");
            return true;
        };
    };
    const auto s = script(375);  // 30 s: three windows of the default preset
    {
        // Failing only the middle window shows that the stream carries on: the decoder state is
        // reset, the other two windows are counted as processed, and the text is returned with a
        // warning about the gap.
        const auto manager = recogniser(SlidingWindowAsrConfig::defaultPreset(), {.version = V::v2, .encoderAccepts = failing({2})});
        testsupport::LogCapture log;
        const auto text = stream(*manager, s.audio, {16000});
        EXPECT_EQ(manager->failedWindowCount(), 1);
        EXPECT_EQ(manager->processedChunks(), 2);
        EXPECT_EQ(log.count("1 window(s) failed during streaming; transcript may be missing segments"), 1u);
        EXPECT_EQ(log.count("Successfully reset decoder state during error recovery"), 1u);
        EXPECT_EQ(log.count("Model processing error (window failure #1): Model processing failed: encoder failed"), 1u);
        EXPECT_FALSE(text.empty());
    }
    // When no window succeeds there is no partial text to return, so the failure reaches the
    // caller as an exception instead of looking like silence.
    const auto manager = recogniser(SlidingWindowAsrConfig::defaultPreset(), {.version = V::v2, .encoderAccepts = failing({1, 2, 3})});
    testsupport::LogCapture log;
    try {
        stream(*manager, s.audio, {16000});
        ADD_FAILURE() << "no error";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::modelProcessingFailed);
        EXPECT_STREQ(error.what(), "Model processing failed: encoder failed");
    }
    EXPECT_EQ(log.count("All 3 window(s) failed to process; throwing last error instead of returning an empty transcript"), 1u);
}

TEST_F(SlidingWindowTest, StartingNeedsModelsAndAValidConfiguration) {
    SlidingWindowAsrManager bare;
    try {
        bare.startStreaming();
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    auto wide = SlidingWindowAsrConfig::defaultPreset();
    // The window becomes 2 + 11 + 2.5 = 15.5 s, half a second more than the preset's 15 s.
    // Building the recogniser and loading its models still work; the configuration is refused at
    // the start.
    wide.rightContextSeconds = 2.5;
    const auto manager = recogniser(wide);
    try {
        manager->startStreaming();
        ADD_FAILURE() << "no error";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    }
    // Nothing streamed at all: an empty text.
    const auto quiet = recogniser(wholeFrames());
    quiet->startStreaming();
    EXPECT_EQ(quiet->finish(), "");
}

TEST_F(SlidingWindowTest, Subscriptions) {
    using Case = SlidingWindowTokenStreamError::Case;
    // Drains a stream to its end and returns the error it closed with, or nothing for an orderly
    // end.
    const auto errorOf = [](const platform::ChannelReceiver<Update>& stream) {
        Subscriber subscriber;
        subscriber.drain(stream);
        return subscriber.error ? std::optional(subscriber.error->errorCase()) : std::nullopt;
    };
    const auto s = script(100);
    {
        const auto manager = recogniser(wholeFrames());
        const auto first = manager->tokenUpdates();
        // The refusal arrives through the second stream itself, not as an exception from
        // tokenUpdates. The first subscriber is undisturbed and still ends normally after finish.
        EXPECT_EQ(errorOf(manager->tokenUpdates()), Case::multipleSubscribers);
        manager->startStreaming();
        manager->streamAudio(bufferOf(s.audio));
        manager->finish();
        EXPECT_EQ(errorOf(first), std::nullopt);
    }
    {
        const auto manager = recogniser(wholeFrames());
        manager->startStreaming();
        manager->streamAudio(bufferOf(s.audio));
        // A late subscriber would have missed revisions that later ones build on, so the running
        // job is not available to it.
        EXPECT_EQ(errorOf(manager->tokenUpdates()), Case::unavailableJob);
        manager->finish();
    }
    {
        // A second start ends the open subscription, and the first job's task first.
        const auto manager = recogniser(wholeFrames());
        const auto first = manager->tokenUpdates();
        manager->startStreaming();
        manager->startStreaming();
        EXPECT_EQ(errorOf(first), Case::unavailableJob);
        manager->finish();
    }
    {
        // A reader that goes away closes the subscription for good.
        const auto manager = recogniser(wholeFrames());
        { const auto dropped = manager->tokenUpdates(); }
        EXPECT_EQ(errorOf(manager->tokenUpdates()), Case::multipleSubscribers);
    }
    // Reading the text updates twice: only the second stream receives them.
    const auto manager = recogniser(wholeFrames());
    const auto first = manager->transcriptionUpdates();
    const auto second = manager->transcriptionUpdates();
    stream(*manager, s.audio, {16000});
    // A token cancelled in advance turns next into a poll: it still hands out an update that is
    // already queued, but does not wait for another.
    platform::CancellationSource poll;
    poll.cancel();
    EXPECT_EQ(first.next(), std::nullopt);  // released: ended, with nothing
    const auto update = second.next(poll.token());
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->tokenIds.empty());
}

// "the abe soon day", the second word spelled ▁a b e, decoded in the second window (which
// starts 1.28 s into the stream) while the CTC model hears ▁a b c there, and ▁a b e in
// "soon" 1.28 s later: the window's text takes the vocabulary term only when the word is
// found by its times within the window, not in stream time.
TEST_F(SlidingWindowTest, VocabularyRescoringOfAWindow) {
    // The enum is unscoped so that its names convert to int, as the layout, the vocabulary and the
    // map of CTC ids need.
    enum : int { the = 101, a = 102, b = 103, e = 104, so = 106, o = 107, n = 108, day = 109 };
    std::vector<std::optional<ScriptedToken>> layout(120);
    // The second window covers frames 16 to 80 with its centre at 32 to 64, so "the abe" is its
    // own text and "soon" lies in its right context. The word begins at stream frame 56, which is
    // window frame 40. Taking 56 as a window frame would point at stream frame 72, where "soon"
    // begins and the CTC model hears a different spelling.
    const std::pair<int, int> spoken[] = {{50, the}, {56, a}, {59, b}, {62, e}, {72, so}, {75, o}, {78, n}, {84, day}};
    for (const auto& [frame, id] : spoken) layout[std::size_t(frame)] = ScriptedToken{id, 0.9f, 1};
    const auto audio = testing::scriptedAudio(layout);

    auto models = testing::scriptedModelSet(registry);
    models.vocabulary = vocabulary();
    const std::pair<int, const char*> pieces[] = {{the, "\u2581the"}, {a, "\u2581a"}, {b, "b"},  {e, "e"},
                                                  {so, "\u2581so"},   {o, "o"},        {n, "n"}, {day, "\u2581day"}};
    for (const auto& [id, piece] : pieces) models.vocabulary[id] = piece;
    // Built by hand because the recogniser helper would overwrite these pieces with its numbered
    // vocabulary.
    auto manager = std::make_unique<SlidingWindowAsrManager>(wholeFrames());
    manager->loadModels(models);

    testing::SyntheticCtcOptions heard;
    heard.frameToken = [](std::span<const float> frame) {
        const std::map<int, int> ctcIds = {{a, 2}, {b, 3}, {e, 4}, {so, 2}, {o, 3}, {n, 6}};
        for (const float level : frame) {
            const auto token = testing::tokenOfLevel(level);
            if (token && ctcIds.contains(token->id)) return ctcIds.at(token->id);
        }
        return -1;
    };
    testsupport::TemporaryFolder ctcFolder;
    testing::writeSyntheticCtcFolder(ctcFolder.path(), heard);
    testsupport::writeFile(ctcFolder / "tokenizer.json", R"({"model": {"type": "BPE",
        "vocab": {"x": 0, "y": 1, "\u2581a": 2, "b": 3, "c": 4, "\u2581d": 5, "e": 6},
        "merges": ["\u2581 a", "\u2581 d"]}})");
    const auto ctcModels = CtcModels::loadDirect(ctcFolder.path(), CtcModelVariant::ctc110m);
    // Without the spotter's rescue, which would also put the term in place of "soon", and
    // with a boost too small to outweigh one token of three heard otherwise.
    VocabularyRescorer::Config config;
    config.spotterRescueEnabled = false;
    auto thresholds = VocabularyBoostingSession::Thresholds::defaultThresholds();
    thresholds.cbw = 1.0f;
    manager->configureVocabularyBoosting(CustomVocabularyContext{{CustomVocabularyTerm("Abc")}}, ctcModels, config, thresholds);

    const auto updates = manager->transcriptionUpdates();
    EXPECT_EQ(stream(*manager, audio, {16000}), "the Abc soon day");
    platform::CancellationSource poll;
    poll.cancel();
    // Polling collects what the finished job left in the queue and then stops.
    std::vector<SlidingWindowTranscriptionUpdate> received;
    while (auto update = updates.next(poll.token())) received.push_back(*update);
    ASSERT_GE(received.size(), 3u);
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& update = received[i];
        // With a session every update says what was heard, even when nothing was.
        ASSERT_TRUE(update.ctcDetectedTerms);
        // Only the second update carries the replacement. The others have a list of detected terms
        // but no applied terms and no replacements at all, rather than empty ones.
        if (i != 1) {
            EXPECT_FALSE(update.ctcAppliedTerms);
            EXPECT_FALSE(update.ctcReplacements);
            continue;
        }
        EXPECT_NE(update.text.find("the Abc"), std::string::npos) << update.text;
        EXPECT_EQ(*update.ctcDetectedTerms, (std::vector<std::string>{"Abc"}));
        EXPECT_EQ(update.ctcAppliedTerms, (std::vector<std::string>{"Abc"}));
        ASSERT_TRUE(update.ctcReplacements);
        ASSERT_EQ(update.ctcReplacements->size(), 1u);
        EXPECT_EQ(update.ctcReplacements->front().originalWord, "abe");
        EXPECT_TRUE(update.ctcReplacements->front().shouldReplace);
        // The update's own timings stay in stream time.
        ASSERT_FALSE(update.tokenTimings.empty());
        // Frame 50 is 4.0 s in the stream but would be 2.72 s in the window, which starts at 1.28
        // s. The tolerance is just over one frame, since reported starts lie one frame early.
        EXPECT_NEAR(update.tokenTimings.front().startTime, 50 * 0.08, 0.081);
    }
}

TEST(SlidingWindowLineageTest, RevisionsFollowTheCursor) {
    // Makes tokens that are valid by themselves: starts rise by 0.1 s and each ends 0.08 s after
    // it starts. In the rows that use it, a rejection must therefore come from the counts or
    // ranges.
    const auto tokens = [](std::size_t count, double start = 1.0) {
        std::vector<TokenTiming> timings;
        for (std::size_t i = 0; i < count; ++i) timings.push_back({"\u2581w", std::int64_t(i), start + 0.1 * double(i), start + 0.1 * double(i) + 0.08, 0.9f});
        return timings;
    };
    // A job at 20 published tokens, 10 of them stable, centre up to 200,000.
    SlidingWindowTokenCursor base;
    base.ordinal = 4;
    base.count = 20;
    base.stable = 10;
    base.window = {0, 240000};
    base.center = {100000, 200000};
    struct Row {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::int64_t previous, retained, stable;
        SampleRange window, center;
        bool accepted;
    };
    // An accepted revision must satisfy 10 <= retained <= 20 and keep stable between 10 and the
    // new total. The first row does: 20 - 3 + 7 = 24, with 12 stable. The last three rows withdraw
    // nothing and carry a single flaw in their token timings or confidence.
    const Row rows[] = {
        {"3 withdrawn, 7 added", tokens(7), 20, 17, 12, {100000, 300000}, {200000, 300000}, true},
        {"withdrawing below the stable count", tokens(7), 20, 9, 12, {100000, 300000}, {200000, 300000}, false},
        {"another previous count", tokens(7), 19, 17, 12, {100000, 300000}, {200000, 300000}, false},
        {"stable shrinking", tokens(7), 20, 17, 9, {100000, 300000}, {200000, 300000}, false},
        {"stable past the new count", tokens(7), 20, 17, 25, {100000, 300000}, {200000, 300000}, false},
        {"centre moving back", tokens(7), 20, 17, 12, {100000, 300000}, {90000, 300000}, false},
        {"centre before its window", tokens(7), 20, 17, 12, {250000, 300000}, {200000, 300000}, false},
        {"end before start", {{"x", 1, 1.2, 1.1, 0.9f}}, 20, 20, 12, {100000, 300000}, {200000, 300000}, false},
        {"confidence 1.5", {{"x", 1, 1.2, 1.3, 1.5f}}, 20, 20, 12, {100000, 300000}, {200000, 300000}, false},
        {"starts going back", {{"x", 1, 1.2, 1.3, 0.5f}, {"y", 2, 1.1, 1.3, 0.5f}}, 20, 20, 12, {100000, 300000}, {200000, 300000}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row works on its own copy, so an accepted row does not move the starting point of
        // the next.
        auto cursor = base;
        try {
            const auto revision = SlidingWindowAsrManager::advanceCursor(cursor, row.tokens, row.previous, row.retained, row.stable,
                                                                         row.window, row.center);
            EXPECT_TRUE(row.accepted);
            EXPECT_EQ(revision, (SlidingWindowTokenRevision{base.jobID, 5, row.previous, row.retained, row.stable, row.window, row.center, false}));
            EXPECT_EQ(cursor.count, row.retained + std::int64_t(row.tokens.size()));
            EXPECT_EQ(cursor.ordinal, 5);
        } catch (const SlidingWindowTokenStreamError& error) {
            EXPECT_FALSE(row.accepted);
            EXPECT_EQ(error.errorCase(), SlidingWindowTokenStreamError::Case::invalidLineage);
            // A rejected revision must leave the cursor as it was, with neither the count nor the
            // ordinal half advanced.
            EXPECT_EQ(cursor.count, base.count);  // unchanged
            EXPECT_EQ(cursor.ordinal, base.ordinal);
        }
    }
    // Rejected once the cursor's stable count is 18: 17 retained would withdraw a stable token.
    auto stable18 = base;
    stable18.stable = 18;
    EXPECT_THROW(SlidingWindowAsrManager::advanceCursor(stable18, tokens(7), 20, 17, 18, {100000, 300000}, {200000, 300000}),
                 SlidingWindowTokenStreamError);

    auto cursor = base;
    // Finishing takes the next ordinal, 5, repeats the last window and centre, and makes all 20
    // tokens stable, although only 10 were before.
    const auto terminal = SlidingWindowAsrManager::finishCursor(cursor);
    EXPECT_EQ(terminal.revision, (SlidingWindowTokenRevision{base.jobID, 5, 20, 20, 20, base.window, base.center, true}));
    EXPECT_TRUE(terminal.tokens.empty());
    EXPECT_THROW(SlidingWindowAsrManager::finishCursor(cursor), SlidingWindowTokenStreamError);  // terminal already
}

TEST_F(SlidingWindowTest, ResetStartsOverAtSampleZero) {
    const auto s = script(200);
    const auto manager = recogniser(wholeFrames());
    const auto updates = manager->transcriptionUpdates();
    manager->startStreaming();
    // 100,000 samples cover the first window, which needs a centre of 40,960 plus 20,480 of right
    // context. The wait for an update below can therefore end, and reset has decoder state and
    // text to clear.
    manager->streamAudio(bufferOf(std::span(s.audio).subspan(0, 100000)));
    // A window of the piece is done; the rest of it is decoded before reset runs.
    ASSERT_TRUE(updates.next());
    manager->reset();
    EXPECT_EQ(manager->confirmedTranscript(), "");
    EXPECT_EQ(manager->volatileTranscript(), "");
    // Streaming goes on without another startStreaming, so reset must leave the job able to accept
    // audio.
    manager->streamAudio(bufferOf(s.audio));
    const auto text = manager->finish();
    // The text of the whole script, as if the first piece had never come.
    const auto fresh = recogniser(wholeFrames());
    EXPECT_EQ(text, stream(*fresh, s.audio, {16000}));
}

}  // namespace
}  // namespace sonavel
