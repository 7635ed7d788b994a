/*
 * Feeds MultilingualG2PModel words whose decoder output is scripted byte by byte and checks how
 * those bytes become symbols. The scripted pair registers itself and writes its two bundles under
 * the test's folder. The encoder receives the language prefix and the word as byte ids, and the
 * decoder uses those ids, passed on as hidden states, to find its script. The registered functions
 * keep a pointer to the script object, so it must outlive the runs. The other tests cover missing
 * bundles with and without CI, sharing by folder, and the language lookups.
 */
#include "sonavel/tts/g2p/multilingual-g2p-model.hpp"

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
using Symbols = std::optional<std::vector<std::string>>;

// Byte ids run from 3 to 258, so a row of 300 scores leaves room for scripts to produce ids above
// the byte range.
constexpr std::size_t vocabulary = 300;

// Each byte is shifted up by 3, so "a" (97) becomes 100. Reading through unsigned char matters for
// non-ASCII text, where a signed char would give negative ids.
std::vector<std::int32_t> bytesOf(std::string_view text) {
    std::vector<std::int32_t> ids;
    for (const unsigned char byte : text) ids.push_back(byte + 3);
    return ids;
}

// The encoder hands its ids on; the decoder produces the script for that input, then the end id.
struct ScriptedByteModels {
    std::map<std::vector<std::int32_t>, std::vector<std::int32_t>> scripts;
    std::vector<std::vector<std::int32_t>> encoderInputs;
    bool tie = false;

    // The functions capture this object's address. A copy made after registration would not be
    // consulted: scripts and flags have to be set on the original.
    void registerAs(const std::string& name, const fs::path& folder) {
        BuiltInModel encoder;
        encoder.functions["main"].run = [this](const FeatureProvider& inputs, platform::ModelState*) {
            const auto ids = platform::readInt32s(*inputs.requiredFeature("input_ids"));
            const auto mask = platform::readInt32s(*inputs.requiredFeature("attention_mask"));
            // Every input id must be attended to: the mask is all ones and as long as the ids.
            EXPECT_EQ(mask, std::vector<std::int32_t>(ids.size(), 1));
            encoderInputs.push_back(ids);
            auto hidden = MultiArray::make({1, ids.size()}, MultiArrayDataType::float32);
            platform::writeFloats(*hidden, std::vector<float>(ids.begin(), ids.end()));
            return BuiltInModel::Outputs{{"last_hidden_state", hidden}};
        };
        BuiltInModel decoder;
        decoder.functions["main"].run = [this](const FeatureProvider& inputs, platform::ModelState*) {
            const auto tokens = platform::readInt32s(*inputs.requiredFeature("decoder_input_ids"));
            // Decoding must start from id 0, and that token stays at the front as the sequence
            // grows.
            EXPECT_EQ(tokens.front(), 0);
            const auto hidden = platform::readFloats(*inputs.requiredFeature("encoder_hidden_states"));
            const auto& script = scripts.at(std::vector<std::int32_t>(hidden.begin(), hidden.end()));
            const std::size_t n = tokens.size();
            // The step index is the length less one, because of the start token. Past the script's
            // end the decoder answers 1, the end id.
            const std::int32_t next = n - 1 < script.size() ? script[n - 1] : 1;
            std::vector<float> logits(n * vocabulary, 0.0f);
            logits[(n - 1) * vocabulary + next] = 2.0f;
            // Gives the next higher id the same score, so the expected result holds only if the
            // lower index wins. There is no wrap here, so a script used with ties must stay below
            // 299.
            if (tie) logits[(n - 1) * vocabulary + next + 1] = 2.0f;
            auto array = MultiArray::make({1, n, vocabulary}, MultiArrayDataType::float32);
            platform::writeFloats(*array, logits);
            return BuiltInModel::Outputs{{"logits", array}};
        };
        platform::registerBuiltInModel(name + "-encoder", std::move(encoder));
        platform::registerBuiltInModel(name + "-decoder", std::move(decoder));
        fs::create_directories(folder / "kokoro");
        platform::writeBuiltInModelBundle(folder / "kokoro" / "MultilingualG2PEncoder.mlmodelc", name + "-encoder");
        platform::writeBuiltInModelBundle(folder / "kokoro" / "MultilingualG2PDecoder.mlmodelc", name + "-decoder");
    }
};

G2PModelSettings settings(bool ci) {
    G2PModelSettings made;
    made.environment = [ci](const std::string& name) -> std::optional<std::string> {
        if (ci && name == "CI") return "1";
        return std::nullopt;
    };
    return made;
}

TEST(MultilingualG2PModel, DecodesBytesGreedilyIntoSymbols) {
    testsupport::TemporaryFolder folder;
    ScriptedByteModels models;
    models.registerAs("multilingual-decoding", folder.path());
    // The prompt is the language tag, a colon, a space and the word, with no start or end id
    // around it.
    const auto input = [](std::string_view word) { return bytesOf("<fra>: " + std::string(word)); };
    const auto produce = [](std::string_view text) { return bytesOf(text); };
    auto& scripts = models.scripts;
    // The first letter takes two bytes, so three decoded ids must join into two symbols.
    scripts[input("chat")] = produce("ʃa");
    scripts[input("rien")] = {};                                        // the end id first
    scripts[input("cut")] = {0xC3 + 3};                                 // half of a two-byte character
    // Id 1 is left out on purpose of this list of non-byte ids, as it would end decoding before
    // the "x" was reached.
    scripts[input("noise")] = {0, 2, 299, 260, 'x' + 3};                // ids outside the bytes dropped
    scripts[input("spaced")] = produce("a\tb e\u0301");                // blanks removed, a mark kept with its letter
    scripts[input("blank")] = produce(" ");
    scripts[input("long")] = std::vector<std::int32_t>(200, 'a' + 3);   // never ends
    MultilingualG2PModel model(folder.path(), settings(false));
    struct Case {
        const char* word;
        Symbols symbols;
    };
    // A missing result and an empty one differ: no tokens or a broken character give nullopt,
    // whereas valid text made only of blanks gives an empty list.
    const Case cases[] = {
        {"chat", std::vector<std::string>{"ʃ", "a"}},
        {"rien", std::nullopt},
        {"cut", std::nullopt},
        {"noise", std::vector<std::string>{"x"}},
        {"spaced", std::vector<std::string>{"a", "b", "e\u0301"}},
        {"blank", std::vector<std::string>{}},
        {"long", std::vector<std::string>(128, "a")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(model.phonemize(c.word, MultilingualG2PLanguage::french), c.symbols);
    }
    EXPECT_EQ(models.encoderInputs.front(), input("chat"));  // the prefix's bytes, no end id

    // The registered decoder reads this flag on each run, so it takes effect on the model that is
    // already in use.
    models.tie = true;
    EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), (std::vector<std::string>{"ʃ", "a"}));
}

TEST(MultilingualG2PModel, MissingBundlesFailOrWarnByTheCiSwitch) {
    testsupport::TemporaryFolder empty;
    const auto sink = std::make_shared<platform::MemoryLogSink>();
    const auto previous = platform::replaceSystemLogSink(sink);
    MultilingualG2PModel inCi(empty.path(), settings(true));
    EXPECT_EQ(inCi.phonemize("maison", MultilingualG2PLanguage::french), std::nullopt);
    MultilingualG2PModel outside(empty.path(), settings(false));
    try {
        outside.phonemize("maison", MultilingualG2PLanguage::french);
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.errorCase(), MultilingualG2PError::Case::modelLoadFailed);
        // Both bundles are missing, and the encoder is the one reported.
        EXPECT_EQ(error.description(), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                           (empty / "kokoro" / "MultilingualG2PEncoder.mlmodelc").string());
    }
    // The availability check throws for the same missing files without needing a word.
    EXPECT_THROW(outside.ensureModelsAvailable(), MultilingualG2PError);
    // The previous sink is restored before the checks below; the local pointer keeps the recorded
    // entries readable.
    platform::replaceSystemLogSink(previous);
    bool warned = false;
    for (const auto& record : sink->records()) {
        warned = warned || (record.category == "MultilingualG2PModel" &&
                            record.message == "Multilingual G2P unavailable in CI, returning nil for word: maison");
    }
    EXPECT_TRUE(warned);
}

TEST(MultilingualG2PModel, OneInstancePerFolderAndTheLanguageTable) {
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "models");
    fs::create_symlink(folder / "models", folder / "link");
    auto first = MultilingualG2PModel::shared(folder / "models");
    EXPECT_EQ(MultilingualG2PModel::shared(folder / "x" / ".." / "models"), first);
    EXPECT_EQ(MultilingualG2PModel::shared(folder / "link"), first);
    const std::weak_ptr<MultilingualG2PModel> watched = first;
    first.reset();
    // Expiry shows that the registry holds no owning reference of its own.
    EXPECT_TRUE(watched.expired());

    EXPECT_EQ(prefix(MultilingualG2PLanguage::americanEnglish), "<eng-us>: ");
    EXPECT_EQ(prefix(MultilingualG2PLanguage::french), "<fra>: ");
    EXPECT_EQ(multilingualG2PLanguageFromRawValue("por-bz"), MultilingualG2PLanguage::brazilianPortuguese);
    // Raw values are matched with regard to case.
    EXPECT_EQ(multilingualG2PLanguageFromRawValue("FRA"), std::nullopt);
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice("af_heart"), MultilingualG2PLanguage::americanEnglish);
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice("zf_001"), MultilingualG2PLanguage::mandarinChinese);
    // A valid first letter alone is not enough to name a voice's language, and an unknown one
    // gives nothing either.
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice("a"), std::nullopt);
    EXPECT_EQ(multilingualG2PLanguageFromKokoroVoice("xx_voice"), std::nullopt);
    // Going through the whole table checks that each raw value leads back to its own language, so
    // no two languages can share one.
    for (const auto language : allMultilingualG2PLanguages) {
        EXPECT_EQ(multilingualG2PLanguageFromRawValue(rawValue(language)), language);
        EXPECT_EQ(charsiuCode(language), rawValue(language));
    }
}

}  // namespace
}  // namespace sonavel
