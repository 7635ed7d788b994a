/*
 * Tests how the StyleTTS2 store obtains, loads, keeps and drops its models, with a test hub
 * standing in for the remote repository. Bundles are written either to the hub folder, where they
 * must be downloaded, or to the local folder, where they count as cached. The tests then compare
 * loaded bundle names, log lines, error texts and request counts to tell a fetch from a cache hit
 * and a kept model from a reloaded one. The downloader's own entry points for buckets, lexicon and
 * G2P files are called directly as well.
 */
#include "../shared/synthesis-test-support.hpp"
#include "sonavel/tts/styletts2/styletts2-model-store.hpp"

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../shared/spelling-g2p.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-resource-downloader.hpp"
#include "styletts2-stage-models.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;
using Stage = StyleTTS2ModelStore::Stage;

// Runs a callable and gives the text of its failure, so that the tests can compare messages.
const auto storeFailure = testing::failureText;

// Fixture with two places for bundles: hubFolder() is what a download can find, local() is where
// the store looks first and where downloads land.
class StyleTTS2ModelStoreTest : public testing::HubFixture {
protected:
    // The repository's compiled folder on the hub.
    fs::path hubFolder() const { return repository(Repo::styletts2) / *subPath(Repo::styletts2); }
    fs::path local() const { return models / "styletts2"; }
    // Read before and after a step; an unchanged count shows that the step fetched no file.
    std::size_t fetchedFiles() { return fileRequests().size(); }

    styletts2_testing::StageModels stages{"styletts2-store-"};
};

TEST_F(StyleTTS2ModelStoreTest, DownloadsOnceThenLoadsFromTheCache) {
    // The bundles are on the hub and not in local(), so the first load has to download them.
    stages.writeDefaults(hubFolder());
    StyleTTS2ModelStore store(models, ComputeUnits::all);
    store.loadIfNeeded();
    EXPECT_TRUE(wasLogged("Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace…"));
    EXPECT_EQ(store.repoDir(), local());
    for (const auto& name : ModelNames::StyleTTS2::requiredModels()) EXPECT_TRUE(fs::exists(local() / name)) << name;
    const auto fetched = fetchedFiles();
    EXPECT_GT(fetched, 0u);

    // Loaded: nothing is checked or logged again.
    const auto lines = logged().size();
    store.loadIfNeeded();
    EXPECT_EQ(logged().size(), lines);

    // A new store finds the files.
    StyleTTS2ModelStore again(models, ComputeUnits::all);
    again.loadIfNeeded();
    EXPECT_TRUE(wasLogged("StyleTTS2 default models found in cache at " + local().string()));
    EXPECT_EQ(fetchedFiles(), fetched);
}

TEST_F(StyleTTS2ModelStoreTest, EachStageGetsItsComputeUnits) {
    // Everything, buckets included, is placed locally, so the final check can demand that no file
    // was requested.
    stages.writeDefaults(local());
    for (const int t : {64, 128, 256}) stages.writeBucket(local(), t);
    struct Case {
        ComputeUnits engine;
        std::vector<ComputeUnits> stages;  // in load order
        ComputeUnits buckets;
    };
    using U = ComputeUnits;
    // A cpuOnly engine puts each stage and bucket on the CPU. The other two engines tested give
    // one and the same per-stage list, so the engine value is not simply passed on.
    const std::vector<Case> cases = {
        {U::cpuOnly, std::vector<U>(8, U::cpuOnly), U::cpuOnly},
        {U::cpuAndGPU, {U::cpuOnly, U::all, U::cpuAndGPU, U::all, U::cpuOnly, U::cpuOnly, U::cpuAndNeuralEngine, U::cpuOnly}, U::all},
        {U::cpuAndNeuralEngine, {U::cpuOnly, U::all, U::cpuAndGPU, U::all, U::cpuOnly, U::cpuOnly, U::cpuAndNeuralEngine, U::cpuOnly}, U::all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::computeUnitsText(c.engine));
        StyleTTS2ModelStore store(models, c.engine);
        store.loadIfNeeded();
        // Entry i is compared with Stage value i, so a change in the order of the enum needs the
        // same change in these lists.
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(store.stage(static_cast<Stage>(i)).configuration().computeUnits, c.stages[i]) << i;
        // 100 tokens select the 128 bucket and 200 the 256 one, so these two checks look at bucket
        // models and not at the default stages.
        EXPECT_EQ(store.bertModel(100).configuration().computeUnits, c.buckets);
        EXPECT_EQ(store.samplerModel(200).configuration().computeUnits, c.buckets);
    }
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(StyleTTS2ModelStoreTest, PicksTheStageForATokenCountAndFetchesABucketOnFirstNeed) {
    // The defaults are local while buckets 64 and 128 exist on the hub alone. Bucket 256 is
    // nowhere, which the last check below relies on.
    stages.writeDefaults(local());
    stages.writeBucket(hubFolder(), 64);
    stages.writeBucket(hubFolder(), 128);
    StyleTTS2ModelStore store(models, ComputeUnits::cpuOnly);
    EXPECT_EQ(storeFailure([&] { store.bertModel(100); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    store.loadIfNeeded();
    EXPECT_TRUE(fileRequests().empty());

    struct Case {
        long long tokens;
        std::string bundle;
    };
    // The default bundle serves up to 57 tokens; 58 is the first count that needs a bucket. A
    // bucket takes its own size too, so 64 stays in T=64 and 65 moves on to T=128.
    for (const Case& c : {Case{0, "bert_fp16.mlmodelc"}, Case{57, "bert_fp16.mlmodelc"}, Case{58, "bert_fp16_t64.mlmodelc"},
                          Case{64, "bert_fp16_t64.mlmodelc"}, Case{65, "bert_fp16_t128.mlmodelc"}}) {
        SCOPED_TRACE(c.tokens);
        EXPECT_EQ(store.bertModel(c.tokens).bundle().filename(), c.bundle);
    }
    // BERT and the sampler are fetched as a pair, as the "2 bundles" in the log line shows.
    EXPECT_EQ(store.samplerModel(60).bundle().filename(), "fused_diffusion_sampler_fp16_t64.mlmodelc");
    EXPECT_TRUE(wasLogged("Fetching StyleTTS2 bucket T=64 (2 bundles)"));
    EXPECT_TRUE(wasLogged("Fetching StyleTTS2 bucket T=128 (2 bundles)"));
    const auto fetched = fetchedFiles();

    // Kept: no second fetch, even with the files gone.
    fs::remove_all(local() / "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(store.bertModel(64).bundle().filename(), "bert_fp16_t64.mlmodelc");
    EXPECT_EQ(fetchedFiles(), fetched);
    EXPECT_EQ(storeFailure([&] { store.bertModel(257); }), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");

    // After unload the defaults are gone and a bucket on disk is loaded again without a fetch.
    store.unload();
    EXPECT_EQ(storeFailure([&] { store.stage(Stage::bert); }), "StyleTTS2 manager has not been initialized. Call initialize() first.");
    // The same call failed before the first load, so unload does not put the store back in its
    // initial state: buckets can still be reached, the default stages cannot.
    EXPECT_EQ(store.bertModel(100).bundle().filename(), "bert_fp16_t128.mlmodelc");
    EXPECT_EQ(fetchedFiles(), fetched);

    // One of a bucket's two files missing: one bundle fetched.
    EXPECT_EQ(store.samplerModel(64).bundle().filename(), "fused_diffusion_sampler_fp16_t64.mlmodelc");
    EXPECT_TRUE(wasLogged("Fetching StyleTTS2 bucket T=64 (1 bundles)"));
    // ensureBucket takes an exact bucket size, not a token count: 100 is refused here although
    // bertModel(100) picks T=128.
    EXPECT_EQ(storeFailure([] { StyleTTS2ResourceDownloader::ensureBucket(100, "/nowhere"); }),
              "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");
    // 256 is a valid size but the hub does not have it, so the error is a download failure.
    // Finding the text at position 0 with rfind(text, 0) means "starts with"; the rest of the
    // message is left open.
    EXPECT_EQ(storeFailure([&] { StyleTTS2ResourceDownloader::ensureBucket(256, local()); }).rfind("StyleTTS2 download failed: bucket T=256 \u2014 ", 0),
              0u);
}

TEST_F(StyleTTS2ModelStoreTest, StopsAtTheFirstStageThatIsMissingOrBroken) {
    // A download that cannot bring a stage fails as a download.
    stages.writeDefaults(hubFolder());
    // One bundle is taken off the hub, so the download cannot complete the set.
    fs::remove_all(hubFolder() / "fused_f0n_har_source.mlmodelc");
    StyleTTS2ModelStore missing(models, ComputeUnits::all);
    EXPECT_EQ(storeFailure([&] { missing.loadIfNeeded(); }).rfind("StyleTTS2 download failed: ", 0), 0u);

    // A bundle that cannot be loaded stops the load there, the stages before it kept.
    stages.writeDefaults(local());
    fs::remove_all(local() / "fused_f0n_har_source.mlmodelc");
    fs::create_directories(local() / "fused_f0n_har_source.mlmodelc");
    // The folder exists with an empty coremldata.bin, so it passes as present and fails on
    // loading. The hub still lacks this bundle, so an attempt to download it would have given the
    // other error.
    testsupport::writeFile(local() / "fused_f0n_har_source.mlmodelc" / "coremldata.bin", "");
    StyleTTS2ModelStore broken(models, ComputeUnits::all);
    EXPECT_EQ(storeFailure([&] { broken.loadIfNeeded(); }).rfind("StyleTTS2 model appears corrupted: fused_f0n_har_source.mlmodelc (", 0), 0u);
    EXPECT_NO_THROW(broken.stage(Stage::durationPredictor));
    EXPECT_THROW(broken.stage(Stage::fusedF0nHarSource), StyleTTS2Error);
    // The decoder's bundle on disk is intact, but it comes after the broken stage and was never
    // loaded.
    EXPECT_THROW(broken.stage(Stage::decoderPre), StyleTTS2Error);
}

TEST_F(StyleTTS2ModelStoreTest, FrontEndFilesComeFromTheKokoroRepository) {
    // The lexicon: a failing answer is the downloader's own text, wrapped.
    EXPECT_EQ(storeFailure([&] { StyleTTS2ResourceDownloader::ensureLexiconCache(models); }),
              "StyleTTS2 download failed: us_lexicon_cache.json: Unexpected response (status 404) while downloading us_lexicon_cache.json");
    serve(Repo::kokoro, "us_lexicon_cache.json", "{}");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(models), models / "kokoro");
    EXPECT_TRUE(wasLogged("Cached us_lexicon_cache.json at " + (models / "kokoro" / "us_lexicon_cache.json").string()));
    // Clearing the request log makes the next check speak for the second call alone.
    hub->clearLog();
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(models), models / "kokoro");
    EXPECT_TRUE(hub->requests().empty());

    // The G2P files: fetched as the g2p-only set, and left alone (unlogged) once there.
    EXPECT_EQ(storeFailure([&] { StyleTTS2ResourceDownloader::ensureG2PAssets(models); }).rfind("StyleTTS2 download failed: kokoro G2P assets: ", 0), 0u);
    // Until this point the hub has no G2P files, which is why the call above fails.
    testing::writeSpellingG2P(repository(Repo::kokoro), "styletts2-store-");
    StyleTTS2ResourceDownloader::ensureG2PAssets(models);
    EXPECT_TRUE(wasLogged("Downloading kokoro G2P CoreML assets (g2p-only variant) from HuggingFace…"));
    for (const auto& name : ModelNames::G2P::requiredModels()) EXPECT_TRUE(fs::exists(models / "kokoro" / name)) << name;
    const auto lines = logged().size();
    hub->clearLog();
    StyleTTS2ResourceDownloader::ensureG2PAssets(models);
    EXPECT_EQ(logged().size(), lines);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(StyleTTS2ModelStoreTest, WithoutAFolderTheCacheLivesUnderTheHomeFolder) {
    const fs::path home = folder / "home";
    fs::create_directories(home);
    // No environment variable is set and the home folder is the test's own, so the default path
    // resolves inside the temporary folder and not in the real home.
    const platform::FolderEnvironment folders{[](const std::string&) { return std::optional<std::string>(); }, [home] { return home; }};
    const fs::path root = home / ".cache" / "sonavel" / "Models";
    // The files are put where the default path should lead. A wrong path would miss them and cause
    // hub requests, which the last check rules out.
    stages.writeDefaults(root / "styletts2");
    fs::create_directories(root / "kokoro");
    testsupport::writeFile(root / "kokoro" / "us_lexicon_cache.json", "{}");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureDefaultModels(std::nullopt, {}, folders), root / "styletts2");
    EXPECT_EQ(StyleTTS2ResourceDownloader::ensureLexiconCache(std::nullopt, folders), root / "kokoro");
    StyleTTS2ModelStore store(std::nullopt, ComputeUnits::cpuOnly, folders);
    store.loadIfNeeded();
    EXPECT_EQ(store.repoDir(), root / "styletts2");
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace sonavel
