/*
 * Exercises PocketTtsModelStore and the downloader beneath it against a fixture hub that serves
 * synthetic packs and records requests. The downloader brings the files for a language, precision
 * and placement into the local cache, and the store loads models, constants, voices and the
 * cloning projection from there. Tests create a situation by deleting or overwriting files on the
 * hub or in the cache, then look at the requests, the logged messages and the store's accessors.
 * The request log keeps growing until it is cleared, so a test that counts fetches clears it just
 * before the step it measures.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/retry-policy.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-resource-downloader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace downloader = PocketTtsResourceDownloader;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

// Gives tests a handle on both ends of a download: servePack() sets what the hub offers, and
// localPack() names the folder where it lands.
class PocketTtsStore : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // This switch is global to the process, so it is set before each test whatever an earlier
        // one left behind.
        platform::setSupportsLatestModelFeatures(true);
    }
    void TearDown() override {
        // LoadsEachPlacement turns the switch off; resetting it here works even when that test
        // stops early.
        platform::setSupportsLatestModelFeatures(true);
        HubFixture::TearDown();
    }

    // With packEncoder the pack also carries its own Mimi encoder; without it, cloning relies on
    // the shared one.
    void servePack(Language language, bool packEncoder = false) { pack.write(repository(Repo::pocketTts), language, packEncoder); }
    fs::path localRepository() const { return models / "Models" / "pocket-tts"; }
    fs::path localPack(Language language) const { return localRepository() / repoSubdirectory(language); }

    // The store comes back unloaded: a test must call loadIfNeeded() before using its models, and
    // loadMimiEncoderIfNeeded() before cloning.
    std::shared_ptr<PocketTtsModelStore> store(Language language, Placement placement, Precision precision = Precision::fp16,
                                               PocketTtsComputeUnits units = {}) {
        return std::make_shared<PocketTtsModelStore>(language, models, precision, placement, units, PocketTtsModelStore::Effects::live(),
                                                     testing::packGeometry(language));
    }

    // The repository paths of the files fetched since the log was last cleared.
    std::vector<std::string> fetched() {
        std::vector<std::string> paths;
        for (const auto& request : fileRequests()) {
            // Keeps what follows the marker, so a path ending in
            // "/resolve/main/encoder_recover_pinv.bin" becomes "encoder_recover_pinv.bin".
            const auto at = request.path.find("/resolve/main/");
            paths.push_back(request.path.substr(at + std::string("/resolve/main/").size()));
        }
        return paths;
    }
    static bool anyContains(const std::vector<std::string>& paths, std::string_view part) {
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) { return path.find(part) != std::string::npos; });
    }
    // Compares only the start, for messages whose tail the test does not pin down.
    bool loggedStartingWith(std::string_view prefix) const {
        const auto messages = logged();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
    }

    testing::SyntheticPocketPack pack;
};

TEST(PocketTtsDownloads, SkipsWhatAPackDownloadLeavesOut) {
    // The skip rule depends on this set: for fp16 on the GPU it holds flowlm_step but not
    // flowlm_step_ane, hence the opposite results of the first two cases.
    const auto required = ModelNames::PocketTTS::requiredModels(Precision::fp16, Placement::gpu);
    struct Case {
        const char* path;
        bool skipped;
    };
    // The last case shows that a "constants" folder is skipped even inside a required bundle,
    // while "constants_bin" is a different name and stays.
    const Case cases[] = {
        {"v2.1/english/flowlm_step_ane.mlmodelc/weights/weight.bin", true},
        {"v2.1/english/flowlm_step.mlmodelc/weights/weight.bin", false},
        {"v2.1/english/constants_bin/alba.safetensors", false},
        {"v2.1/english/constants/raw.npy", true},
        {"v2.1/english/flowlm_step.mlpackage/Manifest.json", true},
        {"v2.1/english/model.mlpackage", true},
        {"v2.1/english/verify.wav", true},
        {"v2.1/english/constants_bin/.DS_Store", true},
        {"v2.1/english/mimi_decoder.mlmodelc/constants/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(downloader::shouldSkipAsset(c.path, required), c.skipped) << c.path;
}

TEST_F(PocketTtsStore, DownloadsOnlyThePlacementsModels) {
    servePack(Language::english);
    struct Case {
        Placement placement;
        Precision precision;
        std::vector<std::string> fetchedBundles, leftBundles;
    };
    // Entries are matched as substrings, so the slashes matter: "/flowlm_step.mlmodelc/" does not
    // match flowlm_stepv2, whereas a bare "flow_decoder" rules out any bundle whose name contains
    // it. On the GPU, int8 swaps flowlm_step for flowlm_stepv2.
    const Case cases[] = {
        {Placement::gpu, Precision::fp16, {"/cond_prefill.mlmodelc/", "/flowlm_step.mlmodelc/", "/flow_decoder_fused.mlmodelc/", "/mimi_decoder.mlmodelc/"},
         {"flowlm_stepv2", "_ane.mlmodelc", "pocket_state", "mimi_encoder"}},
        {Placement::gpu, Precision::int8, {"/flowlm_stepv2.mlmodelc/"}, {"/flowlm_step.mlmodelc/", "_ane.mlmodelc"}},
        {Placement::ane, Precision::int8, {"/cond_prefill_ane.mlmodelc/", "/flowlm_step_ane.mlmodelc/"}, {"/cond_prefill.mlmodelc/", "flowlm_stepv2"}},
        {Placement::aneState, Precision::fp16, {"/pocket_state.mlmodelc/", "/mimi_decoder.mlmodelc/"}, {"cond_prefill", "flow_decoder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.placement)) + (c.precision == Precision::int8 ? " int8" : " fp16"));
        // Each case starts with an empty cache; bundles left by the case before would not be
        // requested again and the log would say nothing about them.
        fs::remove_all(models);
        hub->clearLog();
        const auto folder = downloader::ensureModels(Language::english, models, c.precision, c.placement, {}, context());
        EXPECT_EQ(folder, localPack(Language::english));
        const auto paths = fetched();
        for (const auto& bundle : c.fetchedBundles) EXPECT_TRUE(anyContains(paths, bundle)) << bundle;
        for (const auto& bundle : c.leftBundles) EXPECT_FALSE(anyContains(paths, bundle)) << bundle;
        for (const char* left : {".mlpackage", "/constants/", ".DS_Store", "verify.wav"}) EXPECT_FALSE(anyContains(paths, left)) << left;
        EXPECT_TRUE(anyContains(paths, "constants_bin/alba.safetensors"));
        // English takes the reprojection table on a fresh download too.
        EXPECT_EQ(std::count(paths.begin(), paths.end(), "encoder_recover_pinv.bin"), 1);
    }
}

TEST_F(PocketTtsStore, BackFillsACachedPackAsItsLanguageNeeds) {
    servePack(Language::english);
    servePack(Language::german);
    for (const auto language : {Language::english, Language::german}) {
        SCOPED_TRACE(rawValue(language));
        // Fills the cache with a full pack first, so the removals below leave known gaps and
        // nothing else to fetch.
        const auto folder = downloader::ensureModels(language, models, Precision::int8, Placement::gpu, {}, context());
        fs::remove(folder / "constants_bin" / "bos_before_voice.bin");
        fs::remove(folder / "constants_bin" / "speaker_proj_weight.bin");
        // This table sits at the repository root and is shared by the languages, unlike the two
        // files above. It is removed in the German round as well, where it must not be fetched
        // back.
        fs::remove(localRepository() / "encoder_recover_pinv.bin");
        // The other precision's flow model, as an older cache may hold it, goes.
        fs::copy(folder / "flowlm_stepv2.mlmodelc", folder / "flowlm_step.mlmodelc", fs::copy_options::recursive);
        hub->clearLog();
        EXPECT_EQ(downloader::ensureModels(language, models, Precision::int8, Placement::gpu, {}, context()), folder);
        auto paths = fetched();
        // Sorting keeps the order of the downloads out of the comparison.
        std::sort(paths.begin(), paths.end());
        const auto sub = repoSubdirectory(language);
        // English clones through the shared encoder and needs both projection files for it; German
        // gets back only the BOS vector, although its speaker_proj_weight.bin was removed too.
        if (language == Language::english) {
            EXPECT_EQ(paths, (std::vector<std::string>{"encoder_recover_pinv.bin", sub + "/constants_bin/bos_before_voice.bin",
                                                       sub + "/constants_bin/speaker_proj_weight.bin"}));
        } else {
            EXPECT_EQ(paths, (std::vector<std::string>{sub + "/constants_bin/bos_before_voice.bin"}));
        }
        EXPECT_TRUE(fs::exists(folder / "constants_bin" / "bos_before_voice.bin"));
        EXPECT_FALSE(fs::exists(folder / "flowlm_step.mlmodelc"));
        EXPECT_TRUE(fs::exists(folder / "flowlm_stepv2.mlmodelc"));
    }
    // A back-fill the hub cannot give is a warning; the pack is still returned.
    fs::remove(repository(Repo::pocketTts) / repoSubdirectory(Language::german) / "constants_bin" / "bos_before_voice.bin");
    // The cached copy has to go as well, or there would be no gap to fill and the hub would not be
    // asked.
    fs::remove(localPack(Language::german) / "constants_bin" / "bos_before_voice.bin");
    EXPECT_EQ(downloader::ensureModels(Language::german, models, Precision::int8, Placement::gpu, {}, context()), localPack(Language::german));
    EXPECT_TRUE(loggedStartingWith("Failed to backfill bos_before_voice.bin for german: Unexpected response (status 404) while downloading "
                                   "bos_before_voice.bin (german). Cloned-voice v1 prefill will fail until this file is available"));

    // An interrupted bundle (no completeness marker) makes the pack incomplete: fetched again.
    fs::remove(localPack(Language::english) / "mimi_decoder.mlmodelc" / "coremldata.bin");
    downloader::ensureModels(Language::english, models, Precision::int8, Placement::gpu, {}, context());
    EXPECT_TRUE(fs::exists(localPack(Language::english) / "mimi_decoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(PocketTtsStore, AnIncompletePackEncoderIsFetchedOnceMoreThenTheSharedOneServes) {
    servePack(Language::french24L, true);
    // With the marker gone from the hub itself, a repeated download cannot complete the bundle
    // either.
    fs::remove(repository(Repo::pocketTts) / repoSubdirectory(Language::french24L) / "mimi_encoderv3.mlmodelc" / "coremldata.bin");
    hub->clearLog();
    EXPECT_FALSE(downloader::ensurePackMimiEncoder(Language::french24L, models, context()));
    // The first try and one repeat; after that the call gives up instead of looping.
    EXPECT_EQ(fileRequests().size(), 2u);
    EXPECT_TRUE(wasLogged("Per-language Mimi encoder unavailable or incomplete for french_24l; falling back to the shared encoder + reprojection"));

    const auto french = store(Language::french24L, Placement::gpu);
    french->loadIfNeeded();
    french->loadMimiEncoderIfNeeded();
    // This is the shared encoder's message; a pack's own encoder logs "Loading pack-local Mimi
    // encoder" with the language code.
    EXPECT_TRUE(wasLogged("Loading Mimi encoder for voice cloning..."));
    EXPECT_TRUE(french->isMimiEncoderAvailable());

    // Cancelled: thrown, not a fall-back.
    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    // Clears what the earlier tries left, so the call has a download to make and to be cancelled
    // in.
    fs::remove_all(localPack(Language::french24L) / "mimi_encoderv3.mlmodelc");
    try {
        downloader::ensurePackMimiEncoder(Language::french24L, models, context(stop.get_token()));
        ADD_FAILURE() << "not cancelled";
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
}

TEST_F(PocketTtsStore, LoadsEachPlacement) {
    servePack(Language::english);
    const auto gpu = store(Language::english, Placement::gpu);
    // A store built without a geometry takes the production one, which is why the store() helper
    // passes the pack's.
    EXPECT_EQ(PocketTtsModelStore(Language::english, models, Precision::fp16, Placement::gpu, {}).geometry(),
              PocketTtsCacheGeometry::production(Language::english));
    try {
        gpu->condStep();
        ADD_FAILURE() << "loaded";
    } catch (const PocketTTSError& error) {
        // The doubled wording is expected: description() puts "PocketTTS cond_step model not
        // loaded" between "Model" and "not found".
        EXPECT_EQ(error.description(), "Model PocketTTS cond_step model not loaded not found");
    }
    EXPECT_FALSE(gpu->isMimiEncoderAvailable());
    gpu->loadIfNeeded();
    EXPECT_TRUE(wasLogged("Loaded cond_prefill.mlmodelc (computeUnits=all)"));
    // The decoder is kept on the CPU even though this store was built with default compute units
    // and cond_prefill got "all".
    EXPECT_TRUE(wasLogged("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
    EXPECT_TRUE(wasLogged("Loading PocketTTS CoreML models (language=english, precision=fp16)..."));
    // One bundle serves both the single step and the prefill here, so their layer keys must agree
    // too.
    EXPECT_EQ(gpu->condStep().bundle(), gpu->condPrefill().bundle());
    EXPECT_TRUE(gpu->hasCondPrefill());
    EXPECT_EQ(gpu->condPrefillStepLayerKeys(), gpu->condStepLayerKeys());
    // One cache key for each of the pack's six layers, the same count that a voice snapshot has.
    EXPECT_EQ(gpu->condStepLayerKeys().cacheKeys.size(), 6u);
    EXPECT_EQ(gpu->flowLMStepLayerKeys().transformerOut, "var_100");
    EXPECT_EQ(gpu->mimiDecoderKeys().audioOutput, "audio_out");
    EXPECT_EQ(gpu->constants()->bosBeforeVoice->size(), 1024u);
    EXPECT_EQ(gpu->repoDir(), localPack(Language::english));
    EXPECT_FALSE(gpu->isMimiEncoderAvailable());  // the shared encoder comes only for cloning
    // With the log cleared, an empty request list proves that the second load did not contact the
    // hub.
    hub->clearLog();
    gpu->loadIfNeeded();
    EXPECT_TRUE(hub->requests().empty());

    // Placement and compute units are independent: the placement picks the _ane bundles, while the
    // units decide where they run, here cpuAndGPU.
    const auto ane = store(Language::english, Placement::ane, Precision::int8, PocketTtsComputeUnits::avoidNeuralEngine());
    ane->loadIfNeeded();
    EXPECT_TRUE(wasLogged("Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndGPU)"));
    EXPECT_EQ(ane->flowLMStepLayerKeys(), PocketTtsLayerKeys::aneKeys(6, PocketTtsLayerKeys::ModelKind::flowLM));
    EXPECT_EQ(ane->flowlmStep().configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);

    const auto stateful = store(Language::english, Placement::aneState);
    stateful->loadIfNeeded();
    EXPECT_TRUE(wasLogged("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
    // One bundle is loaded as two models, told apart by functionName.
    EXPECT_EQ(stateful->stateModels().prefill.configuration().functionName, "prefill");
    // This placement has no separate conditioning model. The query functions report that as false
    // or empty, while condStep() throws, so callers should ask before using it.
    EXPECT_FALSE(stateful->hasCondPrefill());
    EXPECT_FALSE(stateful->condPrefillStepLayerKeys());
    EXPECT_THROW(stateful->condStep(), PocketTTSError);

    // A runtime without stateful models: the pack is ensured first, then refused.
    platform::setSupportsLatestModelFeatures(false);
    // Emptied so that the bundle found at the end can only have come from the refused load, which
    // shows that the download precedes the check.
    fs::remove_all(models);
    try {
        store(Language::english, Placement::aneState)->loadIfNeeded();
        ADD_FAILURE() << "loaded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    }
    EXPECT_TRUE(fs::exists(localPack(Language::english) / "pocket_state.mlmodelc"));
}

TEST_F(PocketTtsStore, AFailedLoadLeavesNothingLoadedAndTheNextLoadsAgain) {
    servePack(Language::english);
    // From here on, pack means the cached folder and hides the fixture member of the same name.
    const auto pack = localPack(Language::english);
    // The cache must be complete before one bundle is spoiled, so that the store's own load finds
    // the remaining files in place.
    downloader::ensureModels(Language::english, models, Precision::fp16, Placement::gpu, {}, context());
    // The bundle is well formed but names a model that is not registered, so it passes the
    // completeness check and fails only on loading.
    platform::writeBuiltInModelBundle(pack / "mimi_decoder.mlmodelc", "no-such-registered-model");
    const auto gpu = store(Language::english, Placement::gpu);
    EXPECT_ANY_THROW(gpu->loadIfNeeded());
    // Neither the other models nor the constants may stay behind after the failure: a load counts
    // as a whole or not at all.
    EXPECT_THROW(gpu->condStep(), PocketTTSError);
    EXPECT_THROW(gpu->constants(), PocketTTSError);
    // Deleting the spoiled bundle makes the pack incomplete, so the next call on the same store
    // downloads a good copy.
    fs::remove_all(pack / "mimi_decoder.mlmodelc");
    gpu->loadIfNeeded();
    EXPECT_NO_THROW(gpu->mimiDecoder());
}

TEST_F(PocketTtsStore, VoicesAreCachedByTheNameAsGiven) {
    servePack(Language::english);
    const auto gpu = store(Language::english, Placement::gpu);
    try {
        gpu->voiceData("alba");
        ADD_FAILURE() << "found";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "PocketTTS repository not loaded");
    }
    gpu->loadIfNeeded();
    // The voice arrived with the pack; without this removal no download would be seen.
    fs::remove(gpu->repoDir() / "constants_bin" / "alba.safetensors");
    hub->clearLog();
    const auto voice = gpu->voiceData("alba");
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    // Repeats the name exactly, so it is answered from the store's cache.
    gpu->voiceData("alba");
    // The hyphen, space and dot drop out, which leads to alba.safetensors. As a new spelling it is
    // not yet cached under that name, but the file is on disk by now, so the single fetch checked
    // below still holds.
    EXPECT_EQ(gpu->voiceData("a-l b.a").cacheSnapshot, voice.cacheSnapshot);
    EXPECT_EQ(fetched(), std::vector<std::string>{repoSubdirectory(Language::english) + "/constants_bin/alba.safetensors"});
    EXPECT_TRUE(wasLogged("Downloading voice 'alba' for english from HuggingFace (alba.safetensors)..."));
    try {
        // Nothing is left of this name once the hyphens are dropped, so it is refused.
        gpu->voiceData("---");
        ADD_FAILURE() << "found";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Invalid voice name: ---");
    }
    EXPECT_ANY_THROW(gpu->voiceData("marius"));  // not on the hub

    std::stop_source stop;
    stop.request_stop();
    try {
        // The hub lacks this voice, so the test also shows that a cancelled call reports the
        // cancellation and not a missing file.
        downloader::ensureVoice("marius", Language::english, gpu->repoDir(), testing::packGeometry(Language::english), context(stop.get_token()));
        ADD_FAILURE() << "not cancelled";
    } catch (...) {
        EXPECT_TRUE(RetryPolicy::isCancellation(std::current_exception()));
    }
}

TEST_F(PocketTtsStore, EnglishClonesThroughTheSharedEncoderAndItsProjection) {
    servePack(Language::english);
    servePack(Language::french24L, true);
    // 36000 samples make 18.75 frames of 1920, which gives a prompt of 19.
    std::vector<float> samples(36000);
    // A ramp that starts again at every frame: sample 1919 is 1.919 and sample 1920 is 0.
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = 0.001f * static_cast<float>(k % 1920);

    const auto english = store(Language::english, Placement::gpu);
    english->loadIfNeeded();
    try {
        english->cloneVoice(samples);
        ADD_FAILURE() << "cloned";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
    }
    english->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(english->isMimiEncoderAvailable());
    const auto cloned = english->cloneVoice(samples);
    // Uses the same encoder without a projection, as the baseline for the comparisons below.
    const auto raw = PocketTtsVoiceCloner::cloneVoice(samples, english->mimiEncoder(), std::nullopt);
    PocketTtsVoiceCloner::SpeakerProjection projection;
    // The expected prompt is rebuilt from the files themselves: the shared table at the repository
    // root and the weights in the language's own pack.
    projection.encoderRecoverPinv = PocketTtsConstantsLoader::floatsOf(testsupport::readFile(localRepository() / "encoder_recover_pinv.bin"));
    projection.targetProj = PocketTtsConstantsLoader::floatsOf(testsupport::readFile(english->repoDir() / "constants_bin" / "speaker_proj_weight.bin"));
    EXPECT_EQ(cloned.audioPrompt, PocketTtsVoiceCloner::reproject(raw.audioPrompt, raw.promptLength, projection));

    // A projection file of the wrong size: a warning, and cloning goes on without it.
    const auto english2 = store(Language::english2026Apr, Placement::gpu);
    // Serving the pack after building the store works because nothing is fetched until
    // loadIfNeeded().
    servePack(Language::english2026Apr);
    english2->loadIfNeeded();
    english2->loadMimiEncoderIfNeeded();
    // One byte short of the 131072 that hold 32768 floats. It is written after both loads, so the
    // warning also shows that the projection is read when cloning.
    testsupport::writeFile(english2->repoDir() / "constants_bin" / "speaker_proj_weight.bin", std::string(131071, '\0'));
    EXPECT_EQ(english2->cloneVoice(samples).audioPrompt, raw.audioPrompt);
    EXPECT_TRUE(wasLogged("PocketTTS projection file speaker_proj_weight.bin has 131071 bytes, expected 131072; ignoring."));

    // The French pack's own encoder: its conditioning as it is, no projection read.
    const auto french = store(Language::french24L, Placement::gpu);
    french->loadIfNeeded();
    french->loadMimiEncoderIfNeeded();
    EXPECT_TRUE(wasLogged("Loading pack-local Mimi encoder (french_24l)..."));
    // English needs this file for its projection; taking it away must make no difference to
    // French.
    fs::remove(localRepository() / "encoder_recover_pinv.bin");
    const auto frenchVoice = french->cloneVoice(samples);
    ASSERT_EQ(frenchVoice.promptLength, 19);
    // The pack's synthetic encoder gives values 1.0 above the shared one's, so the offset tells
    // which encoder ran and that its output was not reprojected.
    EXPECT_FLOAT_EQ(frenchVoice.audioPrompt[3], raw.audioPrompt[3] + 1.0f);
}

}  // namespace
}  // namespace sonavel
