/*
 * Exercises how the Paraformer files are named for a precision, found in a folder, loaded, and
 * fetched from a hub. The bundles all point at one idle model, since these tests look at paths,
 * settings and logs and do not run a prediction. One writer fills both the local folder of the
 * load tests and the hub's repository of the download tests, so both start from a complete set.
 * The tests then remove or rename single files to see which checks notice.
 */
#include "sonavel/asr/paraformer/paraformer-models.hpp"

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

constexpr const char* paraformerIdleModel = "test-paraformer-idle";
// Two bundles are shared and two come in both precisions, so six cover fp16 and int8 together.
const char* const paraformerAllBundles[] = {"ParaformerPreprocessor", "ParaformerEncoder",   "ParaformerEncoder_int8",
                                            "ParaformerCifAlphas",    "ParaformerDecoder",   "ParaformerDecoder_int8"};

void registerParaformerIdleModel() {
    platform::BuiltInModel idle;
    // An empty set of outputs is enough, because loading a bundle does not depend on what a
    // prediction returns.
    idle.functions["main"].run = [](const platform::FeatureProvider&, platform::ModelState*) {
        return platform::BuiltInModel::Outputs{};
    };
    platform::registerBuiltInModel(paraformerIdleModel, std::move(idle));
}

// Every bundle of both precisions and a vocabulary of four pieces.
void writeParaformerFolder(const fs::path& folder) {
    for (const char* name : paraformerAllBundles) {
        platform::writeBuiltInModelBundle(folder / (std::string(name) + ".mlmodelc"), paraformerIdleModel);
    }
    testsupport::writeFile(folder / "vocab.json", R"(["<blank>", "<s>", "</s>", "\u2581ok"])");
}

TEST(ParaformerPrecisionTest, RequiredFilesShareAllButTheEncoderAndDecoder) {
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::fp16),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "vocab.json"}));
    EXPECT_EQ(ParaformerModels::requiredFiles(ParaformerPrecision::int8),
              (std::set<std::string>{"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                                     "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc", "vocab.json"}));
    // Parsing is exact: upper case, an unknown name and an empty text give no value. The two
    // accepted names must also come back unchanged from `rawValue`.
    const std::pair<const char*, std::optional<ParaformerPrecision>> raw[] = {
        {"fp16", ParaformerPrecision::fp16}, {"int8", ParaformerPrecision::int8}, {"FP16", std::nullopt},
        {"fp32", std::nullopt}, {"", std::nullopt}};
    for (const auto& [text, precision] : raw) {
        EXPECT_EQ(paraformerPrecision(text), precision) << text;
        if (precision) {
            EXPECT_EQ(rawValue(*precision), text);
        }
    }
}

class ParaformerModelsLoadTest : public ::testing::Test {
protected:
    void SetUp() override { registerParaformerIdleModel(); }
    // The registration is keyed by name outside the fixture, so it is taken back here to keep it
    // from reaching later tests.
    void TearDown() override { platform::unregisterBuiltInModel(paraformerIdleModel); }
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
};

TEST_F(ParaformerModelsLoadTest, EachPrecisionLoadsItsOwnEncoderAndDecoderOnTheirComputeUnits) {
    writeParaformerFolder(folder.path());
    for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        // Lets the last check compare the whole list of messages with the single line of this
        // load.
        log.clear();
        const auto models = ParaformerModels::load(folder.path(), precision);
        const std::string suffix = precision == ParaformerPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
        EXPECT_EQ(models.preprocessor.bundle(), folder / "ParaformerPreprocessor.mlmodelc");
        EXPECT_EQ(models.encoder.bundle(), folder / ("ParaformerEncoder" + suffix));
        EXPECT_EQ(models.cifAlphas.bundle(), folder / "ParaformerCifAlphas.mlmodelc");
        EXPECT_EQ(models.decoder.bundle(), folder / ("ParaformerDecoder" + suffix));
        EXPECT_EQ(models.preprocessor.configuration().computeUnits, platform::ComputeUnits::cpuOnly);
        // The other three models may use the neural engine in both precisions; the preprocessor
        // alone is held to the CPU.
        for (const auto* model : {&models.encoder, &models.cifAlphas, &models.decoder}) {
            EXPECT_EQ(model->configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
        }
        EXPECT_EQ(models.vocabulary.at(3), "\u2581ok");
        EXPECT_EQ(log.messages("ParaformerModels"),
                  std::vector<std::string>{"Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                           ", vocab: 4)"});
    }
}

TEST_F(ParaformerModelsLoadTest, AnEncoderGivenOnlyAsAPackageIsCompiledAndAMissingModelIsNamed) {
    writeParaformerFolder(folder.path());
    fs::remove_all(folder / "ParaformerEncoder.mlmodelc");
    platform::writeBuiltInModelPackage(folder / "ParaformerEncoder.mlpackage", paraformerIdleModel);
    // The presence check wants the compiled bundles by name, so a package does not count for fp16.
    // The int8 set has its own encoder file and is not affected.
    EXPECT_FALSE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::fp16));
    EXPECT_TRUE(ParaformerModels::modelsExist(folder.path(), ParaformerPrecision::int8));
    EXPECT_NO_THROW(ParaformerModels::load(folder.path(), ParaformerPrecision::fp16));
    // The package is compiled for the load without leaving a compiled bundle beside it, so the
    // presence check would still say no for fp16.
    EXPECT_FALSE(fs::exists(folder / "ParaformerEncoder.mlmodelc"));

    fs::remove_all(folder / "ParaformerDecoder_int8.mlmodelc");
    try {
        ParaformerModels::load(folder.path(), ParaformerPrecision::int8);
        ADD_FAILURE() << "loaded";
    } catch (const ASRError& error) {
        // The message names the model without its extension, since either a bundle or a package
        // would have done.
        EXPECT_EQ(error.description(), "ASR processing failed: Paraformer model not found: ParaformerDecoder_int8");
    }
}

class ParaformerDownloadTest : public testing::HubFixture {
protected:
    void SetUp() override {
        // The base class has to set up first, because the repository filled below belongs to it.
        // TearDown goes in the opposite order.
        HubFixture::SetUp();
        registerParaformerIdleModel();
        writeParaformerFolder(repository(Repo::paraformerLargeZh));
    }
    void TearDown() override {
        // Offline mode is a static switch that outlives the test object. Resetting it here also
        // covers a test that turned it on and then failed.
        ModelHub::setOfflineMode(false);
        platform::unregisterBuiltInModel(paraformerIdleModel);
        HubFixture::TearDown();
    }
    fs::path download(bool force) {
        return ParaformerModels::download(ParaformerPrecision::fp16, force, {}, context(), environment);
    }

    // Members are initialised after the base class and in the order declared: `data` needs the
    // inherited `folder`, and the two below need `data`.
    const fs::path data = folder / "data";
    const platform::FolderEnvironment environment = testsupport::folderEnvironmentAt(data);
    const fs::path paraformer = data / "Sonavel" / "Models" / "paraformer-large-zh";
};

TEST_F(ParaformerDownloadTest, CompleteModelsAreUsedWithoutTheNetworkUnlessForced) {
    EXPECT_EQ(download(false), paraformer);
    EXPECT_TRUE(wasLogged("Downloading Paraformer models from HuggingFace..."));
    EXPECT_TRUE(wasLogged("Successfully downloaded Paraformer models"));
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::fp16));
    // A download asked for fp16 brings the int8 files as well, so a later int8 load finds its
    // files in the same folder.
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::int8));

    // Cleared so that the empty list below speaks for the second call alone.
    hub->clearLog();
    EXPECT_EQ(download(false), paraformer);
    EXPECT_TRUE(wasLogged("Paraformer models already present at: " + paraformer.string()));
    EXPECT_TRUE(hub->requests().empty());

    // An interrupted transfer of a file the hub holds.
    fs::rename(paraformer / "ParaformerDecoder.mlmodelc" / "builtin-model.json",
               paraformer / "ParaformerDecoder.mlmodelc" / "builtin-model.json.partial");
    // The bundle folder is still there and only a file inside it has gone, so a check for the
    // folder's existence alone would skip this download. No requests were logged before this call,
    // so the ones seen next come from it.
    download(false);
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::fp16));

    const auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::int8, {}, context(), environment);
    EXPECT_EQ(models.decoder.bundle(), paraformer / "ParaformerDecoder_int8.mlmodelc");
}

TEST_F(ParaformerDownloadTest, AFailedForcedDownloadKeepsTheWorkingModels) {
    download(false);
    fs::remove_all(repository(Repo::paraformerLargeZh) / "vocab.json");  // the hub lost a file
    fs::remove_all(repository(Repo::paraformerLargeZh) / "ParaformerEncoder.mlmodelc");
    // The hub now lacks two required items, so the forced download cannot complete. Deleting the
    // local copy before a full replacement has arrived would break the two checks that follow.
    EXPECT_ANY_THROW(download(true));
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::fp16));
    // Loading goes further than the presence check: it also opens the bundles and reads the
    // vocabulary.
    EXPECT_NO_THROW(ParaformerModels::load(paraformer, ParaformerPrecision::fp16));

    // Forcing a download while offline must fail as well, again leaving the local copy in place.
    ModelHub::setOfflineMode(true);
    EXPECT_ANY_THROW(download(true));
    EXPECT_TRUE(ParaformerModels::modelsExist(paraformer, ParaformerPrecision::fp16));
}

}  // namespace
}  // namespace sonavel
