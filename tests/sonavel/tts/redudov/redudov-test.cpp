/*
 * Checks Redudov speech from symbols to samples, mostly over scripted models whose outputs can be
 * worked out by hand. The first tests call the symbol table, the error texts and the duration
 * arithmetic directly. The engine tests write the scripted bundles into the fixture's models
 * folder, load them through a store or a manager, and compare the audio, the recorded model inputs
 * or the error text. The manager is checked against the synthesizer: its speech has to equal the
 * chunks synthesized one by one and joined by pauses. The bundles have to be written before a
 * store or manager loads.
 */
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "../shared/spelling-g2p.hpp"
#include "redudov-test-models.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/redudov/redudov-error.hpp"
#include "sonavel/tts/redudov/redudov-manager.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using redudov_testing::RedudovModels;

// Gives the text of the error that a call throws, so whole messages can be compared.
const auto failure = testing::failureText;

TEST(RedudovSymbolsTest, CountsScalarsWithTheBlankBetweenTokens) {
    EXPECT_EQ(RedudovSymbols::symbols().size(), 178u);
    // n tokens become 2n + 1, with a blank 0 at both ends and between neighbours: 2 become 5, and
    // an empty input still gives one blank.
    EXPECT_EQ(RedudovSymbols::intersperse(std::vector<std::int32_t>{5, 9}), (std::vector<std::int32_t>{0, 5, 0, 9, 0}));
    EXPECT_EQ(RedudovSymbols::intersperse({}), std::vector<std::int32_t>{0});
    // The apostrophe is 176, and the loop at the end checks that no scalar maps to 174. The next
    // cases show that scalars are looked up one by one: U+0329 after an apostrophe keeps its own
    // id, while the unknown U+0303 is dropped and its base letter stays.
    EXPECT_EQ(RedudovSymbols::sequence("a'b"), (std::vector<std::int32_t>{43, 176, 44}));
    EXPECT_EQ(RedudovSymbols::sequence("'\u0329"), (std::vector<std::int32_t>{176, 175}));
    EXPECT_EQ(RedudovSymbols::sequence("\u0259\u0303"), (std::vector<std::int32_t>{RedudovSymbols::scalarToID().at(U'\u0259')}));
    EXPECT_EQ(RedudovSymbols::sequence("_ \u1D7B"), (std::vector<std::int32_t>{0, 16, 177}));
    for (const auto& [scalar, id] : RedudovSymbols::scalarToID()) EXPECT_NE(id, 174);
}

TEST(RedudovErrorTest, Descriptions) {
    EXPECT_EQ(RedudovError::durationOverflow(2100, 2048).description(),
              "Predicted duration 2100 frames exceeds the largest bucket (2048); shorten the input chunk.");
    EXPECT_EQ(RedudovError::notInitialized().description(), "Redudov backend is not initialized; call initialize() first.");
}

TEST(RedudovSynthesizerTest, DurationsAreCeilingsOfTheScaledExponentials) {
    const std::vector<float> logw = {redudov_testing::logwFor(0.4f), redudov_testing::logwFor(1.2f), redudov_testing::logwFor(2.0f)};
    // At speed 1 the exponentials 0.4, 1.2 and 2.0 round up to 1, 2 and 2 frames; at speed 2 they
    // are halved to 0.2, 0.6 and 1.0, and each takes one frame. logwFor keeps 2.0 from landing
    // just above 2 and costing a third frame.
    EXPECT_EQ(RedudovSynthesizer::durations(logw, 3, 1.0f), (std::vector<long long>{1, 2, 2}));
    EXPECT_EQ(RedudovSynthesizer::durations(logw, 3, 2.0f), (std::vector<long long>{1, 1, 1}));
    // Huge log durations overflow the largest bucket instead of the integer range.
    EXPECT_GT(RedudovSynthesizer::durations(std::vector<float>{80.0f}, 1, 1.0f)[0], RedudovConstants::maxFrames);
    struct Case {
        float speed;
        float logw;
        std::string message;
    };
    for (const Case& c : {Case{0.0f, 0.0f, "speed must be positive and finite, got 0.0"}, Case{-1.5f, 0.0f, "speed must be positive and finite, got -1.5"},
                          Case{INFINITY, 0.0f, "speed must be positive and finite, got inf"},
                          Case{NAN, 0.0f, "speed must be positive and finite, got nan"},
                          Case{1.0f, NAN, "log duration nan of token 0 is not finite"},
                          Case{1.0f, -INFINITY, "log duration -inf of token 0 is not finite"}}) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure([&] { RedudovSynthesizer::durations(std::vector<float>{c.logw}, 1, c.speed); }),
                  "Redudov input processing failed: " + c.message);
    }
    // A clip shorter than two full fades still gets silent ends and keeps its middle, while a
    // single sample is left as it is.
    std::vector<float> three = {0.5f, 0.7f, -0.25f};
    RedudovSynthesizer::edgeFade(three);
    EXPECT_EQ(three, (std::vector<float>{0.0f, 0.7f, 0.0f}));
    std::vector<float> one = {0.5f};
    RedudovSynthesizer::edgeFade(one);
    EXPECT_EQ(one, std::vector<float>{0.5f});
}

// The fixture for tests over scripted models. Its models member is the root that stores and
// managers are given; the Redudov bundles go into the variant's folder below it and the front
// end's files into kokoro.
class RedudovEngineTest : public testing::HubFixture {
protected:
    fs::path folder_(RedudovVariant variant = RedudovVariant::nano) const { return models / folderName(repo(variant)); }
    RedudovManager::Effects effects() const {
        // Live effects, except that no environment variable is ever found and no grammar rewrites
        // the text, so results do not depend on the machine's settings.
        auto chosen = RedudovManager::Effects::live();
        chosen.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
        chosen.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
        return chosen;
    }
    void fillFrontEnd() const {
        testing::writeSpellingG2P(models / "kokoro", "redudov-");
        testsupport::writeFile(models / "kokoro" / "us_lexicon_cache.json",
                               R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");
    }
    std::shared_ptr<RedudovModelStore> loadedStore() const {
        auto store = std::make_shared<RedudovModelStore>(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly);
        store->loadIfNeeded();
        return store;
    }

    // Built anew with the fixture for each test, so the script and the record start empty. The
    // bundles written by scripted.write() refer to the names registered under this prefix.
    RedudovModels scripted{"redudov-"};
};

TEST_F(RedudovEngineTest, SamplesTheLatentFromTheEncoderAndCutsTheBucket) {
    scripted.write(folder_());
    const RedudovSynthesizer synthesizer(loadedStore(), RedudovVariant::nano);
    // 100 tokens of 3 frames: 300 frames in the 384 bucket.
    scripted.script->exponentials[43] = 3.0f;
    // The store is already loaded; the new durations still apply, because the encoder reads the
    // shared script on each run.
    scripted.script->exponentials[0] = 0.0001f;
    std::vector<std::int32_t> tokens(100, 43);
    const auto audio = synthesizer.synthesize(tokens, 0.0f, 1.0f, 7);
    // 300 frames are too many for the 256 bucket, so the next one, 384, is run and its last 84
    // frames are masked out.
    ASSERT_EQ(scripted.record->buckets.back(), 384u);
    const auto& mask = scripted.record->frameMasks.back();
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 1.0f), 300);
    EXPECT_EQ(std::count(mask.begin(), mask.end(), 0.0f), 84);
    // 300 * 256 samples: the audio is cut to the spoken frames, not the 98304 samples the bucket
    // renders.
    ASSERT_EQ(audio.size(), 76800u);
    // Noise scale 0: the latent is m_p expanded, frame t of token t / 3; zeros after 300.
    const auto& latent = scripted.record->latents.back();
    for (const std::size_t k : {std::size_t{0}, std::size_t{127}}) {
        // These frames are the first, one inside token 1, the last spoken and the first after the
        // speech. For channel 127, frame 4 belongs to token 4 / 3 = 1 and holds 0.127 + 0.0001 =
        // 0.1271.
        for (const std::size_t t : {std::size_t{0}, std::size_t{4}, std::size_t{299}, std::size_t{300}}) {
            const float expected = t < 300 ? static_cast<float>(k) / 1000.0f + static_cast<float>(t / 3) / 10000.0f : 0.0f;
            EXPECT_FLOAT_EQ(latent[k * 384 + t], expected) << k << " " << t;
        }
    }
    // Faded over 120 samples at both ends, the rest as rendered.
    const float middle = static_cast<float>(150 / 3) / 10000.0f / 2.0f;
    EXPECT_EQ(audio.front(), 0.0f);
    EXPECT_EQ(audio.back(), 0.0f);
    // Sample 38400 opens frame 150, which belongs to token 50, so it is 0.005 / 2 = 0.0025. The
    // tolerance covers the float16 audio of the bucket model.
    EXPECT_NEAR(audio[38400], middle, 1e-4f);
    // 60 samples before the last one the fade is at half: frame 299 belongs to token 99, so 0.0099
    // / 2 = 0.00495 is halved to 0.002475.
    EXPECT_NEAR(audio[76800 - 1 - 60], 60.0f / 120.0f * (299 / 3) / 10000.0f / 2.0f, 1e-4f);

    // With noise: the pair generator's values, one per channel and frame, in that order.
    synthesizer.synthesize(std::vector<std::int32_t>{43}, 0.5f, 1.0f, 0);
    const auto& noisy = scripted.record->latents.back();
    PairedGaussianNoise noise(0x9E3779B97F4A7C15ull, PairedGaussianNoise::redudovTwoPi);
    // The loops have to nest this way, because the noise is drawn for all 128 channels of a frame
    // before the next frame begins. The inner 0.5 is the exponential of logs_p and the outer one
    // the noise scale: a draw of 1 adds 0.25. The stride is 256 because three frames fit the
    // smallest bucket.
    for (std::size_t t = 0; t < 3; ++t) {
        for (std::size_t k = 0; k < 128; ++k) {
            const float expected = static_cast<float>(k) / 1000.0f + 0.5f * (noise.next() * 0.5f);
            ASSERT_FLOAT_EQ(noisy[k * 256 + t], expected) << k << " " << t;
        }
    }
    // Seed 0 has to give the same speech as the generator's constant used above, while the seeds 1
    // and 2 must differ.
    EXPECT_EQ(synthesizer.synthesize(std::vector<std::int32_t>{43}, 0.5f, 1.0f, 0),
              synthesizer.synthesize(std::vector<std::int32_t>{43}, 0.5f, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(synthesizer.synthesize(std::vector<std::int32_t>{43}, 0.5f, 1.0f, 1),
              synthesizer.synthesize(std::vector<std::int32_t>{43}, 0.5f, 1.0f, 2));

    // Token counts and totals out of range.
    EXPECT_NO_THROW(synthesizer.synthesize(std::vector<std::int32_t>(512, 44), 0.0f, 1.0f, 1));
    EXPECT_EQ(failure([&] { synthesizer.synthesize(std::vector<std::int32_t>(513, 44), 0.0f, 1.0f, 1); }),
              "Redudov input processing failed: token count 513 out of range (1...512)");
    // logwFor may fall slightly short of 2100, but the ceiling brings the count back to exactly
    // 2100, the number in the message.
    scripted.script->exponentials[45] = 2100.0f;
    EXPECT_EQ(failure([&] { synthesizer.synthesize(std::vector<std::int32_t>{45}, 0.0f, 1.0f, 1); }),
              "Predicted duration 2100 frames exceeds the largest bucket (2048); shorten the input chunk.");
    // An exponential of 0 gives no frames at all, and with this as the only token there is nothing
    // to render.
    scripted.script->exponentials[46] = 0.0f;
    EXPECT_EQ(failure([&] { synthesizer.synthesize(std::vector<std::int32_t>{46}, 0.0f, 1.0f, 1); }),
              "Redudov input processing failed: predicted zero total duration");
}

TEST_F(RedudovEngineTest, StorePicksBucketsAndFetchesWhatIsMissing) {
    // The first copy is what the fixture's hub serves, the second is the local folder. With one
    // synthesizer removed from the local folder, loading has to fetch it again.
    scripted.write(repository(Repo::redudovNano) / "nano");
    scripted.write(folder_());
    fs::remove_all(folder_() / "synthesizer_f896.mlmodelc");
    const auto store = loadedStore();
    EXPECT_TRUE(wasLogged("Downloading Redudov nano CoreML models from HuggingFace…"));
    EXPECT_TRUE(fs::exists(folder_() / "synthesizer_f896.mlmodelc"));
    struct Case {
        long long frames;
        int bucket;
    };
    // The smallest bucket that holds the frames is chosen: 256 still fits 256, 257 needs 384, and
    // 1025 goes straight to 2048 because no bucket lies between 1024 and 2048.
    for (const Case& c : {Case{1, 256}, Case{256, 256}, Case{257, 384}, Case{1025, 2048}}) {
        EXPECT_EQ(store->synthesizer(c.frames).second, c.bucket) << c.frames;
    }
    EXPECT_EQ(failure([&] { store->synthesizer(2049); }),
              "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk.");
    // Synthesizers are opened on first use and then kept. 512 was not asked for before its file
    // went, so it fails now, whereas 384 was opened by the 257-frame case.
    fs::remove_all(folder_() / "synthesizer_f512.mlmodelc");
    EXPECT_EQ(failure([&] { store->synthesizer(500); }), "Redudov model file not found: synthesizer_f512.mlmodelc");
    EXPECT_EQ(store->synthesizer(300).second, 384);  // loaded before: still there
    store->unload();
    EXPECT_EQ(failure([&] { store->encoder(); }), "Redudov backend is not initialized; call initialize() first.");
}

TEST_F(RedudovEngineTest, ChunksArePausedByTheirPunctuationAndSeededOneByOne) {
    scripted.write(folder_());
    fillFrontEnd();
    const auto manager = RedudovManager::downloadAndCreate(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, effects());
    ASSERT_TRUE(manager->isAvailable());
    EXPECT_TRUE(wasLogged("Redudov nano ready \u2014 lexicon 1 entries, compute cpuOnly"));

    // A long phoneme string: the chunks' own outputs with seeds seed + i, joined by their pauses.
    std::string ipa;
    // 70 words of four scalars, 69 spaces and three question marks make 352 scalars, more than one
    // chunk can hold.
    for (int i = 0; i < 70; ++i) ipa += std::string(i ? (i % 20 == 0 ? "? " : " ") : "") + "h\u0259lo";
    const RedudovSynthesizer synthesizer(loadedStore(), RedudovVariant::nano);
    // These have to be the settings the manager cuts with, or the expected chunks would not be the
    // spoken ones.
    const auto chunks = PhonemeChunker::chunk(ipa, 240, PhonemeChunker::defaultBoundaryPunctuation(), false);
    ASSERT_GE(chunks.size(), 2u);
    std::vector<float> expected;
    // The largest seed, so that seed + 1 for the second chunk wraps to 0; unsigned overflow is
    // well defined.
    const std::uint64_t seed = 0xFFFFFFFFFFFFFFFFull;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // A pause comes only between chunks, and its length depends on how the earlier one ends.
        if (i > 0) expected.insert(expected.end(), RedudovManager::pauseSamples(chunks[i - 1]), 0.0f);
        const auto audio = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence(chunks[i])), RedudovConstants::defaultNoiseScale,
                                                  1.0f, seed + i);
        expected.insert(expected.end(), audio.begin(), audio.end());
    }
    const auto spoken = manager->synthesizeIPA(ipa, seed);
    EXPECT_EQ(spoken, expected);
    // The second chunk's seed wrapped to 0, which stands for the increment.
    const auto second = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence(chunks[1])),
                                               RedudovConstants::defaultNoiseScale, 1.0f, 0x9E3779B97F4A7C15ull);
    EXPECT_NE(std::search(spoken.begin(), spoken.end(), second.begin(), second.end()), spoken.end());

    // Two chunks after a question mark, and after a letter: exact zeros between them.
    struct Case {
        std::string end;
        std::size_t pause;
    };
    // At 24 kHz these pauses are 280 ms after a question mark, 80 ms after a letter and 90 ms
    // after a comma.
    for (const Case& c : {Case{"?", 6720}, Case{"a", 1920}, Case{",", 2160}}) {
        SCOPED_TRACE(c.end);
        // 236 symbols and the five of " bbbb" make 241, one over the limit, so the cut falls at
        // the space. With blanks between them, 236 symbols become 473 tokens, still within the
        // encoder's 512.
        const std::string first = std::string(235, 'a') + c.end;
        const auto one = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence(first)), RedudovConstants::defaultNoiseScale, 1.0f, 5);
        const auto both = manager->synthesizeIPA(first + " bbbb", 5);
        const auto two = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence("bbbb")), RedudovConstants::defaultNoiseScale, 1.0f, 6);
        ASSERT_EQ(both.size(), one.size() + c.pause + two.size());
        EXPECT_TRUE(std::all_of(both.begin() + static_cast<long>(one.size()), both.begin() + static_cast<long>(one.size() + c.pause),
                                [](float sample) { return sample == 0.0f; }));
    }
    // A chunk of unknown symbols is skipped; the next one's pause follows the skipped chunk's end.
    const auto skipped = manager->synthesizeIPA(std::string(238, 'a') + "? " + std::string(239, '#') + " bbbb", 5);
    const auto head = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence(std::string(238, 'a') + "?")), 0.667f, 1.0f, 5);
    const auto tail = synthesizer.synthesize(RedudovSymbols::intersperse(RedudovSymbols::sequence("bbbb")), 0.667f, 1.0f, 7);
    EXPECT_EQ(skipped.size(), head.size() + 1920 + tail.size());

    // Text: through the phonemizer; samples written as a 24 kHz file.
    const auto text = manager->synthesizeText("hello hello.", 3);
    EXPECT_EQ(text, manager->synthesizeIPA("h\u0259lo\u028A h\u0259lo\u028A .", 3));
    const fs::path out = folder / "redudov.wav";
    testsupport::writeFile(out, AudioWAV::data(text, RedudovManager::sampleRate, false));
    const auto read = testsupport::runCommand(
        {testsupport::systemPython(), "-c", "import sys, wave; w = wave.open(sys.argv[1]); print(w.getframerate(), w.getnframes())", out.string()});
    EXPECT_EQ(read.output, fmt::format("24000 {}\n", text.size()));

    EXPECT_EQ(failure([&] { manager->synthesizeText("   ", 1); }), "Redudov input processing failed: no speakable phonemes in input");
    // Blank text fails before synthesis because it has no phonemes. "###" gets further, but its
    // only chunk is skipped for lack of known symbols, so the error comes after the loop and reads
    // differently.
    EXPECT_EQ(failure([&] { manager->synthesizeIPA("###", 1); }), "Redudov input processing failed: synthesis produced no audio");
    // rfind at position 0 tests for a prefix, which leaves the underlying reason open.
    EXPECT_EQ(failure([&] { manager->synthesizeText("ZZZZZZ", 1); }).rfind("Redudov phonemization failed: StyleTTS2 phonemization failed: ", 0), 0u);
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(failure([&] { manager->synthesizeIPA("abc", 1); }), "Redudov backend is not initialized; call initialize() first.");
    EXPECT_EQ(failure([&] { manager->synthesizeText("abc", 1); }), "Redudov backend is not initialized; call initialize() first.");
}

TEST_F(RedudovEngineTest, AFailedFrontEndLeavesTheModelsAndTheFoldersOwnG2P) {
    scripted.write(folder_());
    testing::writeSpellingG2P(models / "kokoro", "redudov-degraded-");  // no lexicon anywhere: its fetch fails
    RedudovManager manager(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, 0.667f, 1.0f, effects());
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    bool warned = false;
    // Only the start of the line is compared, since the reason for the failed fetch follows it.
    for (const auto& line : logged()) warned = warned || line.starts_with("English frontend load failed (StyleTTS2 download failed: us_lexicon_cache.json: ");
    EXPECT_TRUE(warned);
    // Phonemes need no front end, so a failed one must not stop them.
    EXPECT_FALSE(manager.synthesizeIPA("abc", 1).empty());
    // The G2P of this folder spells the word; the default folder has none here.
    EXPECT_EQ(manager.synthesizeText("abc", 1), manager.synthesizeIPA("abc", 1));
    // A speed that cannot scale durations fails each synthesis.
    RedudovManager stalled(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, 0.667f, 0.0f, effects());
    // A speed of 0 does not hinder loading; it is refused only when durations are computed.
    stalled.initialize();
    EXPECT_EQ(failure([&] { stalled.synthesizeIPA("abc", 1); }), "Redudov input processing failed: speed must be positive and finite, got 0.0");
}

// The live effects bring the normalisation library's English grammar, installed by
// themselves: "$5" is spoken as "five dollars" is.
TEST_F(RedudovEngineTest, TheLiveGrammarSpeaksAmountsAsWords) {
    scripted.write(folder_());
    fillFrontEnd();
    RedudovManager withoutGrammar(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, 0.667f, 1.0f, effects());
    withoutGrammar.initialize();
    auto live = effects();
    // Only the grammar is taken from the live effects; the environment stays closed off, so this
    // is the one difference between the two managers.
    live.englishGrammar = RedudovManager::Effects::live().englishGrammar;
    RedudovManager spoken(RedudovVariant::nano, models, platform::ComputeUnits::cpuOnly, 0.667f, 1.0f, live);
    spoken.initialize();
    const auto words = spoken.synthesizeText("five dollars", 3);
    EXPECT_EQ(spoken.synthesizeText("$5", 3), words);
    // The counterpart: without the grammar the amount is spoken differently, so the equality above
    // is the grammar's work. All three texts use seed 3, which leaves the phonemes as the only
    // cause of a difference.
    EXPECT_NE(withoutGrammar.synthesizeText("$5", 3), words);
}

}  // namespace
}  // namespace sonavel
