/*
 * Tests loading the three models, the tokenizer and the speaker references from a cache folder,
 * with a scripted hub supplying what the cache lacks. The fixture fills the hub side with a
 * complete repository and leaves the cache empty, so a test sets up its case by adding to the
 * cache or taking files from either side. Outcomes are read from the hub's request log, the log
 * messages and the files left on disk. The last tests put the manager on top, which loads at first
 * use, and check the summary line it logs after a synthesis.
 */
#include "sonavel/tts/neutts/neutts-models.hpp"

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "neutts-test-models.hpp"
#include "platform/files/files.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/tts/neutts/neutts-manager.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using neutts_testing::NeuTtsTestModels;

// With an empty speaker the needle is just "/samples/", so requests for any speaker count; with a
// name only paths that continue with that name do.
std::size_t neuTtsSampleRequests(const std::vector<testsupport::HubRequest>& requests, std::string_view speaker = "") {
    return std::size_t(std::count_if(requests.begin(), requests.end(), [speaker](const testsupport::HubRequest& request) {
        return request.path.find("/samples/" + std::string(speaker)) != std::string::npos;
    }));
}

class NeuTtsModelsTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The hub starts complete, so a test makes a file unavailable by deleting it from
        // repository(Repo::neuTts).
        scripted.writeRepository(repository(Repo::neuTts));
    }
    // Reports every variable as unset, which leaves the given home folder as the only thing the
    // default root can be derived from.
    platform::FolderEnvironment homeAt(const fs::path& home) const {
        return {.variable = [](const std::string&) { return std::optional<std::string>(); }, .home = [home] { return home; }};
    }

    NeuTtsTestModels scripted{"neutts-models-"};
    fs::path repoDir = models / "neutts-2e";
};

TEST_F(NeuTtsModelsTest, AFullCacheLoadsWithoutTheNetwork) {
    scripted.writeRepository(repoDir);
    // Requests made before this point would otherwise be counted against the load.
    hub->clearLog();
    const auto loaded = NeuTtsModels::load(models);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(wasLogged("NeuTTS-2E assets found in cache at " + repoDir.string()));
    EXPECT_EQ(loaded.repoDir, repoDir);
    // Each of the three models has different compute units, so configurations swapped between them
    // would show here.
    EXPECT_EQ(loaded.prefill.configuration().computeUnits, platform::ComputeUnits::all);
    EXPECT_EQ(loaded.decode.configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(loaded.codec.configuration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(loaded.decode.isStateful());
    EXPECT_EQ(loaded.tokenizer->addedTokens().at("<|speech_0|>"), neutts_testing::speechZeroId);
}

TEST_F(NeuTtsModelsTest, OneMissingReferenceDownloadsTheRepositoryThenFetchesOnlyIt) {
    scripted.writeRepository(repoDir);
    fs::remove(repoDir / "samples/cleo.json");
    // The hub's listing knows no samples: what is still missing comes one file at a time.
    fs::remove_all(repository(Repo::neuTts) / "samples");
    // Served as a single file, outside the listing, so it can only arrive through the fetch of one
    // reference.
    serve(Repo::neuTts, "samples/cleo.json", scripted.reference.toJson());
    hub->clearLog();
    NeuTtsModels::load(models);
    EXPECT_TRUE(wasLogged("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026"));
    const auto requests = fileRequests();
    // Equal counts mean that no request went to the three speakers still in the cache. The next
    // line rules out that both are zero, without fixing how many requests one fetch takes.
    EXPECT_EQ(neuTtsSampleRequests(requests), neuTtsSampleRequests(requests, "cleo"));
    EXPECT_GE(neuTtsSampleRequests(requests, "cleo"), 1u);
    EXPECT_EQ(NeuTtsPrompt::SpeakerReference::fromJson(testsupport::readFile(repoDir / "samples/cleo.json")), scripted.reference);
}

TEST_F(NeuTtsModelsTest, AFailingReferenceFetchNamesItAndKeepsThoseBefore) {
    // Nothing is cached here, so the listed files download first and the references follow one by
    // one. Only alba is served, so bram, the next speaker, is the one that gets the 404.
    fs::remove_all(repository(Repo::neuTts) / "samples");
    serve(Repo::neuTts, "samples/alba.json", scripted.reference.toJson());
    try {
        NeuTtsModels::load(models);
        FAIL() << "loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_EQ(error.description(), "Unexpected response (status 404) while downloading neutts samples/bram.json");
    }
    // The finished file stays although the load as a whole failed, and nothing is left under the
    // name of the failed one.
    EXPECT_TRUE(fs::exists(repoDir / "samples/alba.json"));
    EXPECT_FALSE(fs::exists(repoDir / "samples/bram.json"));
}

TEST_F(NeuTtsModelsTest, TheDefaultRootIsMadeOnlyWithoutADirectory) {
    const fs::path home = folder / "home";
    scripted.writeRepository(repoDir);
    NeuTtsModels::load(models, {}, homeAt(home));
    // A given directory must leave the home folder untouched, not merely unused.
    EXPECT_FALSE(fs::exists(home / ".cache"));

    const fs::path defaultRepo = home / ".cache/sonavel/Models/neutts-2e";
    scripted.writeRepository(defaultRepo);
    EXPECT_EQ(NeuTtsModels::load(std::nullopt, {}, homeAt(home)).repoDir, defaultRepo);
}

TEST_F(NeuTtsModelsTest, AMissingTokenizerFailsAfterTheModelsLoaded) {
    scripted.writeRepository(repoDir);
    fs::remove(repoDir / "tokenizer.json");
    // It has to go from the hub too, or a download could put it back. The error is then the one
    // from reading the file, not a download error.
    fs::remove(repository(Repo::neuTts) / "tokenizer.json");
    EXPECT_THROW(NeuTtsModels::load(models), platform::FileReadError);
}

TEST_F(NeuTtsModelsTest, TheManagerLoadsOnceOnFirstUseAndRetriesAfterAFailure) {
    // At temperature 1 the logit of -1e30 leaves no chance to other tokens, so the 50 draws before
    // the end all give speech code 5.
    scripted.script->logits = [](int, int) {
        std::vector<float> logits(neutts_testing::vocabularySize, -1e30f);
        logits[neutts_testing::speechZeroId + 5] = 1.0f;
        logits[neutts_testing::endId] = 30.0f;  // barred for 50 draws
        return logits;
    };
    fs::remove_all(repository(Repo::neuTts));
    NeuTtsManager manager(models, neutts_testing::smallDimensions());
    // The switch is static and outlives the manager, so it is turned off again below. Offline,
    // with cache and hub both empty, the load cannot succeed.
    HFClient::setOfflineMode(true);
    EXPECT_ANY_THROW(manager.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 50, 3));
    EXPECT_FALSE(manager.isInitialized());
    HFClient::setOfflineMode(false);

    // Written straight into the cache, so the retry of the same manager finds everything locally.
    scripted.writeRepository(repoDir);
    const auto audio = manager.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 50, 3);
    EXPECT_EQ(audio.sampleRate, 24000);
    // 50 codes of 480 samples are 24000 samples, one second at this rate; the codec model makes
    // each sample code / 1000, here 0.005.
    EXPECT_EQ(audio.samples.size(), 50u * 480);
    EXPECT_EQ(audio.samples.front(), 0.005f);
    manager.initialize();
    manager.synthesize("c", NeuTtsConstants::defaultSpeaker, "neutral", 1.0f, 50, 3);
    const auto messages = logged();
    // One message for two syntheses and an explicit initialize: the failed attempt logged none,
    // and later calls reuse the loaded models.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "NeuTTS-2E models ready"), 1);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const std::string& m) { return m.starts_with("Synthesized 1.00s (50 codes): prefill "); }), 2);
}

TEST(NeuTtsManagerSummaryTest, PrintsTheDurationAndTheRates) {
    struct Case {
        NeuTtsSynthesizer::Result result;
        std::string line;
    };
    // Milliseconds of prefill and codec are cut, not rounded: 0.1239 s gives 123 and 1.9999 s
    // gives 1999. In the first row 60000 samples / 24000 are 2.50 s, and 2.0 s over 125 tokens are
    // 16.0 ms each.
    const std::vector<Case> cases{
        {{std::vector<float>(60000), 125, 0.1239, 2.0, 125, 0.0561}, "Synthesized 2.50s (125 codes): prefill 123ms, decode 16.0ms/token, codec 56ms"},
        // No draw, or one: the rate divides by one.
        {{{}, 0, 0.0, 0.0125, 0, 0.0009}, "Synthesized 0.00s (0 codes): prefill 0ms, decode 12.5ms/token, codec 0ms"},
        {{std::vector<float>(12), 1, 0.5, 0.0125, 1, 1.9999}, "Synthesized 0.00s (1 codes): prefill 500ms, decode 12.5ms/token, codec 1999ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(NeuTtsManager::summaryLine(c.result), c.line);
}

}  // namespace
}  // namespace sonavel
