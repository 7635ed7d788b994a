/*
 * Checks how SenseVoice model folders are named, loaded and downloaded, using a registered model
 * that does nothing instead of real networks. A test registers that model, writes bundles that
 * refer to it by name, then loads or downloads them and looks at bundle paths, compute units,
 * vocabulary and log lines. The download tests put the same folder layout in a hub fixture's
 * repository and fetch it into a data folder of their own. The registered model and the hub's
 * offline mode are set outside the fixtures, so each fixture undoes in TearDown what its tests may
 * have set.
 */
#include "sonavel/asr/sensevoice/sensevoice-models.hpp"

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

constexpr const char* senseVoiceIdleModel = "test-sensevoice-idle";
const char* const senseVoiceAllBundles[] = {"SenseVoicePreprocessor", "SenseVoiceSmall", "SenseVoiceSmall_int8",
                                            "SenseVoiceSmall_fp32"};

// The one function, "main", ignores its features and returns no outputs, which is enough because
// these tests load models but run no prediction. Each registration needs an unregister under the
// same name.
void registerSenseVoiceIdleModel() {
    platform::BuiltInModel idle;
    idle.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
        return platform::BuiltInModel::Outputs{};
    };
    platform::registerBuiltInModel(senseVoiceIdleModel, std::move(idle));
}

// Every bundle of the three precisions and a vocabulary of three pieces.
void writeSenseVoiceFolder(const fs::path& folder) {
    // All four bundles point to the same registered model, so encoders can be told apart by bundle
    // path, not by behaviour.
    for (const char* name : senseVoiceAllBundles) {
        platform::writeBuiltInModelBundle(folder / (std::string(name) + ".mlmodelc"), senseVoiceIdleModel);
    }
    testsupport::writeFile(folder / "vocab.json", R"(["<blank>", "<|en|>", "\u2581ok"])");
}

TEST(SenseVoiceEncoderPrecisionTest, RawValuesAndTheFilesOfEachPrecision) {
    struct Case {
        const char* raw;
        std::optional<SenseVoiceEncoderPrecision> precision;
        const char* encoder;
    };
    // Matching is exact: "FP16" fails on case alone, and an empty string gives no precision rather
    // than a default.
    const Case cases[] = {
        {"fp16", SenseVoiceEncoderPrecision::fp16, "SenseVoiceSmall"},
        {"int8", SenseVoiceEncoderPrecision::int8, "SenseVoiceSmall_int8"},
        {"fp32", SenseVoiceEncoderPrecision::fp32, "SenseVoiceSmall_fp32"},
        {"bf16", std::nullopt, ""},
        {"FP16", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(senseVoiceEncoderPrecision(c.raw), c.precision);
        // Rows without a precision stop here, since the checks below dereference the optional.
        if (!c.precision) continue;
        EXPECT_EQ(rawValue(*c.precision), c.raw);
        EXPECT_EQ(encoderModelName(*c.precision), c.encoder);
        // A precision needs its own encoder plus the shared preprocessor and vocabulary: int8 asks
        // for SenseVoiceSmall_int8.mlmodelc and neither of the other two encoders.
        EXPECT_EQ(SenseVoiceModels::requiredFiles(*c.precision),
                  (std::set<std::string>{"SenseVoicePreprocessor.mlmodelc", std::string(c.encoder) + ".mlmodelc",
                                         "vocab.json"}));
    }
}

class SenseVoiceModelsLoadTest : public ::testing::Test {
protected:
    void SetUp() override { registerSenseVoiceIdleModel(); }
    void TearDown() override { platform::unregisterBuiltInModel(senseVoiceIdleModel); }
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
};

TEST_F(SenseVoiceModelsLoadTest, EachPrecisionLoadsItsEncoderOnItsComputeUnits) {
    // All three encoders are present, so the one that loads is chosen by the precision and not by
    // what happens to be there.
    writeSenseVoiceFolder(folder.path());
    // Only the fp32 encoder is expected on all units. The preprocessor stays on the CPU in every
    // round.
    const std::pair<SenseVoiceEncoderPrecision, platform::ComputeUnits> cases[] = {
        {SenseVoiceEncoderPrecision::fp16, platform::ComputeUnits::cpuAndNeuralEngine},
        {SenseVoiceEncoderPrecision::int8, platform::ComputeUnits::cpuAndNeuralEngine},
        {SenseVoiceEncoderPrecision::fp32, platform::ComputeUnits::all},
    };
    for (const auto& [precision, units] : cases) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        // The log check below expects exactly one message, so lines from the previous round must
        // go first.
        log.clear();
        const auto models = SenseVoiceModels::load(folder.path(), precision);
        EXPECT_EQ(models.preprocessor.bundle(), folder / "SenseVoicePreprocessor.mlmodelc");
        EXPECT_EQ(models.preprocessor.configuration().computeUnits, platform::ComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder.bundle(), folder / (std::string(encoderModelName(precision)) + ".mlmodelc"));
        EXPECT_EQ(models.encoder.configuration().computeUnits, units);
        EXPECT_EQ(models.vocabulary.at(2), "\u2581ok");
        EXPECT_EQ(log.messages("SenseVoiceModels"),
                  std::vector<std::string>{"Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) + ", vocab: 3)"});
    }
}

TEST_F(SenseVoiceModelsLoadTest, AnEncoderGivenOnlyAsAPackageServesItsPrecisionAlone) {
    platform::writeBuiltInModelBundle(folder / "SenseVoicePreprocessor.mlmodelc", senseVoiceIdleModel);
    platform::writeBuiltInModelPackage(folder / "SenseVoiceSmall_int8.mlpackage", senseVoiceIdleModel);
    // In the object form the keys are the ids: "+1" reads as 1, "-2" as -2, and "x" is dropped
    // without failing the load.
    testsupport::writeFile(folder / "vocab.json", R"({"0": "<blank>", "+1": "a", "-2": "b", "x": "c"})");
    // This is false although the load below succeeds: a package alone does not count as an
    // existing model, so the two answers are not interchangeable.
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder.path(), SenseVoiceEncoderPrecision::int8));
    const auto models = SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::int8);
    EXPECT_EQ(models.vocabulary, (TokenIdMap{{0, "<blank>"}, {1, "a"}, {-2, "b"}}));
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall_int8.mlmodelc"));  // compiled for that load only
    try {
        // With neither a bundle nor a package for fp16, the load must throw instead of falling
        // back to the int8 encoder. The error names the model without an extension.
        SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.description(), "ASR processing failed: SenseVoice model not found: SenseVoiceSmall");
    }
}

class SenseVoiceDownloadTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        registerSenseVoiceIdleModel();
        // The repository offers every precision, so fetching just one encoder is the downloader's
        // choice.
        writeSenseVoiceFolder(repository(Repo::senseVoiceSmall));
    }
    // Offline mode is reset here rather than in the test that sets it, so it is also cleared when
    // that test stops early.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        platform::unregisterBuiltInModel(senseVoiceIdleModel);
        HubFixture::TearDown();
    }
    fs::path download(SenseVoiceEncoderPrecision precision, bool force) {
        return SenseVoiceModels::download(precision, force, {}, context(), environment);
    }

    // Must stay declared before the two members below, whose initialisers read it.
    const fs::path data = folder / "data";
    // Answers XDG_DATA_HOME and the home folder with the test's data folder and reports other
    // variables as unset, so downloads stay out of the user's real folders.
    const platform::FolderEnvironment environment{
        .variable = [data = data](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return data.string();
            return std::nullopt;
        },
        .home = [data = data] { return data; },
    };
    const fs::path senseVoice = data / "Sonavel" / "Models" / "sensevoice-small";
};

TEST_F(SenseVoiceDownloadTest, APrecisionFetchesItsOwnEncoderAndCompleteModelsStayOffline) {
    EXPECT_EQ(SenseVoiceModels::repositoryDirectory(environment), senseVoice);
    EXPECT_EQ(download(SenseVoiceEncoderPrecision::int8, false), senseVoice);
    EXPECT_TRUE(wasLogged("Downloading SenseVoice models from HuggingFace..."));
    EXPECT_TRUE(wasLogged("Successfully downloaded SenseVoice models"));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::int8));
    EXPECT_FALSE(fs::exists(senseVoice / "SenseVoiceSmall.mlmodelc"));  // another precision's encoder
    EXPECT_FALSE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::fp16));

    // Cleared so that the empty request list below speaks for the second call only.
    hub->clearLog();
    EXPECT_EQ(download(SenseVoiceEncoderPrecision::int8, false), senseVoice);
    EXPECT_TRUE(wasLogged("SenseVoice models already present at: " + senseVoice.string()));
    EXPECT_TRUE(hub->requests().empty());

    // A download cut short: a file of the bundle is still partial.
    fs::remove(senseVoice / "SenseVoicePreprocessor.mlmodelc" / platform::builtInModelManifest);
    // The bundle's directory is still there, so the check has to look inside it to notice the
    // missing manifest.
    testsupport::writeFile(senseVoice / "SenseVoicePreprocessor.mlmodelc" / (std::string(platform::builtInModelManifest) + ".partial"), "");
    EXPECT_FALSE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::int8));
    download(SenseVoiceEncoderPrecision::int8, false);
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::int8));

    // Only int8 has been requested so far, so this one call has to fetch the fp32 encoder as well
    // as load it.
    const auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp32, {}, context(), environment);
    EXPECT_EQ(models.encoder.bundle(), senseVoice / "SenseVoiceSmall_fp32.mlmodelc");
    EXPECT_EQ(models.vocabulary.size(), 3u);
}

TEST_F(SenseVoiceDownloadTest, AForcedDownloadReplacesTheFolderOnlyAfterSuccess) {
    // A forced download into a folder that is not there is a plain download.
    download(SenseVoiceEncoderPrecision::fp16, true);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::fp16));
    // Puts int8 beside fp16, giving a failed replacement two precisions to lose.
    download(SenseVoiceEncoderPrecision::int8, false);

    fs::remove_all(repository(Repo::senseVoiceSmall) / "SenseVoiceSmall.mlmodelc");  // the hub lost a file
    // The forced download must throw once the hub lacks the encoder, and both precisions must
    // survive it. Deleting the old folder before the new files are complete would break the checks
    // below.
    EXPECT_ANY_THROW(download(SenseVoiceEncoderPrecision::fp16, true));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::fp16));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::int8));
    EXPECT_NO_THROW(SenseVoiceModels::load(senseVoice, SenseVoiceEncoderPrecision::fp16));

    ModelHub::setOfflineMode(true);
    // Force does not settle for the complete local copy: offline it throws, and the copy stays.
    EXPECT_ANY_THROW(download(SenseVoiceEncoderPrecision::int8, true));
    EXPECT_TRUE(SenseVoiceModels::modelsExist(senseVoice, SenseVoiceEncoderPrecision::int8));
}

}  // namespace
}  // namespace sonavel
