/*
 * Checks how the Nano models get from a repository into memory: from a full cache without any
 * request, by download when something is lacking, and by one new fetch when the auxiliary files do
 * not load. Two copies of the scripted repository are in play, the one the local hub serves and
 * the cache under repoDir, and each test damages or empties one or both of them. What happened is
 * read from the hub's request log and the logged messages. The last tests cover the manager, which
 * loads on first use, and its summary line.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-models.hpp"

#include <gtest/gtest.h>

#include "../../../shared/download/hub-fixture.hpp"
#include "chatterbox-nano-test-models.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-manager.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using nano_testing::NanoTestModels;
using Capacity = ChatterboxNanoOutputCapacity;

// Matches by the end of the path, so a file name is enough and the repository part of the request
// does not matter.
std::size_t nanoFileRequests(const std::vector<testsupport::HubRequest>& requests, std::string_view file) {
    return std::size_t(std::count_if(requests.begin(), requests.end(),
                                     [file](const testsupport::HubRequest& request) { return request.path.ends_with(file); }));
}

class ChatterboxNanoModelsTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // Fills the hub's copy alone. The cache stays empty until a test writes it or load()
        // downloads into it.
        scripted.writeRepository(repository(Repo::chatterboxNano));
    }
    ChatterboxNanoModels load(Capacity capacity = Capacity::standard) const {
        return ChatterboxNanoModels::load(models, capacity, {}, platform::FolderEnvironment::live(), nano_testing::smallNanoLimits());
    }
    // Compares prefixes because the rest of such a message varies, for example with the error text
    // or the timings.
    std::size_t logCount(std::string_view prefix) const {
        const auto messages = logged();
        return std::size_t(std::count_if(messages.begin(), messages.end(), [prefix](const std::string& m) { return m.starts_with(prefix); }));
    }

    NanoTestModels scripted{"nano-models-"};
    fs::path repoDir = models / "chatterbox-nano";
};

TEST_F(ChatterboxNanoModelsTest, AFullCacheLoadsOfflineAndDamagedTablesAreFetchedOnceMore) {
    scripted.writeRepository(repoDir);
    // The request counts further down cover the whole time since this call. The first load adds
    // none, so they belong to the load after the damage.
    hub->clearLog();
    const auto loaded = load();
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(wasLogged("Chatterbox Nano assets found in cache at " + repoDir.string()));
    EXPECT_EQ(loaded.capacity, Capacity::standard);
    EXPECT_EQ(loaded.flow.bundle(), repoDir / ModelNames::ChatterboxNano::flowFile);
    EXPECT_EQ(loaded.vocoder.configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(loaded.voice->promptTokens.size(), 150u);
    EXPECT_EQ(loaded.tables->speechEmb.rows, 6563);

    // Only the cached tables are spoiled. The hub still has a good copy, so the second attempt can
    // succeed.
    testsupport::writeFile(repoDir / ModelNames::ChatterboxNano::tablesFile, "damaged");
    load();
    const auto requests = fileRequests();
    EXPECT_EQ(logCount("Aux assets failed to load ("), 1u);
    // One bad file makes all auxiliary files be fetched again, each exactly once, while the model
    // bundles stay as they are.
    for (auto file : ModelNames::ChatterboxNano::auxFiles) EXPECT_EQ(nanoFileRequests(requests, file), 1u) << file;
    EXPECT_EQ(nanoFileRequests(requests, ".mlmodelc/coremldata.bin"), 0u);
}

TEST_F(ChatterboxNanoModelsTest, OfflineTheDamageIsReportedAndNothingDeleted) {
    scripted.writeRepository(repoDir);
    testsupport::writeFile(repoDir / ModelNames::ChatterboxNano::tablesFile, "damaged");
    HFClient::setOfflineMode(true);
    // The error is the one from loading the damaged file, not a download error, since no fetch is
    // tried.
    EXPECT_THROW(load(), ChatterboxError);
    EXPECT_EQ(logCount("Offline mode: aux assets failed to load and re-fetch blocked. "), 1u);
    // The files may be removed only when they can be replaced, so even the damaged one has to be
    // left in place.
    for (auto file : ModelNames::ChatterboxNano::auxFiles) EXPECT_TRUE(fs::exists(repoDir / file)) << file;
}

TEST_F(ChatterboxNanoModelsTest, TheExtendedCapacityAddsItsBundlesBesideTheStandardOnes) {
    scripted.writeRepository(repoDir);
    // With the extended bundles gone and the rest kept, the load has to notice the gap and
    // download, but without touching the auxiliary files.
    fs::remove_all(repoDir / ModelNames::ChatterboxNano::flowFileExtended);
    fs::remove_all(repoDir / ModelNames::ChatterboxNano::vocoderFileExtended);
    hub->clearLog();
    const auto loaded = load(Capacity::extended);
    EXPECT_TRUE(wasLogged("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(loaded.flow.bundle(), repoDir / ModelNames::ChatterboxNano::flowFileExtended);
    const auto requests = fileRequests();
    EXPECT_GE(nanoFileRequests(requests, std::string(ModelNames::ChatterboxNano::flowFileExtended) + "/builtin-model.json"), 1u);
    for (auto file : ModelNames::ChatterboxNano::auxFiles) EXPECT_EQ(nanoFileRequests(requests, file), 0u) << file;
}

TEST_F(ChatterboxNanoModelsTest, AFailingAuxiliaryFetchNamesItAndKeepsThoseBefore) {
    // Taken from the hub while the cache is empty, so the fetch runs through tables, voice and
    // vocabulary before it meets the 404.
    fs::remove(repository(Repo::chatterboxNano) / ModelNames::ChatterboxNano::mergesFile);
    try {
        load();
        FAIL() << "loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.assetDescription(), "chatterbox-nano tokenizer/merges.txt");
    }
    for (auto file : {ModelNames::ChatterboxNano::tablesFile, ModelNames::ChatterboxNano::defaultVoiceFile, ModelNames::ChatterboxNano::vocabFile})
        EXPECT_TRUE(fs::exists(repoDir / file)) << file;
    // The added tokens come after the merges in the fetch order, so they are never reached.
    EXPECT_FALSE(fs::exists(repoDir / ModelNames::ChatterboxNano::addedTokensFile));
}

TEST_F(ChatterboxNanoModelsTest, AVoiceWithoutTwoFeatureRowsPerTokenFailsAfterOneRefetch) {
    struct Case {
        int rows;
        bool loads;
    };
    // The voice has 150 prompt tokens and needs two feature rows for each: 2 * 150 = 300 loads,
    // 299 does not.
    for (const Case c : {Case{300, true}, Case{299, false}}) {
        SCOPED_TRACE(c.rows);
        scripted.promptFeatRows = c.rows;
        scripted.writeRepository(repoDir);
        // The hub gets the same voice, so the new fetch brings back the same fault and the load
        // has to give up instead of trying again.
        scripted.writeRepository(repository(Repo::chatterboxNano));
        if (c.loads) {
            EXPECT_NO_THROW(load());
            continue;
        }
        try {
            load();
            FAIL() << "loaded";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.description(), "Chatterbox asset is malformed: voice dimensions mismatch");
        }
        // The case that loads logs no failure, so the single message comes from the first attempt
        // of this one.
        EXPECT_EQ(logCount("Aux assets failed to load ("), 1u);
    }
}

TEST_F(ChatterboxNanoModelsTest, TheManagerLoadsOnFirstUseOnce) {
    // Four speech tokens and then the stop, which the script expresses as -1.
    scripted.script->tokenAt = [](int step) { return step < 4 ? 9 : -1; };
    scripted.writeRepository(repoDir);
    ChatterboxNanoManager manager(Capacity::extended, {.directory = models,
                                                       .environment = platform::FolderEnvironment::live(),
                                                       .limits = nano_testing::smallNanoLimits(),
                                                       .dimensions = nano_testing::smallNanoDimensions(),
                                                       .clock = ChatterboxNanoSynthesizer::steadyClock()});
    EXPECT_FALSE(manager.isInitialized());
    const auto audio = manager.synthesize("hello", 0.8f, 1000, 0.95f, 1.2f, 11);
    EXPECT_EQ(audio.sampleRate, 24000);
    // Four speech tokens and three of silence make 7, each of 2 frames with 480 samples: 6720
    // samples, or 0.28 s at 24000 Hz.
    EXPECT_EQ(audio.samples.size(), 2u * 7 * 480);
    // The synthesis has already loaded the models, so this call must not load again; the ready
    // message is counted once below.
    manager.initialize();
    EXPECT_EQ(logCount("Chatterbox Nano models ready (extended capacity)"), 1u);
    EXPECT_EQ(logCount("Synthesized 0.28s (7 tokens): prefill "), 1u);
}

TEST(ChatterboxNanoManagerSummaryTest, PrintsTheDurationAndTheRates) {
    // 60000 samples at 24000 Hz are 2.50 s. Whole milliseconds are cut off, so 0.0999 s prints as
    // 99ms, while the decode rate is rounded: 1000 ms / 63 = 15.87 prints as 15.9.
    ChatterboxNanoSynthesizer::Result result{std::vector<float>(60000), 65, 0.1234, 1.0, 63, 0.25, 0.0999};
    EXPECT_EQ(ChatterboxNanoManager::summaryLine(result),
              "Synthesized 2.50s (65 tokens): prefill 123ms, decode 15.9ms/token, flow 250ms, vocoder 99ms");
    // With no generated tokens the decode time is divided by 1 instead of 0. The 65 in the line is
    // the speech token count and does not change.
    result.generatedTokenCount = 0;
    EXPECT_EQ(ChatterboxNanoManager::summaryLine(result),
              "Synthesized 2.50s (65 tokens): prefill 123ms, decode 1000.0ms/token, flow 250ms, vocoder 99ms");
}

}  // namespace
}  // namespace sonavel
