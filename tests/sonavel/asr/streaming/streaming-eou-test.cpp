// The end-of-utterance recogniser over scripted models: window scheduling, the debounce of
// the end of an utterance, token times, finishing, the fused switch and its folder.

#include <gtest/gtest.h>

#include <cmath>

#include "eou-test-models.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-mel-spectrogram.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "streaming-audio.hpp"
#include "support/environment.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using streamingtests::monoBuffer;
using streamingtests::tone;
using Script = std::map<std::int64_t, std::vector<std::int64_t>>;
using EouManager = StreamingEouAsrManager;

// Drives the streaming recogniser with synthetic audio, while scripted models decide which tokens
// appear in which frame of the stream. Audio is appended to a buffer, processBufferedAudio cuts
// overlapping windows from it, and finish pads and runs one last window and returns the text.
// Frame numbers in the scripts count from the stream's start, so window arithmetic links a script
// entry to the expected times, callbacks and transcripts. The fixture builds a new model folder
// for every loaded manager and passes in a substitute environment lookup. The last test loads the
// models through a hub fixture instead.
EnvironmentLookup environmentWith(std::optional<std::string> fused) {
    // Captured by value, because the manager keeps using the lookup's copy of the setting after
    // this function has returned.
    return [fused](const std::string& name) -> std::optional<std::string> {
        if (name == "SONAVEL_EOU_FUSED") return fused;
        // Other variables read as unset, so the real environment cannot change a result through
        // this lookup.
        return std::nullopt;
    };
}

// Computes the expected features apart from the manager. A short window is filled with zeros up to
// length, as finish does with its last window; each call uses a new spectrogram, so nothing
// carries over between windows.
std::vector<float> melOf(std::vector<float> window, std::size_t length) {
    window.resize(length, 0.0f);
    return AudioMelSpectrogram().computeFlat(window, 0.0f).mel;
}

class StreamingEou : public ::testing::Test {
protected:
    std::unique_ptr<EouManager> loaded(StreamingChunkSize size, const Script& script, std::int64_t debounce = 1280,
                                    bool debug = false, std::optional<std::string> fused = std::nullopt,
                                    bool withFused = false) {
        // Drops the previous manager's models first, so models->calls() belongs to the newest
        // manager alone. Read all you need from an earlier manager before calling this again.
        models.reset();
        models = std::make_unique<eoutests::EouTestModels>(folder / ("eou" + std::to_string(loads++)),
                                                           geometry(size).validOutputLen, script, withFused);
        auto manager = std::make_unique<EouManager>(platform::ModelConfiguration{}, size, debounce, debug, environmentWith(fused));
        manager->loadModels(models->folder());
        return manager;
    }
    // The fewest samples that give this many windows: a full chunk for the first and one shift for
    // each further one. For ms160, three windows take 2560 + 2 * 1280 = 5120 samples.
    static std::size_t samplesForWindows(StreamingChunkSize size, std::size_t windows) {
        const auto& g = geometry(size);
        return static_cast<std::size_t>(g.chunkSamples + (static_cast<std::int64_t>(windows) - 1) * g.shiftSamples);
    }

    testsupport::TemporaryFolder folder;
    std::unique_ptr<eoutests::EouTestModels> models;
    int loads = 0;
    testsupport::LogCapture log;
};

TEST_F(StreamingEou, WindowsOverlapByTheirSizeAndLeaveTheRestBuffered) {
    struct Case {
        StreamingChunkSize size;
        std::size_t samples, windows, left;
    };
    // Each window removes only one shift from the buffer. At ms160, 5000 samples leave 3720 after
    // the first window and 2440 after the second, too few for another chunk of 2560.
    for (const auto& c : std::vector<Case>{{StreamingChunkSize::ms160, 5000, 2, 2440},
                                           {StreamingChunkSize::ms320, 20319, 2, 10079},
                                           {StreamingChunkSize::ms1280, 41000, 2, 40}}) {
        SCOPED_TRACE(geometry(c.size).durationMs);
        // The debug flag makes the manager keep the features that saveDebugFeatures writes below.
        auto manager = loaded(c.size, {}, 1280, true);
        auto audio = tone(c.samples);
        manager->appendAudio(monoBuffer(audio));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(c.windows));
        EXPECT_EQ(manager->bufferedSampleCount(), c.left);
        // The kept features are those of windows starting at 0 and at one shift.
        const auto& g = geometry(c.size);
        const auto chunk = static_cast<std::size_t>(g.chunkSamples);
        auto expected = melOf({audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(chunk)}, chunk);
        auto second = melOf({audio.begin() + g.shiftSamples, audio.begin() + g.shiftSamples + static_cast<std::ptrdiff_t>(chunk)}, chunk);
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(expected.size(), static_cast<std::size_t>(2 * 128 * g.melFrames));
        manager->saveDebugFeatures(folder / "features.json");
        auto json = platform::JsonValue::parse(testsupport::readFile(folder / "features.json"));
        EXPECT_EQ(json.at("count").asInt64(), static_cast<std::int64_t>(expected.size()));
        const auto& saved = json.at("mel_features").asArray();
        ASSERT_EQ(saved.size(), expected.size());
        // The stride 97 shares no factor with the 128 mel bands, so the samples do not keep
        // hitting the same position within a group of 128.
        for (std::size_t i = 0; i < expected.size(); i += 97) EXPECT_FLOAT_EQ(saved[i].asFloat(), expected[i]) << i;
        EXPECT_NE(testsupport::readFile(folder / "features.json").find("\n  \""), std::string::npos);  // pretty-printed
    }
}

TEST_F(StreamingEou, EncoderCachesAreHandedToTheNextWindowAndFreshAfterReset) {
    auto manager = loaded(StreamingChunkSize::ms160, {});
    manager->appendAudio(monoBuffer(tone(samplesForWindows(StreamingChunkSize::ms160, 3))));
    manager->processBufferedAudio();
    // Three windows leave 1280 samples behind. Reset must drop these too: with 2560 more they
    // would make two windows, and the lists below would have five entries.
    manager->reset();
    manager->appendAudio(monoBuffer(tone(2560)));
    manager->processBufferedAudio();
    // One entry per encoder call: 0 is a fresh cache, and the value grows by one with each window
    // that receives its predecessor's cache.
    EXPECT_EQ(models->calls().encoderCacheLengths, (std::vector<std::int32_t>{0, 1, 2, 0}));
    EXPECT_EQ(models->calls().preCacheFirst, (std::vector<float>{0, 1, 2, 0}));
}

TEST_F(StreamingEou, AnEndOfUtteranceIsConfirmedAfterTheDebounceOfTokenFreeAudio) {
    // ms160: two frames a window; the token-free window 9 (stream frame 18) detects it.
    auto manager = loaded(StreamingChunkSize::ms160, {{4, {0}}, {18, {eoutests::eou}}, {60, {eoutests::eou}}});
    std::vector<std::string> confirmed;
    manager->setEouCallback([&](const std::string& text) { confirmed.push_back(text); });
    // Runs windows 0 to 24. The last one is 15 windows of 80 ms after the detection in window 9,
    // still short of the 1280 ms debounce.
    manager->appendAudio(monoBuffer(tone(samplesForWindows(StreamingChunkSize::ms160, 25))));
    manager->processBufferedAudio();
    EXPECT_FALSE(manager->eouDetected());  // window 24: 1200 ms since the detection
    // One shift of audio completes exactly one more window, number 25, which brings the token-free
    // time to 16 * 80 = 1280 ms.
    manager->appendAudio(monoBuffer(tone(1280)));
    manager->processBufferedAudio();
    EXPECT_TRUE(manager->eouDetected());
    EXPECT_TRUE(log.contains("EOU confirmed at chunk 25 (2080ms)"));
    // The time is the end of the confirming window's shift: (25 + 1) * 80 = 2080 ms.
    EXPECT_EQ(manager->getEouTimestampsMs(), (std::vector<std::int64_t>{2080}));
    EXPECT_EQ(confirmed, (std::vector<std::string>{"hello"}));

    // A later end of utterance confirms nothing more until a reset.
    manager->appendAudio(monoBuffer(tone(30 * 1280)));
    // This append runs windows 26 to 55, so the scripted end in frame 60, window 30, is among
    // them.
    manager->processBufferedAudio();
    EXPECT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(manager->getEouTimestampsMs().size(), 1u);
}

TEST_F(StreamingEou, ATokenCancelsTheTimerAndTokensWithTheEndDoNotStartIt) {
    struct Case {
        const char* name;
        Script script;
        std::int64_t debounce;
        std::size_t windows;
        std::vector<std::int64_t> eouTimes;
    };
    // With two frames a window, frame 30 is window 15 and frame 40 is window 20. The restarted
    // timer is therefore confirmed in window 36, at 37 * 80 = 2960 ms, and the case without a
    // debounce in window 5, at 6 * 80 = 480 ms.
    for (const auto& c : std::vector<Case>{
             // Detected in window 9, cancelled by a token in window 15: nothing by window 25.
             {"cancelled", {{18, {eoutests::eou}}, {30, {0}}}, 1280, 26, {}},
             // Started again by window 20, confirmed 16 windows later.
             {"restarted", {{18, {eoutests::eou}}, {30, {0}}, {40, {eoutests::eou}}}, 1280, 37, {2960}},
             // A window that emits a token and then the end: no timer, even without a debounce.
             {"with tokens", {{10, {0, eoutests::eou}}}, 0, 8, {}},
             // Without a debounce the detecting window confirms.
             {"no debounce", {{10, {eoutests::eou}}}, 0, 8, {480}},
         }) {
        SCOPED_TRACE(c.name);
        auto manager = loaded(StreamingChunkSize::ms160, c.script, c.debounce);
        manager->appendAudio(monoBuffer(tone(samplesForWindows(StreamingChunkSize::ms160, c.windows))));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->processedChunks(), static_cast<std::int64_t>(c.windows));
        EXPECT_EQ(manager->getEouTimestampsMs(), c.eouTimes);
        EXPECT_EQ(manager->eouDetected(), !c.eouTimes.empty());
    }
}

TEST_F(StreamingEou, TokenTimesCountFramesFromTheStreamStart) {
    struct Case {
        StreamingChunkSize size;
        std::int64_t frame;
        std::int64_t ms;
    };
    // A frame lasts 40 ms at ms160 and 80 ms at the other two sizes: 3 * 40 = 120, 9 * 80 = 720
    // and 17 * 80 = 1360.
    for (const auto& c : std::vector<Case>{{StreamingChunkSize::ms160, 3, 120},
                                           {StreamingChunkSize::ms320, 2 * 4 + 1, 720},
                                           {StreamingChunkSize::ms1280, 17, 1360}}) {
        SCOPED_TRACE(c.ms);
        auto manager = loaded(c.size, {{c.frame, {3}}, {c.frame + 1, {7}}});
        manager->appendAudio(monoBuffer(tone(samplesForWindows(c.size, 3))));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->getTokenTimestampsMs(), (std::vector<std::int64_t>{c.ms, c.ms + frameDurationMs(c.size)}));
        // An id the vocabulary lacks shows up as a placeholder here but adds nothing to the
        // transcript.
        EXPECT_EQ(manager->getRawTokenStrings(), (std::vector<std::string>{"▁again", "<id:7>"}));
        EXPECT_EQ(manager->getPartialTranscript(), "again");
    }
}

TEST_F(StreamingEou, FinishRunsOneLastWindowAndHandsOutTheText) {
    auto manager = loaded(StreamingChunkSize::ms160, {{0, {0}}, {3, {1}}}, 1280, true);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    auto audio = tone(100);
    // 100 samples are less than one window, so nothing is decoded until finish pads them to 2560.
    EXPECT_EQ(manager->process(monoBuffer(audio)), "");
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), "hello");
    manager->saveDebugFeatures(folder / "f.json");
    auto saved = platform::JsonValue::parse(testsupport::readFile(folder / "f.json")).at("mel_features").asArray();
    auto expected = melOf(audio, 2560);
    ASSERT_EQ(saved.size(), expected.size());
    EXPECT_FLOAT_EQ(saved[5].asFloat(), expected[5]);
    // The first finish handed out the text and emptied the buffer, so this one runs no window; the
    // chunk count of 2 further down depends on that.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_TRUE(manager->getTokenTimestampsMs().empty());

    // Three windows buffered without processing: finish runs only the first, and the
    // stream's times go on from where the last finish left them.
    manager->appendAudio(monoBuffer(tone(samplesForWindows(StreamingChunkSize::ms160, 3))));
    // This is window 1 of the stream, holding frames 2 and 3, so token 1 of frame 3 is found. The
    // samples behind it are discarded, not kept for later.
    EXPECT_EQ(manager->finish(), "world");
    EXPECT_EQ(manager->processedChunks(), 2);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello", "world"}));
}

TEST_F(StreamingEou, InjectedSilenceIsCheckedAndBuffered) {
    EouManager manager(platform::ModelConfiguration{}, StreamingChunkSize::ms160);
    manager.injectSilence(0.5);
    EXPECT_EQ(manager.bufferedSampleCount(), 8000u);
    // The fraction of a sample is dropped, so the buffer grows by one.
    manager.injectSilence(0.00009);  // 1.44 samples
    EXPECT_EQ(manager.bufferedSampleCount(), 8001u);
    // Negative, not a number, infinite, and finite but far too long: each must be refused before
    // the buffer changes.
    for (double bad : {-0.1, std::nan(""), HUGE_VAL, 1e300}) {
        EXPECT_THROW(manager.injectSilence(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(manager.bufferedSampleCount(), 8001u);
}

TEST_F(StreamingEou, WithoutModelsWindowsFailAndTheirSamplesStay) {
    EouManager manager(platform::ModelConfiguration{}, StreamingChunkSize::ms160);
    EXPECT_EQ(manager.displayName(), "Parakeet EOU 120M (160ms)");
    EXPECT_EQ(EouManager(platform::ModelConfiguration{}, StreamingChunkSize::ms320).displayName(), "Parakeet EOU 120M (630ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    // An empty buffer needs no model, so finish returns an empty text instead of failing.
    EXPECT_EQ(manager.finish(), "");
    manager.appendAudio(monoBuffer(tone(3000)));
    try {
        manager.processBufferedAudio();
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
        EXPECT_EQ(error.description(), "AsrManager not initialized. Call initialize() first.");
    }
    // Samples leave the buffer only once their window has succeeded, so a failed call loses no
    // audio.
    EXPECT_EQ(manager.bufferedSampleCount(), 3000u);
}

TEST_F(StreamingEou, AMissingEncoderOutputFailsTheWindowAndKeepsItsSamples) {
    auto manager = loaded(StreamingChunkSize::ms160, {{0, {0}}});
    models->calls().encoderOmitsOutput = true;
    // Enough for one window of 2560, so the failure comes from the encoder's output and not from a
    // lack of audio.
    manager->appendAudio(monoBuffer(tone(2600)));
    try {
        manager->processBufferedAudio();
        FAIL() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: Missing encoder output");
    }
    EXPECT_EQ(manager->bufferedSampleCount(), 2600u);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->getPartialTranscript(), "");
}

TEST_F(StreamingEou, TheFusedModelOnlyForExactlyOne) {
    struct Case {
        std::optional<std::string> value;
        bool fusedFile;
        bool fused;
    };
    // Only the exact value "1" asks for the fused model. If its file is absent, the manager logs
    // that and decodes on the reference path with the same text.
    for (const auto& c : std::vector<Case>{{"1", true, true},
                                           {"true", true, false},
                                           {"01", true, false},
                                           {std::nullopt, true, false},
                                           {"1", false, false}}) {
        SCOPED_TRACE(c.value.value_or("unset"));
        // The capture spans all cases, so an earlier case's message must not count for this one.
        log.clear();
        auto manager = loaded(StreamingChunkSize::ms160, {{0, {0}}, {1, {1, 2}}}, 1280, false, c.value, c.fusedFile);
        manager->appendAudio(monoBuffer(tone(2560)));
        EXPECT_EQ(manager->finish(), "hello worlds");
        EXPECT_EQ(manager->usesFusedDecoder(), c.fused);
        EXPECT_EQ(models->calls().fused.load() > 0, c.fused);
        EXPECT_EQ(models->calls().joint.load() > 0, !c.fused);
        EXPECT_EQ(log.contains("not found in " + models->folder().string() + "; using reference decoder+joint path"),
                  c.value == "1" && !c.fusedFile);
    }
}

TEST_F(StreamingEou, RandomBlocksGiveWhatOneAppendGives) {
    const Script script = {{1, {0}}, {6, {1, 2}}, {13, {3}}, {20, {4}}, {33, {5}}};
    auto audio = tone(30000);
    auto whole = loaded(StreamingChunkSize::ms160, script);
    whole->appendAudio(monoBuffer(audio));
    whole->processBufferedAudio();
    // Taken before finish, which clears the token times.
    auto times = whole->getTokenTimestampsMs();
    auto text = whole->finish();
    EXPECT_EQ(text, "hello worlds again! ok");
    for (unsigned seed : {1u, 2u, 3u}) {
        auto pieces = loaded(StreamingChunkSize::ms160, script);
        // Blocks of 1 to 4000 samples may complete no window, one or several, so window borders
        // fall anywhere within and between appends.
        for (const auto& block : streamingtests::randomBlocks(audio, 4000, seed)) {
            pieces->appendAudio(monoBuffer(block));
            pieces->processBufferedAudio();
        }
        EXPECT_EQ(pieces->getTokenTimestampsMs(), times) << seed;
        EXPECT_EQ(pieces->finish(), text) << seed;
    }
}

class StreamingEouDownload : public sonavel::testing::HubFixture {};

TEST_F(StreamingEouDownload, TheDefaultParentHoldsTheRepositoryFolderInsideItsOwnName) {
    eoutests::EouTestModels served(repository(Repo::parakeetEou160) / "160ms", 2, {{0, {5}}});
    // Points the default model location into the temporary folder; it has to be set before
    // loadModels works out the path.
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    EouManager manager(platform::ModelConfiguration{}, StreamingChunkSize::ms160);
    manager.loadModels();
    const auto modelFolder = folder / "data/Sonavel/Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms";
    EXPECT_TRUE(fs::exists(modelFolder / "streaming_encoder.mlmodelc/coremldata.bin"));
    manager.appendAudio(monoBuffer(tone(2560)));
    EXPECT_EQ(manager.finish(), "ok");

    // A given parent is used as it is, and a second load finds the folder.
    EouManager other(platform::ModelConfiguration{}, StreamingChunkSize::ms160);
    other.loadModels(models, std::nullopt, {});
    EXPECT_TRUE(fs::exists(models / "parakeet-eou-streaming/160ms/vocab.json"));
    // Forgets the requests of the first load, so the check below sees only what the second one
    // fetches.
    hub->clearLog();
    other.loadModels(models, std::nullopt, {});
    EXPECT_TRUE(fileRequests().empty());
}

}  // namespace
}  // namespace sonavel
