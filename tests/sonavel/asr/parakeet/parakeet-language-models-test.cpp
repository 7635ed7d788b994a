/*
 * Checks downloading, loading and presence tests for model sets that are described only by
 * compile-time constants. The fixture fills a local hub with empty built-in bundles and a
 * vocabulary for a set; the tests then download into a folder and load from it, and judge the
 * outcome by the bundles' names, the files on disk and the log. Three sets cover the choices: a
 * joint with two encoders, neither of these, and a second encoder that has no file name. The
 * vocabulary test needs no hub and reads its files directly.
 */
#include "sonavel/asr/parakeet/parakeet-language-models.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models-error.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;

// A set with a joint and a full-precision encoder beside the int8 one.
struct JointSet {
    static constexpr int blankId = 1024;
    static constexpr Repo repo = Repo::parakeetV2;
    static constexpr std::string_view displayName = "Test Joint";
    static constexpr std::string_view logCategory = "TestJointModels";
    static constexpr std::string_view preprocessorFile = "Pre.mlmodelc";
    static constexpr std::string_view encoderFile = "EncInt8.mlmodelc";
    static constexpr std::string_view decoderFile = "Dec.mlmodelc";
    static constexpr std::string_view vocabularyFile = "vocab.json";
    static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
    static constexpr bool hasFp32Encoder = true;
    static constexpr std::optional<std::string_view> encoderFp32File = "EncFp32.mlmodelc";
};

// A set with neither, and a vocabulary of another name.
struct BareSet {
    // The other repository gives this set another folder name, which the test of the default cache
    // directory relies on.
    static constexpr int blankId = 3;
    static constexpr Repo repo = Repo::parakeetV3;
    static constexpr std::string_view displayName = "Test Bare";
    static constexpr std::string_view logCategory = "TestBareModels";
    static constexpr std::string_view preprocessorFile = "Pre.mlmodelc";
    static constexpr std::string_view encoderFile = "Enc.mlmodelc";
    static constexpr std::string_view decoderFile = "Dec.mlmodelc";
    static constexpr std::string_view vocabularyFile = "tokens.json";
    static constexpr std::optional<std::string_view> jointFile = std::nullopt;
    static constexpr bool hasFp32Encoder = false;
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};

// Claims a full-precision encoder but names no file for it.
struct UnnamedFp32Set : JointSet {
    // Hides the inherited name while hasFp32Encoder stays true. Repository and other files are
    // JointSet's, so this set can be tried on a folder downloaded for JointSet.
    static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
};

static_assert(ParakeetLanguageModelConfig<JointSet> && ParakeetLanguageModelConfig<BareSet>);

class ParakeetLanguageModelsTest : public testing::HubFixture {
protected:
    void TearDown() override {
        // Bundle numbers start from 0 again in each test, so a model left registered would meet
        // another of the same name in the next one.
        for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
        HubFixture::TearDown();
    }
    void serveBundle(Repo repo, std::string_view file) {
        platform::BuiltInModel model;
        // The tests load the bundles and look at names and settings without running them, so a
        // function with no outputs is enough.
        model.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
            return platform::BuiltInModel::Outputs{};
        };
        // The list's size serves as the counter: every registration adds one name, so names do not
        // repeat within a test.
        const std::string name = "parakeet-bundle-" + std::to_string(registered_.size());
        platform::registerBuiltInModel(name, std::move(model));
        registered_.push_back(name);
        platform::writeBuiltInModelBundle(repository(repo) / std::string(file), name);
    }
    template <class Set>
    void serveSet(std::string_view vocabulary = R"(["a", "b", "c"])") {
        const auto description = ParakeetModelSetDescription::of<Set>();
        // The hub checks the repository's own models as well.
        for (const auto& name : ModelNames::getRequiredModelNames(Set::repo, std::nullopt)) serveBundle(Set::repo, name);
        for (const auto& file : {description.preprocessorFile, description.encoderFile, description.decoderFile}) {
            serveBundle(Set::repo, file);
        }
        // The joint and the second encoder are served only if the set names them, so one helper
        // suits both kinds of set.
        if (description.jointFile) serveBundle(Set::repo, *description.jointFile);
        if (description.encoderFp32File) serveBundle(Set::repo, *description.encoderFp32File);
        serve(Set::repo, description.vocabularyFile, vocabulary);
    }
    template <class Set>
    fs::path target() const {
        // The folder bears the repository's own name; the forced download further down shows how a
        // target of another name is treated.
        return models / folderName(Set::repo);
    }
    // The bundles the hub loaded, in order.
    std::vector<std::string> loadedBundles() const {
        std::vector<std::string> names;
        for (const auto& line : logged()) {
            // The prefix is 15 characters long, and the name runs from there to the next space.
            // Without a later space, the length is so large that substr takes the rest of the
            // line.
            if (line.starts_with("Compiled model ")) names.push_back(line.substr(15, line.find(' ', 15) - 15));
        }
        return names;
    }

    std::vector<std::string> registered_;
};

TEST_F(ParakeetLanguageModelsTest, EncoderChoiceJointAndLabels) {
    serveSet<JointSet>();
    using Models = ParakeetLanguageModels<JointSet>;
    // The three flags ask for the int8 encoder, for both encoders and for a forced download. With
    // the first alone, only the int8 encoder is among the bundles loaded.
    const fs::path folder = Models::download(target<JointSet>(), true, false, false, {}, context());
    EXPECT_EQ(loadedBundles(), (std::vector<std::string>{"Pre.mlmodelc", "Dec.mlmodelc", "EncInt8.mlmodelc", "Joint.mlmodelc"}));
    EXPECT_TRUE(wasLogged("Successfully downloaded Test Joint models"));

    struct Row {
        bool useInt8;
        std::string encoder;
        std::string line;
    };
    // The same folder is loaded twice, and the flag alone decides which encoder file is opened and
    // which label is logged.
    for (const auto& row : {Row{true, "EncInt8.mlmodelc", "Loaded preprocessor, encoder (int8), decoder, and joint"},
                            Row{false, "EncFp32.mlmodelc", "Loaded preprocessor, encoder (fp32), decoder, and joint"}}) {
        SCOPED_TRACE(row.encoder);
        platform::ModelConfiguration cpu;
        // Differs from the units used when no configuration is passed, so the checks below can
        // tell a configuration that was handed on from one that was ignored.
        cpu.computeUnits = ComputeUnits::cpuOnly;
        const auto set = Models::load(folder, row.useInt8, cpu, {}, context());
        EXPECT_EQ(set.encoder.bundle().filename(), row.encoder);
        // Has to stop the test here if there is no joint, since the lines below dereference it.
        ASSERT_TRUE(set.joint);
        EXPECT_EQ(set.joint->bundle().filename(), "Joint.mlmodelc");
        // Every model on the configuration's units, the preprocessor too.
        for (const auto* model : {&set.preprocessor, &set.encoder, &set.decoder, &*set.joint}) {
            EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly);
        }
        EXPECT_EQ(set.configuration.computeUnits, ComputeUnits::cpuOnly);
        // The blank comes from the set's constant, not from the three tokens of the vocabulary.
        EXPECT_EQ(set.blankId, 1024);
        EXPECT_EQ(set.vocabulary, (TokenIdMap{{0, "a"}, {1, "b"}, {2, "c"}}));
        EXPECT_TRUE(wasLogged(row.line));
        EXPECT_TRUE(wasLogged("Successfully loaded Test Joint models with 3 tokens"));
    }

    // Without a named full-precision file the int8 file loads, labelled as asked.
    const auto unnamed = ParakeetLanguageModels<UnnamedFp32Set>::load(folder, false, std::nullopt, {}, context());
    EXPECT_EQ(unnamed.encoder.bundle().filename(), "EncInt8.mlmodelc");
    // With no configuration given, the models run on the CPU and the Neural Engine.
    EXPECT_EQ(unnamed.encoder.configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(wasLogged("Loaded preprocessor, encoder (fp32), decoder, and joint"));
}

TEST_F(ParakeetLanguageModelsTest, ASetWithoutJointOrSecondEncoder) {
    serveSet<BareSet>(R"({"0": "a", "x": "b", "-1": "c"})");
    using Models = ParakeetLanguageModels<BareSet>;
    // Both encoders asked for, and full precision: nothing changes without a second one.
    const fs::path folder = Models::download(target<BareSet>(), false, true, false, {}, context());
    EXPECT_EQ(loadedBundles(), (std::vector<std::string>{"Pre.mlmodelc", "Dec.mlmodelc", "Enc.mlmodelc"}));
    EXPECT_TRUE(Models::modelsExist(folder));  // no joint asked for
    const auto set = Models::load(folder, false, std::nullopt, {}, context());
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(set.encoder.bundle().filename(), "Enc.mlmodelc");
    // The key "x" is no integer and its entry is dropped, while "-1" is kept as an id. The entries
    // are read from tokens.json, the name this set gives its vocabulary.
    EXPECT_EQ(set.vocabulary, (TokenIdMap{{0, "a"}, {-1, "c"}}));
    EXPECT_TRUE(wasLogged("Loaded preprocessor, encoder (default), decoder"));
    // The line expected above is the beginning of this one, so this check is what shows that no
    // joint was reported.
    EXPECT_FALSE(wasLogged("Loaded preprocessor, encoder (default), decoder, and joint"));
    EXPECT_EQ(set.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(Models::defaultCacheDirectory().filename(), folderName(Repo::parakeetV3));
}

TEST_F(ParakeetLanguageModelsTest, BothEncodersPresenceAndForcedDownloads) {
    serveSet<JointSet>();
    using Models = ParakeetLanguageModels<JointSet>;
    const fs::path folder = target<JointSet>();
    Models::download(folder, true, true, false, {}, context());
    // Both encoders are loaded between the decoder and the joint, the int8 one first.
    EXPECT_EQ(loadedBundles(), (std::vector<std::string>{"Pre.mlmodelc", "Dec.mlmodelc", "EncInt8.mlmodelc", "EncFp32.mlmodelc", "Joint.mlmodelc"}));
    // Either encoder is enough.
    fs::remove_all(folder / "EncInt8.mlmodelc");
    EXPECT_TRUE(Models::modelsExist(folder));
    // This set knows only the int8 file, which has just been removed; the full-precision file
    // beside it does not count.
    EXPECT_FALSE(ParakeetLanguageModels<UnnamedFp32Set>::modelsExist(folder));
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(Models::modelsExist(folder));
    // Puts the vocabulary back so that the missing joint is the only reason for the next result.
    testsupport::writeFile(folder / "vocab.json", "[]");
    fs::remove_all(folder / "Joint.mlmodelc");
    EXPECT_FALSE(Models::modelsExist(folder));

    // Complete: at once, without asking the hub.
    fs::remove_all(folder);
    Models::download(folder, false, false, false, {}, context());
    // Forgets the requests of the first download, so that an empty list below speaks for the
    // second call alone.
    hub->clearLog();
    Models::download(folder, false, false, false, {}, context());
    EXPECT_TRUE(wasLogged("Test Joint models already present at: " + folder.string()));
    EXPECT_TRUE(hub->requests().empty());

    // Forced: the repository's folder goes and is fetched again; a caller's folder of
    // another name is never removed.
    testsupport::writeFile(folder / "stale.bin", "old");
    // Lies beside the repository's folder under the same parent, which is how a download aimed
    // here still ends up in the repository's folder.
    const fs::path mine = models / "mine";
    fs::create_directories(mine);
    testsupport::writeFile(mine / "keep.txt", "the caller's");
    Models::download(mine, false, false, true, {}, context());
    // The stale file can only vanish if the whole folder was removed, and the encoder found next
    // shows that it was filled again.
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));
    EXPECT_TRUE(fs::exists(folder / "EncFp32.mlmodelc"));
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_EQ(testsupport::readFile(mine / "keep.txt"), "the caller's");
}

TEST_F(ParakeetLanguageModelsTest, Vocabularies) {
    const auto joint = ParakeetModelSetDescription::of<JointSet>();
    const auto bare = ParakeetModelSetDescription::of<BareSet>();
    const fs::path folder = models / "vocabularies";
    fs::create_directories(folder);
    struct Row {
        std::string content;
        std::optional<TokenIdMap> vocabulary;  // none: refused
    };
    // A list numbers its tokens by position, and a dictionary by its keys, where a sign is
    // allowed. A key that is no integer or is beyond 64 bits loses only its own entry, but a value
    // that is not text refuses the whole file. An empty list is a valid, empty vocabulary.
    const Row rows[] = {
        {R"(["a", "b"])", TokenIdMap{{0, "a"}, {1, "b"}}},
        {R"({"0": "a", "x": "b", "-1": "c", "+2": "d"})", TokenIdMap{{0, "a"}, {-1, "c"}, {2, "d"}}},
        {R"({"99999999999999999999": "a", "1": "b"})", TokenIdMap{{1, "b"}}},
        {"[]", TokenIdMap{}},
        {"not json", std::nullopt},
        {"[1, 2]", std::nullopt},
        {R"({"0": 1})", std::nullopt},
        {R"("a")", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        testsupport::writeFile(folder / "vocab.json", row.content);
        // Rows with a map must load to exactly that map; the others go on to the part that expects
        // an error.
        if (row.vocabulary) {
            EXPECT_EQ(ParakeetModelSet::loadVocabulary(joint, folder), *row.vocabulary);
            continue;
        }
        try {
            ParakeetModelSet::loadVocabulary(joint, folder);
            ADD_FAILURE() << "no error";
        } catch (const AsrModelsError& error) {
            // Broken JSON and well-formed JSON of the wrong shape give the same message.
            EXPECT_EQ(error.description(), "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
    // A missing file is named "vocab.json" whatever the set calls it.
    try {
        // The folder still holds the last row's vocab.json, but this set looks for tokens.json, so
        // its file is missing.
        ParakeetModelSet::loadVocabulary(bare, folder);
        ADD_FAILURE() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(error.message(), "vocab.json");
        // The location carries the real path, so the file actually looked for can still be told
        // from the error.
        EXPECT_EQ(error.location(), folder / "tokens.json");
    }
}

}  // namespace
}  // namespace sonavel
