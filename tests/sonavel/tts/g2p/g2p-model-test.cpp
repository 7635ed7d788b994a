/*
 * Runs G2PModel against a scripted encoder and decoder and checks the phonemes, errors, log
 * records and shared instances that come out. A fixture registers the pair by name and writes a
 * vocabulary and bundles carrying those names into a temporary folder; a model built on that
 * folder reaches the script through them. The word travels to the encoder as token ids, and the
 * decoder finds its script by those same ids, handed on as hidden states. The registered functions
 * point at the fixture's script object, so it has to outlive each run. The CI and registry tests
 * work without bundles.
 */
#include "sonavel/tts/g2p/g2p-model.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/log/system-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Phonemes = std::optional<std::vector<std::string>>;

constexpr std::size_t vocabularySize = 12;

// A scripted pair: the encoder hands its input ids on as float hidden states; at decoding
// step n the decoder scores the n-th token of the script for that input highest (the end id
// 2 once the script runs out, or the configured end id). Every input seen is recorded.
struct ScriptedModels {
    // The key is the whole encoder input, start and end ids included. An input without an entry
    // makes at() throw, so even a word that decodes to nothing needs one.
    std::map<std::vector<std::int32_t>, std::vector<std::int32_t>> scripts;
    std::int32_t endId = 2;
    std::vector<std::vector<std::int32_t>> encoderInputs;
    // One entry per wrong position or mask cell, gathered during the runs and asserted by the test
    // afterwards.
    std::vector<std::string> inputFaults;
    // One run is one decoding step. The atomic also makes this struct impossible to copy or move,
    // which keeps the pointer held by the registered functions valid.
    std::atomic<int> decoderRuns = 0;
    bool tieEverything = false;

    void registerAs(const std::string& name) {
        BuiltInModel encoder;
        encoder.functions["main"].run = [this](const FeatureProvider& inputs, platform::ModelState*) {
            const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
            encoderInputs.push_back(ids);
            auto hidden = MultiArray::make({1, ids.size()}, MultiArrayDataType::float32);
            // Small ids are exact in float32, so the decoder can turn them back into integers and
            // use them as the map key.
            platform::writeFloats(*hidden, std::vector<float>(ids.begin(), ids.end()));
            return BuiltInModel::Outputs{{"encoder_hidden_states", hidden}};
        };
        BuiltInModel decoder;
        decoder.functions["main"].run = [this](const FeatureProvider& inputs, platform::ModelState*) {
            ++decoderRuns;
            const auto tokens = platform::readInt32s(*inputs.requiredFeature("decoder_input_ids"));
            const auto positions = platform::readInt32s(*inputs.requiredFeature("position_ids"));
            const auto mask = platform::readFloats(*inputs.requiredFeature("causal_mask"));
            const auto hiddenFloats = platform::readFloats(*inputs.requiredFeature("encoder_hidden_states"));
            const std::size_t n = tokens.size();
            for (std::size_t i = 0; i < n; ++i) {
                // Positions start at 2, not 0: three tokens must come with 2, 3, 4.
                if (positions[i] != static_cast<std::int32_t>(i) + 2) inputFaults.push_back("position");
                for (std::size_t c = 0; c < n; ++c) {
                    // Row i may look at columns 0 to i only. For two tokens the mask must read 0,
                    // -10000, 0, 0.
                    if (mask[i * n + c] != (c > i ? -10000.0f : 0.0f)) inputFaults.push_back("mask");
                }
            }
            const std::vector<std::int32_t> hidden(hiddenFloats.begin(), hiddenFloats.end());
            const auto& script = scripts.at(hidden);
            // The input grows by one token a step and begins with the start token alone, so n - 1
            // is the step index. For the script 4, 5, 6, lengths 1 to 3 give those ids and length
            // 4 gives the end id.
            const std::int32_t next = n - 1 < script.size() ? script[n - 1] : endId;
            std::vector<float> logits(n * vocabularySize, 0.0f);
            if (!tieEverything) {
                // Only the last row carries the answer. Earlier rows stay all zero, so a reader
                // that took its token from one of them would get index 0 instead of the scripted
                // id.
                for (std::size_t j = 0; j < vocabularySize; ++j) logits[(n - 1) * vocabularySize + j] = -1.0f;
                logits[(n - 1) * vocabularySize + next] = 3.0f;
                // The wrap keeps the index inside the row, but id 11 would then tie with index 0
                // and lose to it; scripted ids therefore stay at 10 or below.
                logits[(n - 1) * vocabularySize + (next + 1) % vocabularySize] = 3.0f;  // a tie: the lower index wins
            }
            // The scores -1, 0 and 3 are exact in half precision, so the ties survive the
            // narrowing.
            auto array = MultiArray::make({1, n, vocabularySize}, MultiArrayDataType::float16);
            platform::writeFloats(*array, logits);
            return BuiltInModel::Outputs{{"logits", array}};
        };
        platform::registerBuiltInModel(name + "-encoder", std::move(encoder));
        platform::registerBuiltInModel(name + "-decoder", std::move(decoder));
    }
};

// The odd keys test how ids are parsed: "+6" has to count as 6, since "cat" needs it for its "t",
// while "-7" must not give id 7 a phoneme. Ids 10 and 11 have no entry.
constexpr const char* plainVocabulary = R"({
  "grapheme_to_id": {"c": 4, "a": 5, "t": 6, "ch": 7, "h": 8},
  "id_to_phoneme": {"0": "zero", "1": "bos", "2": "eos", "3": "unk", "4": "k", "5": "æ", "+6": "t", "-7": "minus", "x": "ignored", "8": "h", "9": "ɪ"}
})";

struct Fixture {
    testsupport::TemporaryFolder folder;
    ScriptedModels models;

    // Both models are registered even without the decoder; only its bundle on disk is left out.
    // Registration goes by name and is not undone here, so each fixture takes a name of its own.
    explicit Fixture(const std::string& name, std::string_view vocabulary = plainVocabulary, bool withDecoder = true) {
        models.registerAs(name);
        fs::create_directories(folder / "kokoro");
        testsupport::writeFile(folder / "kokoro" / "g2p_vocab.json", vocabulary);
        platform::writeBuiltInModelBundle(folder / "kokoro" / "G2PEncoder.mlmodelc", name + "-encoder");
        if (withDecoder) platform::writeBuiltInModelBundle(folder / "kokoro" / "G2PDecoder.mlmodelc", name + "-decoder");
    }

    G2PModel model(bool ci = false) {
        G2PModel::Settings settings;
        // This lookup replaces the process environment, so the tests behave the same on a machine
        // where CI really is set.
        settings.environment = [ci](const std::string& name) -> std::optional<std::string> {
            if (ci && name == "CI") return "";
            return std::nullopt;
        };
        return G2PModel(folder.path(), settings);
    }
};

TEST(G2PModel, DecodesGreedilyAndKeepsOnlyMappedOrdinaryTokens) {
    Fixture fixture("g2p-decoding");
    auto& scripts = fixture.models.scripts;
    scripts[{1, 4, 5, 6, 2}] = {4, 5, 6};               // cat
    scripts[{1, 2}] = {};                               // the empty word: the end id first
    scripts[{1, 4, 8, 2}] = {0, 1, 3, 7, 10, 4, 9};    // "ch" fed as c, h; special and unmapped ids dropped
    scripts[{1, 4, 3, 6, 2}] = {4, 3, 6};               // an unknown character does not stop decoding
    // A hundred tokens is more than the step limit, so the end id is never reached and only the
    // limit can stop decoding.
    scripts[{1, 5, 2}] = std::vector<std::int32_t>(100, 5);  // never ends
    auto model = fixture.model();
    struct Case {
        const char* word;
        Phonemes phonemes;
    };
    const Case cases[] = {
        {"cat", std::vector<std::string>{"k", "æ", "t"}},
        {"", std::nullopt},
        {"ch", std::vector<std::string>{"k", "ɪ"}},
        {"c?t", std::vector<std::string>{"k", "t"}},
        {"a", std::vector<std::string>(G2PModel::maximumDecodeSteps, "æ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word), c.phonemes);
    }
    // The streamed front() is evaluated only when the expectation fails, so an empty list is not
    // read.
    EXPECT_TRUE(fixture.models.inputFaults.empty()) << fixture.models.inputFaults.front();
    // Sixty-four steps and no more for the word that never ends.
    fixture.models.decoderRuns = 0;
    model.phonemize("a");
    // The literal pins the limit itself; the expected list above is built from maximumDecodeSteps
    // and would follow a change to it.
    EXPECT_EQ(fixture.models.decoderRuns, 64);
}

TEST(G2PModel, ReadsTokenIdsFromTheVocabularyWhenItNamesThem) {
    Fixture fixture("g2p-ids", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"5": "æ", "2": "two"},
                                    "bos_token_id": 9, "eos_token_id": 10, "unk_token_id": "no"})");
    // The decoder has to finish with the end id the vocabulary names. With the default 2, which is
    // an ordinary token here, it would go on producing "two" up to the step limit.
    fixture.models.endId = 10;
    // Start 9, "a" as 5, "?" as the unknown id 3, end 10.
    fixture.models.scripts[{9, 5, 3, 10}] = {5, 2};
    auto model = fixture.model();
    // The unknown id stays 3 (not an integer in the file); 2 is an ordinary token here.
    EXPECT_EQ(model.phonemize("a?"), (std::vector<std::string>{"æ", "two"}));
}

TEST(G2PModel, EqualScoresChooseTheLowestIndex) {
    Fixture fixture("g2p-ties", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"0": "zero"}, "eos_token_id": 0})");
    fixture.models.tieEverything = true;
    // The empty script is not used for scoring when everything ties, but the entry must exist for
    // the lookup. Its key ends in 0, the end id set by this vocabulary.
    fixture.models.scripts[{1, 5, 0}] = {};
    auto model = fixture.model();
    // Index 0 wins every tie; it is the end id here, so decoding stops at once.
    EXPECT_EQ(model.phonemize("a"), std::nullopt);
    EXPECT_EQ(fixture.models.decoderRuns, 1);
}

TEST(G2PModel, NamesWhatIsMissingAndLoadsNoModelBeforeBothAreThere) {
    struct Case {
        const char* name;
        const char* vocabulary;
        bool withDecoder;
        // Just the start of the message, because the missing-decoder text goes on with a temporary
        // path that is checked separately.
        std::string expected;
    };
    // A string in place of a grapheme id makes the whole file invalid, unlike the string
    // unk_token_id in the earlier test, which merely leaves the default in force.
    const Case cases[] = {
        {"g2p-no-decoder", plainVocabulary, false, "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at "},
        {"g2p-bad-vocab", R"({"grapheme_to_id": {"a": "5"}, "id_to_phoneme": {}})", true, "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        {"g2p-no-phonemes", R"({"grapheme_to_id": {"a": 5}})", true, "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
        {"g2p-array", R"([1])", true, "Failed to load G2P g2p_vocab.json: invalid JSON structure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture(c.name, c.vocabulary, c.withDecoder);
        // An encoder bundle no backend runs: loading it would fail with another error.
        platform::writeBuiltInModelBundle(fixture.folder / "kokoro" / "G2PEncoder.mlmodelc", "no-such-registered-model");
        // Construction stands outside the try block: it must succeed even with broken files, as
        // the error is expected from the first phonemize call.
        auto model = fixture.model();
        try {
            model.phonemize("cat");
            ADD_FAILURE() << "no error";
        } catch (const G2PModel::G2PModelError& error) {
            EXPECT_TRUE(std::string(error.description()).starts_with(c.expected)) << error.description();
            if (!c.withDecoder) {
                EXPECT_EQ(error.errorCase(), G2PModel::G2PModelError::Case::modelLoadFailed);
                EXPECT_TRUE(std::string(error.description()).ends_with((fixture.folder / "kokoro" / "G2PDecoder.mlmodelc").string()));
            }
        }
    }
}

TEST(G2PModel, WithCiSetAMissingModelGivesNoPronunciationAndAWarning) {
    testsupport::TemporaryFolder empty;
    const auto sink = std::make_shared<platform::MemoryLogSink>();
    // The sink is global to the process, so the previous one is kept and put back before the
    // records are examined.
    const auto previous = platform::replaceSystemLogSink(sink);
    const auto settingsWith = [](bool ci) {
        G2PModel::Settings settings;
        settings.environment = [ci](const std::string& name) -> std::optional<std::string> {
            if (ci && name == "CI") return "true";
            return std::nullopt;
        };
        return settings;
    };
    G2PModel inCi(empty.path(), settingsWith(true));
    EXPECT_EQ(inCi.phonemize("cat"), std::nullopt);
    G2PModel outside(empty.path(), settingsWith(false));
    try {
        outside.phonemize("cat");
        ADD_FAILURE() << "no error";
    } catch (const G2PModel::G2PModelError& error) {
        // With the folder empty, the vocabulary file is the one reported, ahead of either bundle.
        EXPECT_EQ(error.description(),
                  "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + (empty / "kokoro" / "g2p_vocab.json").string());
    }
    platform::replaceSystemLogSink(previous);
    bool warned = false;
    for (const auto& record : sink->records()) {
        if (record.category == "G2PModel" && record.subsystem == "com.sonavel.tts" &&
            record.message == "G2P unavailable in CI, returning nil for word: cat") {
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
}

TEST(G2PModel, OneInstancePerFolderWhileItLives) {
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "models");
    fs::create_symlink(folder / "models", folder / "link");
    auto first = G2PModel::shared(folder / "models");
    // Different spellings of one folder must lead to one instance: a trailing dot, a symbolic
    // link, and a ".." after a folder that does not exist.
    EXPECT_EQ(G2PModel::shared(folder / "models" / "."), first);
    EXPECT_EQ(G2PModel::shared(folder / "link"), first);
    EXPECT_EQ(G2PModel::shared(folder / "other" / ".." / "models"), first);
    EXPECT_NE(G2PModel::shared(folder / "elsewhere"), first);
    EXPECT_EQ(first->kokoroDirectory(), folder / "models" / "kokoro");

    // The registry holds it weakly: once dropped, the next call makes a new one.
    const std::weak_ptr<G2PModel> watched = first;
    first.reset();
    EXPECT_TRUE(watched.expired());

    // No folder: the cache root's "Models" under the home folder, the same instance either way.
    G2PModel::Settings settings;
    // The replaced home keeps the test away from the user's real cache. The lambda refers to the
    // temporary folder, which is declared earlier and so outlives it.
    settings.folders.home = [&] { return folder / "home"; };
    const auto byDefault = G2PModel::shared(std::nullopt, settings);
    // This call passes no settings and still gets the same instance, so the folder alone decides
    // which one is returned.
    EXPECT_EQ(G2PModel::shared(folder / "home" / ".cache" / "sonavel" / "Models"), byDefault);
    EXPECT_EQ(byDefault->kokoroDirectory(), folder / "home" / ".cache" / "sonavel" / "Models" / "kokoro");
}

}  // namespace
}  // namespace sonavel
