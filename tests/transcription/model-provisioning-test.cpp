// The model features fetched from a loopback hub into the model cache, and what the
// presence answers make of the cache beside a bundle models folder.

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/environment.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"
#include "support/thrown-exceptions.hpp"
#include "support/update-fixtures.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/model-inventory.hpp"

namespace transcription {
namespace {

namespace fs = std::filesystem;
using sonavel::Repo;

// Serves small model files from the hub fixture and moves the data folder under the test's own
// folder, so that a download runs from request to cache and its files land where the tests can
// look at them.
class ModelProvisioningDownload : public sonavel::testing::HubFixture {
protected:
    // The bundle models base is static state that outlives a test. Clearing it here also covers a
    // test that stopped at a failed assertion; otherwise the next test would look in this one's
    // folder.
    void TearDown() override {
        ModelLocation::setBundleModelsBase(std::nullopt);
        HubFixture::TearDown();
    }
    // Puts two files under the bundle's name: a coremldata.bin holding that name, and 3000 bytes
    // of weights patterned by its first character, so bundles starting with different letters ask
    // for different patterns.
    void serveBundle(Repo repo, const std::string& bundle) {
        serve(repo, bundle + "/coremldata.bin", bundle);
        serve(repo, bundle + "/weights/weight.bin", sonavel::testing::patterned(3000, bundle[0]));
    }
    // The fractions one download reported, in order.
    std::vector<double> download(ModelFeature feature) {
        std::vector<double> fractions;
        // The callback writes into the local list by reference, so it must not be called after
        // download returns. If download throws, the exception passes to the caller and the
        // fractions are lost.
        SonavelModelProvisioning().download(feature, [&](double fraction) { fractions.push_back(fraction); });
        return fractions;
    }

    // folder belongs to the base fixture, so it is built before this member and outlives it.
    testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder / "data").string()};
    const fs::path cache = folder / "data" / "Sonavel" / "Models";
};

// Asks for at least one report and for fractions from 0 to 1, but not for rising values or a final
// 1. The ASSERT leaves just this helper, so the calling test goes on.
void expectProgressReports(const std::vector<double>& fractions) {
    ASSERT_FALSE(fractions.empty());
    for (double fraction : fractions) {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
}

// Before a first download every feature is missing, as each start asks, and the asking
// throws nothing.
TEST(ModelProvisioning, BeforeAFirstDownloadEveryFeatureIsMissingWithoutAnException) {
    testsupport::TemporaryFolder folder;
    const testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder / "data").string()};
    const SonavelModelProvisioning provisioning;
    for (ModelFeature feature : allModelFeatures) {
        SCOPED_TRACE(rawValue(feature));
        // An exception that escaped would fail the test anyway; the count also catches one thrown
        // and handled inside isDownloaded. A fresh count for each feature ties a failure to the
        // traced name.
        const testsupport::ThrowCount count;
        EXPECT_FALSE(provisioning.isDownloaded(feature));
        EXPECT_EQ(count.thrown(), 0);
    }
}

TEST_F(ModelProvisioningDownload, VocabularyAndSpeakerRecognitionComeWholeIntoTheCache) {
    serveBundle(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc");
    serveBundle(Repo::parakeetCtc110m, "AudioEncoder.mlmodelc");
    serve(Repo::parakeetCtc110m, "vocab.json", R"({"0": "a"})");
    serve(Repo::parakeetCtc110m, "tokenizer.json", "{}");
    serveBundle(Repo::diarizer, std::string(sonavel::ModelNames::Diarizer::segmentationFile));
    serveBundle(Repo::diarizer, std::string(sonavel::ModelNames::Diarizer::embeddingFile));
    const SonavelModelProvisioning provisioning;

    // Speaker recognition is asked about after vocabulary has already arrived, so its first answer
    // also shows that one feature's files do not pass for another's.
    for (ModelFeature feature : {ModelFeature::vocabulary, ModelFeature::speakerRecognition}) {
        SCOPED_TRACE(rawValue(feature));
        EXPECT_FALSE(provisioning.isDownloaded(feature));
        expectProgressReports(download(feature));
        EXPECT_TRUE(provisioning.isDownloaded(feature));
        EXPECT_TRUE(SonavelModelProvisioning::isPresent(feature, cache));
    }
    EXPECT_TRUE(fs::exists(cache / "parakeet-ctc-110m-coreml" / "tokenizer.json"));
}

TEST_F(ModelProvisioningDownload, ABundleFolderWithoutTheLiveModelsHidesTheCache) {
    testsupport::ScriptedTransducer transducer(repository(Repo::nemotronMultilingual) / "multilingual/1120ms",
                                               {.chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {{2, 0}}});
    const fs::path bundle = folder / "bundle";
    // The folder exists but holds no model files. That is enough for the live feature to be looked
    // up here and not in the cache.
    fs::create_directories(bundle / "nemotron-multilingual" / "multilingual");
    ModelLocation::setBundleModelsBase(bundle);
    const SonavelModelProvisioning provisioning;
    EXPECT_FALSE(provisioning.isDownloaded(ModelFeature::live));

    expectProgressReports(download(ModelFeature::live));
    EXPECT_TRUE(fs::exists(cache / "nemotron-multilingual/multilingual/1120ms/metadata.json"));
    EXPECT_TRUE(SonavelModelProvisioning::isPresent(ModelFeature::live, cache));
    EXPECT_FALSE(fs::exists(bundle / "nemotron-multilingual/multilingual/1120ms"));
    // The download is complete in the cache, yet the answer stays false because the incomplete
    // bundle folder still takes precedence.
    EXPECT_FALSE(provisioning.isDownloaded(ModelFeature::live));

    // Removing the model's folder is enough to fall back to the cache, though the bundle base
    // stays set. The same provisioning object now answers true, so its earlier false was not
    // remembered.
    fs::remove_all(bundle / "nemotron-multilingual");
    EXPECT_TRUE(provisioning.isDownloaded(ModelFeature::live));
    EXPECT_FALSE(provisioning.isDownloaded(ModelFeature::enhanced));
}

TEST_F(ModelProvisioningDownload, AFailedDownloadThrowsAndLeavesTheFeatureMissing) {
    // The repository lacks the encoder the CTC pair needs.
    serveBundle(Repo::parakeetCtc110m, "MelSpectrogram.mlmodelc");
    serve(Repo::parakeetCtc110m, "vocab.json", "{}");
    EXPECT_ANY_THROW(download(ModelFeature::vocabulary));
    // Whatever arrived before the failure must not count as the feature; a new provisioning object
    // judges by what is on disk.
    EXPECT_FALSE(SonavelModelProvisioning().isDownloaded(ModelFeature::vocabulary));
}

// A models folder holding the voice model complete: a bundle no backend here runs reads
// failed with the model layer's sentence, one naming a registered model reads downloaded,
// and Retry changes no file.
TEST(ModelProvisioningCheck, AFeatureNoBackendRunsReadsFailedAndRetryLeavesItsFilesAlone) {
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder / "data").string()};
    // A plain TEST has no TearDown, so a destructor clears the static base, even on an early exit.
    // Declared after folder, it runs before the folder is removed.
    struct Reset {
        ~Reset() { ModelLocation::setBundleModelsBase(std::nullopt); }
    } reset;
    platform::registerBuiltInModel("provisioning-check-voice", {});

    const fs::path unrunnable = folder / "unrunnable";
    const fs::path bundle = VoiceModel::modelURL(unrunnable);
    fs::create_directories(bundle / "weights");
    // Both files are there, so the failure expected below comes from content that no backend can
    // run and not from a missing file.
    testsupport::writeFile(bundle / "coremldata.bin", "not a program any backend reads");
    testsupport::writeFile(bundle / "weights" / "weight.bin", std::string(4096, '\x5a'));
    ModelLocation::setBundleModelsBase(unrunnable);
    const auto before = updatetest::snapshotTree(unrunnable);

    ModelInventory inventory(std::make_shared<SonavelModelProvisioning>());
    inventory.refresh();
    const ModelState failed = ModelState::failed("No model backend on this system can run the model bundle at " + bundle.string() + ".");
    EXPECT_EQ(inventory.state(ModelFeature::speakerRecognition), failed);
    inventory.download(ModelFeature::speakerRecognition);  // Retry
    EXPECT_EQ(inventory.state(ModelFeature::speakerRecognition), failed);
    EXPECT_EQ(updatetest::snapshotTree(unrunnable), before);
    // The snapshot covers the bundle folder alone; this covers the other place where Retry could
    // have written.
    EXPECT_FALSE(fs::exists(folder / "data" / "Sonavel"));  // nothing fetched into the cache

    const fs::path runnable = folder / "runnable";
    // The same inventory goes from failed to downloaded after a refresh, so a failed state does
    // not stick once the bundle can be run.
    platform::writeBuiltInModelBundle(VoiceModel::modelURL(runnable), "provisioning-check-voice");
    ModelLocation::setBundleModelsBase(runnable);
    inventory.refresh();
    EXPECT_EQ(inventory.state(ModelFeature::speakerRecognition), ModelState::downloaded());
    // The checks above are EXPECTs, which do not leave the test; an ASSERT among them could return
    // before the model is unregistered.
    platform::unregisterBuiltInModel("provisioning-check-voice");
}

}  // namespace
}  // namespace transcription
