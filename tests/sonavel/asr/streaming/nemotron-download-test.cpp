// The multilingual variant's download into the model cache, its cached road, the repair
// of a token table with a second blank and of a damaged cache, from a loopback hub.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/environment.hpp"
#include "support/scripted-transducer.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Manager = StreamingNemotronMultilingualAsrManager;

// The fixture puts a scripted model into the loopback hub's repository folder. The tests download
// it through the manager into the models folder, then check the cache on disk, the log text and
// the requests the hub received. The transducer is optional so that it is built in SetUp, after
// the base fixture's own setup, and not together with the members.
class NemotronVariantDownload : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        // The folder name and the chunk length agree: 112 mel frames of 10 ms are 1120 ms. Each
        // script entry is an encoder frame and a token id, so token 0 falls on frame 2 and token 1
        // on frame 5, which together read "hello world".
        transducer.emplace(repository(repo) / "multilingual/1120ms",
                           testsupport::ScriptedTransducerOptions{.chunkMelFrames = 112,
                                                              .models = {"decoder_joint"},
                                                              .script = {{2, 0}, {5, 1}}});
        // A package form beside the compiled one, which the download leaves on the hub.
        serve(repo, "multilingual/1120ms/encoder.mlpackage/builtin-model.json", "{}");
    }
    fs::path variant() const { return models / "nemotron-multilingual/multilingual/1120ms"; }
    fs::path download(const DownloadProgressHandler& progress = {}) {
        return Manager::downloadVariant("auto", 1120, models, progress);
    }
    // Loads a downloaded folder the way callers share models: preload once, then hand the result
    // to a manager. At 16 kHz a 1120 ms chunk is 17920 samples, so 20000 samples fill one chunk
    // and leave 2080 for finish to handle. Both scripted tokens lie in the first chunk's 14
    // frames.
    std::string transcribe(const fs::path& folder) {
        auto shared = Manager::preloadShared(folder, std::nullopt);
        Manager manager;
        manager.loadFromShared(shared);
        std::vector<float> audio(20000);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.17f * float(i));
        manager.process(audio);
        return manager.finish();
    }

    const Repo repo = Repo::nemotronMultilingual;
    testsupport::ScopedEnvironmentVariable rescueOff{"SONAVEL_DISABLE_BLANK_RESCUE", "1"};
    std::optional<testsupport::ScriptedTransducer> transducer;
};

TEST_F(NemotronVariantDownload, FetchesTheCompiledVariantOnceAndThenUsesTheCache) {
    // Drops switch values held from an earlier test, so that the variable set by the fixture
    // counts here. The same call at the end keeps this test's values from reaching the next one.
    NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
    int progressCalls = 0;
    auto folder = download([&](const DownloadProgress&) { ++progressCalls; });
    EXPECT_EQ(folder, variant());
    EXPECT_GT(progressCalls, 0);
    EXPECT_TRUE(fs::exists(folder / "metadata.json"));
    EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc/coremldata.bin"));
    EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
    EXPECT_EQ(transcribe(folder), "hello world");

    // Without clearing, the first download's requests would still be listed and the check for an
    // empty list below would fail.
    hub->clearLog();
    progressCalls = 0;
    EXPECT_EQ(download([&](const DownloadProgress&) { ++progressCalls; }), variant());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_TRUE(wasLogged("Using cached multilingual variant at " + variant().string()));
    NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
}

TEST_F(NemotronVariantDownload, ATokenTableWithASecondBlankIsFetchedAgain) {
    download();
    const auto tokenizer = variant() / "tokenizer.json";
    // Kept before the damage, so that the repair can be compared with the served file byte for
    // byte.
    const auto sound = testsupport::readFile(tokenizer);
    testsupport::writeFile(tokenizer, R"({"0": "x", "3": "<blank>", "8": "<blank>"})");
    EXPECT_EQ(download(), variant());
    EXPECT_EQ(testsupport::readFile(tokenizer), sound);
    // Neither a repair that works nor one that fails may leave a renamed copy beside the table;
    // the offline half checks the same.
    EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
    EXPECT_TRUE(wasLogged("Cached tokenizer.json at " + tokenizer.string() +
                          " has a corrupt duplicate '<blank>' entry — re-downloading the fixed file"));
    EXPECT_TRUE(wasLogged("Repaired tokenizer.json for multilingual/1120ms"));

    // Offline, the repair fails and the cached copy stays.
    const std::string corrupt = R"({"0": "x", "3": "<blank>", "8": "<blank>"})";
    testsupport::writeFile(tokenizer, corrupt);
    HFClient::setOfflineMode(true);
    EXPECT_EQ(download(), variant());
    EXPECT_EQ(testsupport::readFile(tokenizer), corrupt);
    EXPECT_FALSE(fs::exists(variant() / "tokenizer.json.corrupt"));
}

TEST_F(NemotronVariantDownload, ABlankOnlyAtItsOwnIdOrUnreadableFilesAreNotCorrupt) {
    download();
    const auto tokenizer = variant() / "tokenizer.json";
    // Each table must survive untouched and cause no request. The first has its second "<blank>"
    // under a key that is not a number, the second holds a value that is not a string, and the
    // third is not JSON at all.
    for (std::string table : {R"({"8": "<blank>", "x": "<blank>"})", R"({"3": 3, "4": "<blank>"})", "not json"}) {
        SCOPED_TRACE(table);
        testsupport::writeFile(tokenizer, table);
        hub->clearLog();
        download();
        EXPECT_EQ(testsupport::readFile(tokenizer), table);
        EXPECT_TRUE(fileRequests().empty());
    }
}

TEST_F(NemotronVariantDownload, ADamagedCacheIsFetchedAgainOnce) {
    download();
    // A model cut short: the bundle lost its completeness marker.
    fs::remove(variant() / "decoder_joint.mlmodelc/coremldata.bin");
    download();
    EXPECT_TRUE(fs::exists(variant() / "decoder_joint.mlmodelc/coremldata.bin"));
    EXPECT_TRUE(wasLogged("Cached multilingual variant at " + variant().string() +
                          " is damaged (decoder_joint.mlmodelc is incomplete) — downloading it again"));

    // A bundle whose manifest is unreadable fails to load; it is fetched again and loads.
    testsupport::writeFile(variant() / "encoder.mlmodelc" / platform::builtInModelManifest, "{damaged");
    // This call downloads and loads in one go, so a load failure can still lead to a fresh
    // download before it returns. A set encoder shows that the later load worked, and the manifest
    // check shows that the damaged text was replaced.
    auto shared = Manager::downloadAndPreloadShared("auto", 1120, models, std::nullopt, {});
    EXPECT_TRUE(shared.encoder);
    EXPECT_NE(testsupport::readFile(variant() / "encoder.mlmodelc" / platform::builtInModelManifest), "{damaged");
}

TEST(NemotronVariantFolders, LanguageCodesChooseTheLanguageFolder) {
    // Case and region do not matter, with either a hyphen or an underscore before the region, and
    // a longer word such as "deutsch" still gives latin. An empty code is treated like "auto".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"auto", "multilingual"}, {"ja", "multilingual"}, {"", "multilingual"}, {"EN", "latin"},
        {"en-US", "latin"},       {"deutsch", "latin"},   {"PT_br", "latin"},  {"zh", "multilingual"},
    };
    for (const auto& [code, folder] : cases) EXPECT_EQ(Manager::languageDirectory(code), folder) << code;
}

}  // namespace
}  // namespace sonavel
