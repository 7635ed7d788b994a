/*
 * Drives the LuxTTS manager from initialize() to audio and back through cleanup(), over scripted
 * models and a small G2P fixture on disk. Each test writes a repository into the model folder,
 * builds a manager on it and sends requests as token ids, phonemes or English text. The script
 * shared with the registered models counts encoder runs and keeps their last inputs, which shows
 * how many passes a request took and which ids reached the encoder. Log lines and error texts show
 * the rest.
 */
#include "sonavel/tts/luxtts/luxtts-manager.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../shared/synthesis-test-support.hpp"
#include "luxtts-g2p-fixture.hpp"
#include "luxtts-scripted-models.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"
#include "support/log-capture.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

const std::string luxNotInitialized = "LuxTTS is not initialized. Call initialize() first.";

class LuxTtsManagerTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The registered models keep their own shared pointer to the script, so what a test reads
        // from it later is what the models wrote during synthesis.
        testing::registerLuxTtsScriptedModels(script);
        g2pFiles = testing::writeLuxTtsG2pFixture(folder.path());
    }

    // The manager over the scripted repository with the given token table.
    std::unique_ptr<LuxTtsManager> manager(std::string_view tokens = "_\t0\na\t1\n", std::function<LuxTtsG2p()> makeG2p = {}) {
        // The files go to the cache place under models before the manager exists, so initialize()
        // finds them there and needs no download.
        testing::writeLuxTtsScriptedRepository(models / "luxtts", "gpu", tokens);
        const auto files = g2pFiles;
        // An empty makeG2p selects the fixture's lexicon. The lambda holds its own copy of the
        // paths, so it does not depend on the test object.
        LuxTtsManager::Effects effects{platform::FolderEnvironment::live(),
                                       makeG2p ? std::move(makeG2p) : std::function<LuxTtsG2p()>([files] { return LuxTtsG2p(files.lexicon, files.aux); })};
        return std::make_unique<LuxTtsManager>(models, "gpu", std::nullopt, std::move(effects));
    }
    // seconds of a 440 Hz tone at 24 kHz, as a WAV file.
    fs::path promptClip(double seconds, const std::string& name = "prompt.wav") const {
        // The fraction is cut off: 3.0 s gives 72000 samples, which the mel extractor turns into
        // (72000 + 128) / 256 = 281 frames.
        std::vector<float> samples(static_cast<std::size_t>(seconds * 24000));
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 24000.0));
        const fs::path file = folder / name;
        testsupport::writeFile(file, AudioWAV::data(samples, 24000, false));
        return file;
    }
    // The count covers the whole test, so callers compare it before and after a request. The lock
    // is the one the scripted models take.
    int encoderCalls() {
        const std::lock_guard hold(script->lock);
        return script->encoderCalls;
    }

    std::shared_ptr<testing::LuxTtsScript> script = std::make_shared<testing::LuxTtsScript>();
    testing::LuxTtsG2pFiles g2pFiles;
};

TEST_F(LuxTtsManagerTest, InitializeAndCleanupBoundEveryForm) {
    const std::vector<std::int64_t> ids(10, 1);
    const auto clip = promptClip(1.0);
    // This manager must come before the call to manager() below, which fills the same models
    // folder and would let its initialize() succeed.
    LuxTtsManager empty(models, "gpu");
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_EQ(testing::failureText([&] { empty.synthesizeTokens(ids, clip, ids); }), luxNotInitialized);
    EXPECT_EQ(testing::failureText([&] { empty.synthesizePhonemes("a", clip, "a"); }), luxNotInitialized);
    EXPECT_EQ(testing::failureText([&] { empty.synthesizeText("cats", clip, "dogs"); }), luxNotInitialized);
    // Nothing in the cache nor on the hub: the store's error passes and the manager stays unready.
    EXPECT_TRUE(testing::failureText([&] { empty.initialize(); }).starts_with("LuxTTS model download failed: "));
    EXPECT_FALSE(empty.isAvailable());

    testsupport::LogCapture log;
    const auto lux = manager();
    lux->initialize();
    EXPECT_TRUE(lux->isAvailable());
    // A repeated initialize() on a ready manager does no second load: the ready line is still
    // logged once. After cleanup() the same call loads again and logs it a second time.
    lux->initialize();
    EXPECT_EQ(log.count("LuxTTS ready (variant: gpu)"), 1u);
    EXPECT_EQ(lux->synthesizeTokens(ids, clip, ids).sampleRate, 48000);
    lux->cleanup();
    EXPECT_FALSE(lux->isAvailable());
    EXPECT_EQ(testing::failureText([&] { lux->synthesizeTokens(ids, clip, ids); }), luxNotInitialized);
    lux->initialize();
    EXPECT_EQ(log.count("LuxTTS ready (variant: gpu)"), 2u);
    EXPECT_NO_THROW(lux->synthesizeTokens(ids, clip, ids));
}

TEST_F(LuxTtsManagerTest, OnePassOrContinuationSpans) {
    const auto lux = manager();
    lux->initialize();
    testsupport::LogCapture log;
    // 3 s: 281 prompt frames; 40 prompt tokens at 7.025 frames each.
    const auto clip = promptClip(3.0);
    const std::vector<std::int64_t> prompt(40, 1);
    const auto spoken = [&](std::size_t textTokens) {
        // Each pass runs the encoder once, so the difference is the number of spans as long as no
        // span is drawn again.
        const int before = encoderCalls();
        const auto result = lux->synthesizeTokens(std::vector<std::int64_t>(textTokens, 1), clip, prompt);
        return std::pair{encoderCalls() - before, result};
    };
    // 352 frames estimated: one pass.
    const auto [fiftyPasses, fifty] = spoken(50);
    EXPECT_EQ(fiftyPasses, 1);
    EXPECT_EQ(fifty.promptFrames, 281u);
    EXPECT_EQ(log.count("LuxTTS continuation synthesis"), 0u);
    // 717 frames estimated, beyond the largest vocoder: two spans of at most 66 tokens.
    const auto [longPasses, longer] = spoken(102);
    EXPECT_EQ(longPasses, 2);
    EXPECT_TRUE(log.contains("LuxTTS continuation synthesis: 102 target tokens in 2 balanced spans (\u2264 66 tokens each)"));
    EXPECT_EQ(longer.promptFrames, 281u);

    struct FitCase {
        std::size_t textTokens, promptTokens, promptSamples;
        float speed;
        bool onePass;
    };
    // Generated frames are ceil(prompt frames / prompt tokens * text tokens / speed). For 103 text
    // and 100 prompt tokens that is ceil(2.81 * 103) = 290, fewer than the 352 accepted for 50
    // tokens, so there the token count decides, with 102 the last one accepted. Zero speed, no
    // prompt tokens or a clip too short for a frame allow no estimate and count as one pass, which
    // leaves the refusal to the synthesizer. The 10 s clip counts as 469 frames: 469 / 40 * 100 is
    // far too long.
    const std::vector<FitCase> cases = {
        {50, 40, 72000, 1.0f, true},   {102, 40, 72000, 1.0f, false}, {103, 100, 72000, 1.0f, false}, {102, 100, 72000, 1.0f, true},
        {102, 154, 72000, 1.0f, false},  // 154 + 102 + 1 slots
        {60, 40, 72000, 0.0f, true},   {60, 0, 72000, 1.0f, true},    {60, 40, 127, 1.0f, true},       {100, 40, 240000, 1.0f, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LuxTtsManager::fitsOnePass(c.textTokens, c.promptTokens, c.promptSamples, c.speed), c.onePass)
            << c.textTokens << " " << c.promptTokens << " " << c.promptSamples << " " << c.speed;
    }
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(0).empty());
    EXPECT_TRUE(LuxTtsManager::extraPausePositions(-2).empty());
    // The pauses sit in the middle of equal parts, at (i + 0.5) / n of the length: 0.5 for one,
    // 0.25 and 0.75 for two. Zero and negative counts give none.
    EXPECT_EQ(LuxTtsManager::extraPausePositions(1), std::vector<double>{0.5});
    EXPECT_EQ(LuxTtsManager::extraPausePositions(2), (std::vector<double>{0.25, 0.75}));

    platform::CancellationSource cancelled;
    cancelled.cancel();
    // The token is cancelled before the call, so even a request that fits one pass must throw
    // instead of returning audio.
    EXPECT_THROW(lux->synthesizeTokens(std::vector<std::int64_t>(50, 1), clip, prompt, 1.0f, 42, 3, 0, cancelled.token()), platform::CancellationError);
}

TEST_F(LuxTtsManagerTest, ThePromptClip) {
    const auto lux = manager();
    lux->initialize();
    testsupport::LogCapture log;
    const std::vector<std::int64_t> prompt(40, 1), text(20, 1);
    const auto result = lux->synthesizeTokens(text, promptClip(6.0), prompt);
    // Only 5 s * 24000 = 120000 samples are used, and (120000 + 128) / 256 = 469 frames. The whole
    // clip would have given 563.
    EXPECT_EQ(result.promptFrames, 469u);  // conditioned on its first 5 s
    EXPECT_TRUE(log.contains("LuxTTS prompt is 6.0 s; only the first 5.0 s condition the model while the whole transcript sets the duration "
                             "ratio \u2014 trim the clip and transcript to match"));
    log.clear();
    lux->synthesizeTokens(text, promptClip(3.0), prompt);
    EXPECT_EQ(log.count("LuxTTS prompt is"), 0u);

    const fs::path missing = folder / "missing.wav";
    const auto failure = testing::failureText([&] { lux->synthesizeTokens(text, missing, prompt); });
    // Only the start is compared, because the text after the path depends on why loading failed.
    EXPECT_TRUE(failure.starts_with("LuxTTS prompt audio invalid: cannot load " + missing.string() + ": ")) << failure;
}

TEST_F(LuxTtsManagerTest, EnglishTextThroughTheG2PToTokenIdsAndAudio) {
    const std::string text = "Big cats, dogs.", promptText = "cats and dogs";
    const std::string phonemes = "bˈɪɡ kˈæts, dˈɑːɡz.", promptPhonemes = "kˈæts ænd dˈɑːɡz";
    // A token table of every scalar of both strings, in order of first use, after the pad.
    std::vector<std::string> symbols = {"_"};
    const std::string both = phonemes + promptPhonemes;
    // The index in symbols becomes the id, with the pad at 0: "bˈɪɡ" reads 1 2 3 4 and "kˈæts"
    // reads 6 2 7 8 9. Slicing by scalar matters because most IPA letters take more than one byte.
    for (const auto& scalar : platform::scalarSlices(both)) {
        if (std::find(symbols.begin(), symbols.end(), scalar) == symbols.end()) symbols.emplace_back(scalar);
    }
    std::string tokens;
    for (std::size_t i = 0; i < symbols.size(); ++i) tokens += fmt::format("{}\t{}\n", symbols[i], i);
    // Ids are floats here because the script records every model input as floats. Each lookup
    // succeeds, since the table was built from both strings.
    const auto idsOf = [&](const std::string& pronunciation) {
        std::vector<float> ids;
        for (const auto& scalar : platform::scalarSlices(pronunciation)) {
            ids.push_back(static_cast<float>(std::find(symbols.begin(), symbols.end(), scalar) - symbols.begin()));
        }
        return ids;
    };

    const auto lux = manager(tokens);
    lux->initialize();
    EXPECT_EQ(lux->englishG2p()->phonemize(text), phonemes);
    // Both calls must return the same object: the G2P is built once and then kept.
    EXPECT_EQ(lux->englishG2p(), lux->englishG2p());
    const auto result = lux->synthesizeText(text, promptClip(2.0), promptText);
    // The encoder reads the prompt's ids, then the text's.
    auto expected = idsOf(promptPhonemes);
    const auto textIds = idsOf(phonemes);
    expected.insert(expected.end(), textIds.begin(), textIds.end());
    const auto encoded = script->recorded("encoder.tokens");
    // The encoder input is longer than the 16 + 19 ids, the rest being padding, so only its front
    // is compared. This check keeps the range in the next line inside the vector.
    ASSERT_GE(encoded.size(), expected.size());
    EXPECT_EQ(std::vector<float>(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);

    const fs::path wav = folder / "spoken.wav";
    testsupport::writeFile(wav, AudioWAV::data(result.samples, result.sampleRate, false));
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), w.getnframes())", wav.string()});
    // Python's own reader checks the header. Its frame count equals the sample count only if the
    // file is mono and its lengths are right.
    EXPECT_EQ(read.output, fmt::format("48000 {}\n", result.samples.size()));
    EXPECT_GT(result.samples.size(), 0u);
}

TEST_F(LuxTtsManagerTest, MissingG2PResourcesFailOnlyTheTextForm) {
    int attempts = 0;
    const auto files = g2pFiles;
    // The first build throws and later ones succeed. The counter is captured by reference, so it
    // has to be declared before the manager that keeps the lambda.
    const auto lux = manager("_\t0\na\t1\n", [&attempts, files] {
        if (++attempts == 1) throw LuxTtsError::tokenizerFailed("bundled G2P resources missing");
        return LuxTtsG2p(files.lexicon, files.aux);
    });
    // Initialization does not build the G2P: the single failure is still there for the text
    // request below to meet.
    lux->initialize();
    const auto clip = promptClip(1.0);
    EXPECT_EQ(testing::failureText([&] { lux->synthesizeText("cats", clip, "dogs"); }), "LuxTTS tokenizer failure: bundled G2P resources missing");
    EXPECT_NO_THROW(lux->synthesizePhonemes("aaaaaaaaaa", clip, "aaaaaaaaaa"));
    EXPECT_NO_THROW(lux->synthesizeTokens(std::vector<std::int64_t>(10, 1), clip, std::vector<std::int64_t>(10, 1)));
    // Nothing was kept: the next request builds the G2P again.
    EXPECT_NE(lux->englishG2p(), nullptr);
    EXPECT_EQ(attempts, 2);
    lux->cleanup();
    EXPECT_NE(lux->englishG2p(), nullptr);
    // The count stays at 2 because cleanup() drops the models but keeps the G2P.
    EXPECT_EQ(attempts, 2);
}

}  // namespace
}  // namespace sonavel
