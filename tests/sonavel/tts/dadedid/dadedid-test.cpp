#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "../shared/spelling-g2p.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/dadedid/dadedid-error.hpp"
#include "sonavel/tts/dadedid/dadedid-manager.hpp"
#include "sonavel/tts/dadedid/dadedid-synthesizer.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;

const auto failure = testing::failureText;

// Values are given in row-major order, last dimension fastest. The type can be switched to float16
// so that a model's answer has the right numbers in the wrong type.
std::shared_ptr<MultiArray> floats(MultiArray::Shape shape, const std::vector<float>& values, MultiArrayDataType type = MultiArrayDataType::float32) {
    auto array = MultiArray::make(std::move(shape), type);
    platform::writeFloats(*array, values);
    return array;
}

// The text model answers durations by token id (others 1), d[c][k] = c + 1000 k and
// asr_tok[c][k] = the id; the acoustic model answers its noise as the audio. Both record
// whether they were given a voice, and the script can break their outputs.
struct DadedidScript {
    // Durations are in frames at speed 1, before rounding. A token id missing here lasts one
    // frame, so a run with an empty map gives as many frames as tokens.
    std::map<std::int32_t, float> durations;
    // Makes the acoustic model answer float16, which the synthesizer has to refuse.
    bool halfPrecisionAudio = false;
    // Gives "d" one token more than "duration", so the shape check has something to catch.
    bool longProsody = false;
    // Called in the middle of an acoustic run, which lets a test act between two chunks, for
    // instance to cancel.
    std::function<void()> onAcoustic;
    std::vector<std::optional<int>> voices;  // the text model's, per run
    std::vector<std::optional<int>> acousticVoices;
    // One entry per text model run, boundary zeros included, so its size also counts the runs.
    std::vector<std::vector<std::int32_t>> ids;
    // Guards the recorded vectors while a model appends to them. The settings above are read
    // without it, so a test changes them between runs.
    std::mutex lock;
};

// Both lambdas hold the shared pointer, so the script lives as long as the registered models, even
// after a fixture is gone. The prefix keeps the models of the two fixtures apart in the registry.
std::shared_ptr<DadedidScript> registerModels(const std::string& prefix) {
    auto script = std::make_shared<DadedidScript>();
    // A missing "voice" feature becomes nullopt instead of an error, which lets a test tell "no
    // voice was passed" from voice 0.
    const auto voiceOf = [](const FeatureProvider& inputs) -> std::optional<int> {
        const auto voice = inputs.featureValue("voice");
        if (!voice) return std::nullopt;
        return platform::readInt32s(*voice).at(0);
    };
    BuiltInModel text;
    text.functions["main"].run = [script, voiceOf](const FeatureProvider& inputs, platform::ModelState*) {
        const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
        const std::size_t n = ids.size();
        {
            const std::lock_guard hold(script->lock);
            script->voices.push_back(voiceOf(inputs));
            script->ids.push_back(ids);
        }
        std::vector<float> duration(n), d, asr;
        for (std::size_t k = 0; k < n; ++k) {
            const auto found = script->durations.find(ids[k]);
            duration[k] = found == script->durations.end() ? 1.0f : found->second;
        }
        // Only "d" grows here; "duration" and "asr_tok" keep n tokens, so the complaint can be
        // about nothing else.
        const std::size_t dTokens = n + (script->longProsody ? 1 : 0);
        // Channels are the outer loop because the array is [1, 224, tokens]. Channel 3 of token 2
        // holds 2003, so a swapped axis or a shifted token would show in the number.
        for (std::size_t c = 0; c < 224; ++c) {
            for (std::size_t k = 0; k < dTokens; ++k) d.push_back(static_cast<float>(c) + 1000.0f * static_cast<float>(k));
        }
        for (std::size_t c = 0; c < 512; ++c) {
            for (std::size_t k = 0; k < n; ++k) asr.push_back(static_cast<float>(ids[k]));
        }
        return BuiltInModel::Outputs{{"duration", floats({1, n}, duration)}, {"d", floats({1, 224, dTokens}, d)}, {"asr_tok", floats({1, 512, n}, asr)}};
    };
    BuiltInModel acoustic;
    acoustic.functions["main"].run = [script, voiceOf](const FeatureProvider& inputs, platform::ModelState*) {
        {
            const std::lock_guard hold(script->lock);
            script->acousticVoices.push_back(voiceOf(inputs));
        }
        // Called after the lock's block has closed, so a callback may look at the recorded runs
        // without deadlocking.
        if (script->onAcoustic) script->onAcoustic();
        const auto noise = platform::readFloats(*inputs.requiredFeature("noise"));
        return BuiltInModel::Outputs{
            {"audio", floats({1, noise.size()}, noise, script->halfPrecisionAudio ? MultiArrayDataType::float16 : MultiArrayDataType::float32)}};
    };
    platform::registerBuiltInModel(prefix + "text", std::move(text));
    platform::registerBuiltInModel(prefix + "acoustic", std::move(acoustic));
    return script;
}

// Takes the reference noise from a Python script, so the C++ generator is compared with an
// independent implementation rather than with itself. The printed numbers are parsed as double and
// narrowed to float, the type of the audio.
std::vector<float> pythonNoise(std::uint64_t seed, std::size_t count) {
    std::vector<float> values;
    for (const double value : testing::numbersOf(
             testing::runPythonScript("tests/sonavel/tts/dadedid/dadedid_noise.py", {std::to_string(seed), std::to_string(count)}))) {
        values.push_back(static_cast<float>(value));
    }
    return values;
}

// A count is the duration divided by the speed, rounded half to even and raised to at least 1. At
// speed 1, 0.4 rounds to 0 and becomes 1, 2.5 goes down to 2 and 3.5 up to 4. At speed 2 the
// quotients 0.2, 1.25 and 1.75 give 1, 1 and 2.
TEST(DadedidSynthesizerTest, FrameCountsRoundToEvenAndRefuseWhatIsNoCount) {
    const std::vector<float> durations = {0.4f, 2.5f, 3.5f};
    EXPECT_EQ(DadedidSynthesizer::frameCounts(durations, 1.0f), (std::vector<long long>{1, 2, 4}));
    EXPECT_EQ(DadedidSynthesizer::frameCounts(durations, 2.0f), (std::vector<long long>{1, 1, 2}));
    // Negative and zero durations are not errors; they are lifted to one frame, so no token
    // disappears.
    EXPECT_EQ(DadedidSynthesizer::frameCounts(std::vector<float>{-3.0f, 0.0f}, 1.0f), (std::vector<long long>{1, 1}));
    struct Case {
        float duration;
        float speed;
    };
    // The last two are finite but lie beyond the range of long long, about 9.2e18, where a
    // conversion would be undefined. The third has harmless-looking operands and a quotient of
    // 1e60, so the check has to be made after the division.
    for (const Case& c : {Case{NAN, 1.0f}, Case{INFINITY, 1.0f}, Case{1e30f, 1e-30f}, Case{1e19f, 1.0f}, Case{-1e19f, 1.0f}}) {
        SCOPED_TRACE(c.duration);
        // Comparing rfind from position 0 with 0 tests for a prefix, which leaves the printed
        // number out of the comparison.
        EXPECT_EQ(failure([&] { DadedidSynthesizer::frameCounts(std::vector<float>{c.duration}, c.speed); }).rfind("Dadedid input processing failed: duration ", 0),
                  0u);
    }
    // Two rows of two tokens, with counts 1 and 2: the first token of a row appears once and the
    // second twice, row by row.
    EXPECT_EQ(DadedidSynthesizer::expand(std::vector<float>{1, 2, 10, 20}, 2, std::vector<long long>{1, 2}),
              (std::vector<float>{1, 2, 2, 10, 20, 20}));
    EXPECT_EQ(DadedidError::durationOverflow(4100, 4000).description(),
              "Predicted duration 4100 frames exceeds the model limit (4000); shorten the input.");
    EXPECT_EQ(DadedidError::notInitialized().description(), "Dadedid backend is not initialized; call initialize() first.");
}

// Calls the synthesizer directly with token ids, without manager, store or vocabulary. The
// constructor's order matters: register the models, write the bundles that name them, then load.
class DadedidSynthesisTest : public ::testing::Test {
protected:
    DadedidSynthesisTest() {
        script = registerModels("dadedid-synth-");
        platform::writeBuiltInModelBundle(folder / "text.mlmodelc", "dadedid-synth-text");
        platform::writeBuiltInModelBundle(folder / "acoustic.mlmodelc", "dadedid-synth-acoustic");
        text.emplace(platform::Model::load(folder / "text.mlmodelc"));
        acoustic.emplace(platform::Model::load(folder / "acoustic.mlmodelc"));
    }
    std::vector<float> run(std::vector<std::int32_t> ids, std::optional<DadedidVoice> voice = std::nullopt, float speed = 1.0f,
                           std::uint64_t seed = 1) {
        return DadedidSynthesizer::synthesize(ids, voice, speed, seed, *text, *acoustic);
    }

    // Declared first and therefore destroyed last, after the models loaded from it.
    testsupport::TemporaryFolder folder;
    std::shared_ptr<DadedidScript> script;
    // Optional because the models can be loaded only once the constructor's body has written their
    // bundles.
    std::optional<platform::Model> text, acoustic;
};

TEST_F(DadedidSynthesisTest, StretchesTheTracksAndSpeaksTheSeedsNoise) {
    // These round to 1, 2 and 4 frames, so 7 frames of 600 samples make the 4200 expected below.
    script->durations = {{7, 0.4f}, {8, 2.5f}, {9, 3.5f}};
    const auto audio = run({7, 8, 9}, std::nullopt, 1.0f, 12345);
    ASSERT_EQ(audio.size(), 4200u);
    const auto expected = pythonNoise(12345, 4200);
    ASSERT_EQ(expected.size(), 4200u);
    // The tolerance is absolute up to magnitude 1 and relative above it: a sample of 3 may differ
    // by 6e-6. It leaves room for rounding differences between the two implementations.
    for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_NEAR(audio[i], expected[i], 2e-6f * std::max(1.0f, std::fabs(expected[i]))) << i;
    // At speed 2 the same tokens take 1, 1 and 2 frames, 4 in all.
    EXPECT_EQ(run({7, 8, 9}, std::nullopt, 2.0f, 5).size(), 4u * 600);
    // Seed 0 speaks the same noise as this constant, so the two seeds are one and the same to a
    // caller.
    EXPECT_EQ(run({7, 8, 9}, std::nullopt, 1.0f, 0), run({7, 8, 9}, std::nullopt, 1.0f, 0x9E3779B97F4A7C15ull));
    EXPECT_NE(run({7, 8, 9}, std::nullopt, 1.0f, 1), run({7, 8, 9}, std::nullopt, 1.0f, 2));
    // Without a voice the feature must be left out for both models, not sent with a default
    // number.
    EXPECT_EQ(script->voices.back(), std::nullopt);
    EXPECT_EQ(script->acousticVoices.back(), std::nullopt);
    run({7, 8, 9}, DadedidVoice::amPuck);
    EXPECT_EQ(script->voices.back(), 2);
    EXPECT_EQ(script->acousticVoices.back(), 2);
}

TEST_F(DadedidSynthesisTest, RefusesWhatTheModelsCannotTake) {
    // Each message is compared whole, so the limits and the way the speed is printed are part of
    // what is tested.
    struct Case {
        std::vector<std::int32_t> ids;
        float speed;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{1, 2}, 1.0f, "Dadedid input processing failed: token count 2 out of range (3...512)"},
        {std::vector<std::int32_t>(513, 1), 1.0f, "Dadedid input processing failed: token count 513 out of range (3...512)"},
        {{1, 2, 3}, 0.0f, "Dadedid input processing failed: speed must be > 0, got 0.0"},
        {{1, 2, 3}, -1.5f, "Dadedid input processing failed: speed must be > 0, got -1.5"},
        {{1, 2, 3}, NAN, "Dadedid input processing failed: speed must be > 0, got nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { run(c.ids, std::nullopt, c.speed); }), c.message);
    }
    // Token count and speed are checked before the text model is called, so a bad request costs no
    // prediction.
    EXPECT_TRUE(script->ids.empty());  // no model ran
    // The upper bound is inclusive: 512 tokens of one frame each pass, and 513 were refused above.
    EXPECT_NO_THROW(run(std::vector<std::int32_t>(512, 1)));

    // Token 5 brings 3998 frames and each other token one, so two of them reach the limit of 4000
    // exactly and a third goes over it.
    script->durations = {{5, 3998.0f}};
    EXPECT_EQ(run({5, 1, 1}).size(), 4000u * 600);
    EXPECT_EQ(failure([&] { run({5, 1, 1, 1}); }), "Predicted duration 4001 frames exceeds the model limit (4000); shorten the input.");
    script->halfPrecisionAudio = true;
    EXPECT_EQ(failure([&] { run({1, 1, 1}); }), "Dadedid CoreML prediction failed: output 'audio' is not float32");
    // Reset first, so the next failure can come from the shape of "d" alone.
    script->halfPrecisionAudio = false;
    script->longProsody = true;
    EXPECT_EQ(failure([&] { run({1, 1, 1}); }), "Dadedid CoreML prediction failed: output 'd' has shape [1, 224, 4], expected 224\u00D73");
}

// Puts manager and store on top of the hub fixture, whose models folder stands for the local
// cache. Both versions load bundles that name the same two registered models, so one script
// records the runs of both.
class DadedidEngineTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        script = registerModels("dadedid-engine-");
    }
    // Begins with the live effects and silences the environment lookup and the English grammar, so
    // results don't depend on the machine's variables or on number rules.
    DadedidManager::Effects effects() const {
        auto chosen = DadedidManager::Effects::live();
        chosen.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
        chosen.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
        return chosen;
    }
    // Ids follow the list from 1: "a" is 1, "w" is 9, the flap 16 and the glottal stop 17. Id 0
    // stays free for the boundary token at both ends of a chunk. Tests state ids as numbers, so
    // new symbols belong at the end.
    static std::string vocabJson() {
        std::string json = "{";
        int id = 1;
        for (const char* symbol : {"a", "b", "e", "h", "l", "o", "r", "t", "w", "T", " ", ".", "?", "\u0254", "\u0259", "\u027E", "\u0294", "\u025B"}) {
            json += fmt::format("{}\"{}\": {}", id > 1 ? ", " : "", symbol, id);
            ++id;
        }
        return json + "}";
    }
    void fill(const fs::path& modelFolder) const {
        fs::create_directories(modelFolder);
        platform::writeBuiltInModelBundle(modelFolder / ModelNames::Dadedid::textFile, "dadedid-engine-text");
        platform::writeBuiltInModelBundle(modelFolder / ModelNames::Dadedid::acousticFile, "dadedid-engine-acoustic");
        testsupport::writeFile(modelFolder / ModelNames::Dadedid::vocabFile, vocabJson());
    }
    // The American entry for "water" has a flap and a glottal stop and the British one has
    // neither, so the result shows both which lexicon was read and whether the symbols were
    // rewritten.
    void fillFrontEnd() const {
        testing::writeSpellingG2P(models / "kokoro", "dadedid-engine-");
        testsupport::writeFile(models / "kokoro" / "us_lexicon_cache.json",
                               R"({"lower": {"water": ["w", "ɔ", "ɾ", "ə", "ʔ"]}, "caseSensitive": {"A": ["e"]}})");
        testsupport::writeFile(models / "kokoro" / "gb_lexicon_cache.json", R"({"lower": {"water": ["w", "ɔ", "t", "ə"]}, "caseSensitive": {"A": ["e"]}})");
    }
    fs::path v12() const { return models / "dadedid-8m-coreml" / "v1.2" / "int8"; }
    // Fills the folders before initialize(), so the manager finds its files locally. Version 1.0
    // has no "v1.2" level in its path.
    std::unique_ptr<DadedidManager> ready(DadedidVersion version = DadedidVersion::v12) const {
        fill(version == DadedidVersion::v12 ? v12() : models / "dadedid-8m-coreml" / "int8");
        fillFrontEnd();
        auto manager = std::make_unique<DadedidManager>(version, DadedidVariant::int8, models, platform::ComputeUnits::cpuOnly, effects());
        manager->initialize();
        return manager;
    }

    std::shared_ptr<DadedidScript> script;
};

TEST_F(DadedidEngineTest, StoreRefusesTheGpuAndFetchesWhatIsMissing) {
    for (const auto units : {platform::ComputeUnits::cpuAndGPU, platform::ComputeUnits::all}) {
        DadedidModelStore store(DadedidVersion::v12, DadedidVariant::int8, models, units);
        EXPECT_EQ(failure([&] { store.loadIfNeeded(); }),
                  fmt::format("Dadedid does not support compute units {}: the LSTMs abort on the GPU. Use .cpuOnly or .cpuAndNeuralEngine.",
                              platform::computeUnitsText(units)));
    }
    // The units are refused before the hub is asked for anything, so a wrong setting starts no
    // download.
    EXPECT_TRUE(hub->requests().empty());

    fill(repository(Repo::dadedidV12Int8) / "v1.2" / "int8");
    fill(v12());
    // One missing file is enough to make the local folder incomplete and start the fetch.
    fs::remove(v12() / "vocab.json");
    DadedidModelStore store(DadedidVersion::v12, DadedidVariant::int8, models, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store.modelFolder(), v12());
    store.loadIfNeeded();
    EXPECT_TRUE(wasLogged("Downloading Dadedid 1.2 int8 CoreML models from HuggingFace…"));
    EXPECT_NO_THROW(store.vocabulary());
    EXPECT_EQ(store.models().first.configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    store.unload();
    EXPECT_EQ(failure([&] { store.models(); }), "Dadedid backend is not initialized; call initialize() first.");
    EXPECT_EQ(failure([&] { store.vocabulary(); }), "Dadedid backend is not initialized; call initialize() first.");
    // Empties the request log, so the check below concerns the reload alone: after unload() the
    // files on disk suffice.
    hub->clearLog();
    store.loadIfNeeded();
    EXPECT_TRUE(hub->requests().empty());

    // Valid JSON of the wrong kind, a list instead of an object, is reported under the
    // vocabulary's file name.
    testsupport::writeFile(v12() / "vocab.json", "[1, 2]");
    DadedidModelStore array(DadedidVersion::v12, DadedidVariant::int8, models, platform::ComputeUnits::cpuOnly);
    EXPECT_EQ(failure([&] { array.loadIfNeeded(); }).rfind("Dadedid model file not found: vocab.json: ", 0), 0u);

    const fs::path home = folder / "home";
    // With no folder given and no variable set, the store's path has to be built from the home
    // folder.
    const platform::FolderEnvironment folders{[](const std::string&) { return std::optional<std::string>(); }, [home] { return home; }};
    EXPECT_EQ(DadedidModelStore(DadedidVersion::v12, DadedidVariant::int8, std::nullopt, platform::ComputeUnits::cpuOnly, folders).modelFolder(),
              home / ".cache" / "sonavel" / "Models" / "dadedid-8m-coreml" / "v1.2" / "int8");
}

TEST_F(DadedidEngineTest, SentencesSplitAtLineBreaksAndAfterFinalMarks) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // A mark splits only when a blank follows it directly: "3.5" stays whole, and so does the
    // quotation, where the closing quote stands between the point and the blank. Abbreviations get
    // no special treatment, so "Mr." ends a sentence. Pieces are trimmed and empty ones dropped.
    const std::vector<Case> cases = {
        {"Hello. World", {"Hello.", "World"}},
        {"3.5 apples", {"3.5 apples"}},
        {"Wait\u2026 what?\nYes", {"Wait\u2026", "what?", "Yes"}},
        {"Mr. Smith", {"Mr.", "Smith"}},
        {"He said \"Go.\" Then left", {"He said \"Go.\" Then left"}},
        {"One\r\n\r\n  Two  ", {"One", "Two"}},
        {"  \n \n ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DadedidManager::sentences(c.text), c.sentences);
    }
}

TEST_F(DadedidEngineTest, ChunksAreSeededOneByOneAndCancellationStopsBetweenThem) {
    const auto manager = ready();
    // 1,200 scalars with neither blank nor mark: 510, 510 and 180, each spoken with its own seed.
    const std::string phonemes(1200, 'a');
    const auto chunks = DadedidManager::chunks(phonemes);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 510u);
    EXPECT_EQ(chunks[2].size(), 180u);
    // Two below the wrap, so the third chunk's seed runs over to 0 and the unsigned addition is
    // tested as well.
    const std::uint64_t seed = 0xFFFFFFFFFFFFFFFEull;
    const auto audio = manager->synthesizePhonemes(phonemes, DadedidVoice::afHeart, 1.0f, seed);
    std::vector<float> expected;
    // Each chunk gains a boundary token at both ends, so 510 symbols become 512 tokens and 180
    // become 182. At one frame a token that is also the frame count.
    for (const auto& [count, chunkSeed] : std::vector<std::pair<std::size_t, std::uint64_t>>{{512, seed}, {512, seed + 1}, {182, 0}}) {
        const auto noise = DadedidSynthesizer::noise(chunkSeed, count * 600);
        expected.insert(expected.end(), noise.begin(), noise.end());
    }
    EXPECT_EQ(audio, expected);

    platform::CancellationSource source;
    // Cancels while the first chunk is in the acoustic model, so the request is first noticed on
    // the way to the second.
    script->onAcoustic = [&] { source.cancel(); };
    const auto runs = script->ids.size();
    EXPECT_THROW(manager->synthesizePhonemes(phonemes, DadedidVoice::afHeart, 1.0f, 1, source.token()), platform::CancellationError);
    EXPECT_EQ(script->ids.size(), runs + 1);  // the first chunk only
    // The callback refers to the local source, and the script outlives this test's body, so it is
    // removed here.
    script->onAcoustic = nullptr;

    // A chunk of unknown symbols is no audio; only such chunks are no speech at all.
    EXPECT_EQ(manager->synthesizePhonemes("### ab", DadedidVoice::afHeart, 1.0f, 1).size(), 5u * 600);
    EXPECT_EQ(failure([&] { manager->synthesizePhonemes("###", DadedidVoice::afHeart, 1.0f, 1); }),
              "Dadedid input processing failed: no speakable phonemes in input");
    // With nothing to speak the speed is not reached, so the missing phonemes are what gets
    // reported; the next case has tokens and fails on the speed.
    EXPECT_EQ(failure([&] { manager->synthesizePhonemes("###", DadedidVoice::afHeart, 0.0f, 1); }),
              "Dadedid input processing failed: no speakable phonemes in input");
    EXPECT_EQ(failure([&] { manager->synthesizePhonemes("ab", DadedidVoice::afHeart, 0.0f, 1); }),
              "Dadedid input processing failed: speed must be > 0, got 0.0");
}

TEST_F(DadedidEngineTest, VoicesAccentsAndTheTextRoad) {
    // Version 1.0 refuses other voices by name and accepts af_heart, yet sends no voice to the
    // model, as the nullopt below shows.
    const auto v10 = ready(DadedidVersion::v10);
    EXPECT_EQ(failure([&] { v10->synthesizeText("water", DadedidVoice::bfIsabella, 1.0f, 1); }),
              "Dadedid 1.0 has no voice bf_isabella; v1.2 has af_heart, bf_isabella, am_puck and bm_fable.");
    v10->synthesizePhonemes("ab", DadedidVoice::afHeart, 1.0f, 1);
    EXPECT_EQ(script->voices.back(), std::nullopt);

    const auto manager = ready();
    // For an American voice the flap becomes "T" and the glottal stop "t"; the British entry
    // passes unchanged.
    EXPECT_EQ(manager->phonemes("water", DadedidVoice::afHeart), "w\u0254T\u0259t");
    EXPECT_EQ(manager->phonemes("water", DadedidVoice::bmFable), "w\u0254t\u0259");
    // The text road speaks each sentence's chunks, seeded one after another.
    const auto spoken = manager->synthesizeText("water. water", DadedidVoice::bfIsabella, 1.0f, 9);
    EXPECT_EQ(script->voices.back(), 1);
    // Both sentences fit in one chunk, so the second takes seed 10. Seeds run on across sentences
    // instead of starting again at 9.
    auto expected = manager->synthesizePhonemes(manager->phonemes("water.", DadedidVoice::bfIsabella), DadedidVoice::bfIsabella, 1.0f, 9);
    const auto second = manager->synthesizePhonemes(manager->phonemes("water", DadedidVoice::bfIsabella), DadedidVoice::bfIsabella, 1.0f, 10);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(spoken, expected);
    // The phoneme road takes flaps and glottal stops as they are.
    manager->synthesizePhonemes("w\u027E\u0294", DadedidVoice::afHeart, 1.0f, 1);
    // Ids 16 and 17 are the raw flap and glottal stop: the rewriting to "T" and "t" belongs to the
    // text road alone.
    EXPECT_EQ(script->ids.back(), (std::vector<std::int32_t>{0, 9, 16, 17, 0}));

    EXPECT_EQ(failure([&] { manager->synthesizeText("  \n ", DadedidVoice::afHeart, 1.0f, 1); }),
              "Dadedid input processing failed: no speakable phonemes in input");
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(failure([&] { manager->synthesizePhonemes("ab", DadedidVoice::afHeart, 1.0f, 1); }),
              "Dadedid backend is not initialized; call initialize() first.");
    // Phonemes remain available after cleanup(), without the lexicon, and the log says so.
    EXPECT_NO_THROW(manager->phonemes("ab", DadedidVoice::afHeart));
    EXPECT_TRUE(wasLogged("American English lexicon unavailable (Dadedid backend is not initialized; call initialize() first.); using BART G2P only"));
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());

    // The files are all on disk by now, yet a manager that was not initialized refuses instead of
    // loading them by itself.
    DadedidManager fresh(DadedidVersion::v12, DadedidVariant::int8, models, platform::ComputeUnits::cpuOnly, effects());
    EXPECT_EQ(failure([&] { fresh.synthesizeText("water", DadedidVoice::afHeart, 1.0f, 1); }),
              "Dadedid backend is not initialized; call initialize() first.");
}

// The live effects bring the normalisation library's English grammar, installed by
// themselves: "$5" reaches the phonemizer as "five dollars".
TEST_F(DadedidEngineTest, TheLiveGrammarSpeaksAmountsAsWords) {
    // Comes first because ready() also writes the files that the second manager loads.
    const auto withoutGrammar = ready();
    auto live = effects();
    live.englishGrammar = DadedidManager::Effects::live().englishGrammar;
    DadedidManager spoken(DadedidVersion::v12, DadedidVariant::int8, models, platform::ComputeUnits::cpuOnly, live);
    spoken.initialize();
    const std::string words = spoken.phonemes("five dollars", DadedidVoice::afHeart);
    EXPECT_EQ(spoken.phonemes("$5", DadedidVoice::afHeart), words);
    // Guards the equality above: without the grammar "$5" must come out differently, or the test
    // would prove nothing.
    EXPECT_NE(withoutGrammar->phonemes("$5", DadedidVoice::afHeart), words);
}

}  // namespace
}  // namespace sonavel
