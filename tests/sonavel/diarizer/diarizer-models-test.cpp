/*
 * Checks how the two diarizer bundles get from a repository or a local folder into loaded models.
 * The fixture places tone model bundles in the repository that its test hub serves, and the
 * download calls copy them into a cache folder from which they are loaded. By clearing the hub's
 * log between calls, the tests can tell a load from the cache from one that fetched files.
 * Damaged, missing and offline cases follow, then the default compute units and models folder,
 * which are worked out from an injected environment.
 */
#include "sonavel/diarizer/diarizer-models.hpp"

#include <gtest/gtest.h>

#include "../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "tone-voices.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The base fixture is set up first and torn down last, because the bundles are written into its
// repository folder. They go only there and not into the cache, so each test begins with nothing
// downloaded.
class DiarizerModelsTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        platform::registerBuiltInModel("test-hub-segmentation", testing::toneSegmentationModel());
        platform::registerBuiltInModel("test-hub-embedding", testing::toneEmbeddingModel());
        platform::writeBuiltInModelBundle(repository(Repo::diarizer) / "pyannote_segmentation.mlmodelc",
                                          "test-hub-segmentation");
        platform::writeBuiltInModelBundle(repository(Repo::diarizer) / "wespeaker_v2.mlmodelc", "test-hub-embedding");
    }
    void TearDown() override {
        platform::unregisterBuiltInModel("test-hub-segmentation");
        platform::unregisterBuiltInModel("test-hub-embedding");
        HubFixture::TearDown();
    }
    DiarizerModels download() {
        // Only the parent of the given folder counts.
        return DiarizerModels::download(models / "anything", DiarizerModels::defaultConfiguration({}), {}, context());
    }
    // Worked out while the fixture is being constructed, before SetUp runs, so the base class must
    // have its models path by then.
    const fs::path cached = models / "speaker-diarization";
};

TEST_F(DiarizerModelsTest, MissingBundlesAreFetchedIntoTheRepositoryFolderAndLoaded) {
    const auto first = download();
    EXPECT_EQ(first.segmentationModel.bundle(), cached / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(first.embeddingModel.bundle(), cached / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(first.segmentationModel.configuration().computeUnits, platform::ComputeUnits::all);
    EXPECT_GT(first.compilationDuration, 0);
    EXPECT_TRUE(wasLogged("Checking for diarizer models..."));
    EXPECT_FALSE(fileRequests().empty());

    // Clears the requests of the first download, so that the check below sees only what the second
    // call asked for.
    hub->clearLog();
    // A different last path component still leads to the same cache folder, so the bundles already
    // there are found and no file is fetched.
    const auto second = DiarizerModels::load(models / "other", std::nullopt, {}, context());
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_EQ(second.embeddingModel.bundle(), cached / "wespeaker_v2.mlmodelc");
}

// Only the embedding bundle is damaged, but both are deleted and fetched again, as the log line
// with both names shows.
TEST_F(DiarizerModelsTest, ADamagedBundleIsFetchedOnceMore) {
    download();
    testsupport::writeFile(cached / "wespeaker_v2.mlmodelc" / "builtin-model.json", "{not json");
    hub->clearLog();
    // The local result hides the fixture's models path, hence the explicit this.
    const auto models = DiarizerModels::downloadIfNeeded(this->models / "x", std::nullopt, {}, context());
    EXPECT_TRUE(wasLogged("Deleting pyannote_segmentation.mlmodelc, wespeaker_v2.mlmodelc and re-downloading…"));
    EXPECT_EQ(models.embeddingModel.bundle(), cached / "wespeaker_v2.mlmodelc");
}

// The opposite of the damaged case: without access to the hub nothing could replace a deleted
// bundle, so the intact one must survive the failure. The first download has to come before
// offline mode is switched on, or there would be nothing to keep.
TEST_F(DiarizerModelsTest, OfflineAMissingBundleFailsWithoutDeletingAnything) {
    download();
    fs::remove_all(cached / "wespeaker_v2.mlmodelc");
    ModelHub::setOfflineMode(true);
    hub->clearLog();
    EXPECT_ANY_THROW(download());
    EXPECT_TRUE(fs::exists(cached / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
    // Checks all requests and not just those for files, so a listing or a probe would fail the
    // test too.
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(DiarizerModelsTest, LocalBundlesLoadWithoutTheHub) {
    download();
    hub->clearLog();
    const auto local = DiarizerModels::load(cached / "pyannote_segmentation.mlmodelc", cached / "wespeaker_v2.mlmodelc");
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(local.segmentationModel.bundle(), cached / "pyannote_segmentation.mlmodelc");
    // This form of load takes the bundle paths as given. A missing one is an error and isn't
    // fetched, even though the hub could serve other bundles.
    EXPECT_THROW(DiarizerModels::load(cached / "pyannote_segmentation.mlmodelc", cached / "missing.mlmodelc"),
                 platform::ModelError);
}

// The variable lookup is passed in as a function, so the result doesn't depend on the machine
// running the test. A lookup that has a value for CI selects the CPU and Neural Engine, and one
// that has none selects all units.
TEST(DiarizerModelsConfigurationTest, ComputeUnitsFollowTheCIVariable) {
    const auto withCI = DiarizerModels::defaultConfiguration(
        [](const std::string& name) -> std::optional<std::string> {
            if (name == "CI") return "";
            return std::nullopt;
        });
    EXPECT_EQ(withCI.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(withCI.allowLowPrecisionAccumulationOnGPU);
    const auto without = DiarizerModels::defaultConfiguration([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(without.computeUnits, platform::ComputeUnits::all);

    // Both a data folder and a home folder are offered. The expected path starts with /data, so
    // XDG_DATA_HOME wins and the home folder goes unused.
    platform::FolderEnvironment environment{
        .variable = [](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return "/data";
            return std::nullopt;
        },
        .home = [] { return fs::path("/home/u"); },
    };
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(environment), fs::path("/data/Sonavel/Models/speaker-diarization"));
}

}  // namespace
}  // namespace sonavel
