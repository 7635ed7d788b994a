/*
 * Loads the Chatterbox models through a test hub and checks when files are downloaded, taken from
 * the cache or repaired. The repository on the hub side is written by the test kit; copyRepository
 * puts the same files into the local cache, where a test removes or damages some before calling
 * load. The outcome is read from the log, from the requests the hub received and from the files
 * left on disk. Auxiliary files that fail to parse are fetched again once, while a model bundle
 * that fails to load is not.
 */
#include "sonavel/tts/chatterbox/chatterbox-models.hpp"

#include <gtest/gtest.h>

#include "chatterbox-test-models.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "../../shared/download/hub-fixture.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Chatterbox;

class ChatterboxModelsLoad : public testing::HubFixture {
protected:
    // The base goes first because repository() belongs to it and the kit writes there. The kit is
    // optional so that it can be built after the base is set up and destroyed before it is torn
    // down.
    void SetUp() override {
        HubFixture::SetUp();
        kit.emplace();
        kit->writeRepository(repository(Repo::chatterbox));
    }
    void TearDown() override {
        kit.reset();
        HubFixture::TearDown();
    }

    fs::path repoDir() const { return models / "chatterbox-multilingual"; }
    // A complete local copy, as an earlier download left it.
    void copyRepository() const {
        // fs::copy creates the target folder itself but not its missing parents.
        fs::create_directories(models);
        fs::copy(repository(Repo::chatterbox), repoDir(), fs::copy_options::recursive);
    }
    ChatterboxModels load() const { return ChatterboxModels::load(models, {}, kit->dimensions()); }

    // The auxiliary files fetched, in order, by their repository paths.
    std::vector<std::string> fetchedAux() {
        // Requests for other files are skipped, but a repeated request is listed twice, so
        // comparing the whole list also shows that nothing was fetched more than once.
        std::vector<std::string> paths;
        for (const auto& request : fileRequests())
            for (const std::string_view file : names::auxFiles)
                if (request.path.ends_with(file)) paths.emplace_back(file);
        return paths;
    }

    std::optional<testing::ChatterboxTestModels> kit;
};

TEST_F(ChatterboxModelsLoad, DownloadsAnEmptyCacheThenFindsItThere) {
    const auto loaded = load();
    EXPECT_TRUE(wasLogged("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"));
    EXPECT_EQ(loaded.repoDir, repoDir());
    EXPECT_EQ(loaded.tables->textEmb.rows, 60);
    EXPECT_EQ(loaded.voice->promptTokens, testing::chatterboxTestPromptTokens);
    EXPECT_EQ(loaded.tokenizer->encode("ab", "en"), (std::vector<std::int64_t>{3, 10, 11}));
    EXPECT_TRUE(loaded.decode.isStateful());
    EXPECT_EQ(loaded.flow.configuration().computeUnits, platform::ComputeUnits::cpuAndGPU);

    // Forgets the requests of the first load, so the empty list below speaks for the second load
    // alone.
    hub->clearLog();
    load();
    EXPECT_TRUE(wasLogged("Chatterbox assets found in cache at " + repoDir().string()));
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ChatterboxModelsLoad, AMissingTokenizerRunsTheHubDownloadAndFetchesOneFile) {
    copyRepository();
    fs::remove(repoDir() / names::tokenizerFile);
    load();
    EXPECT_TRUE(wasLogged("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"));
    EXPECT_FALSE(hub->requests().empty());
    // The auxiliary files still on disk are not requested again, although the load took the
    // download path.
    EXPECT_EQ(fetchedAux(), (std::vector<std::string>{std::string(names::tokenizerFile)}));
    const auto address = fileRequests().back().path;
    EXPECT_EQ(address, "/" + remotePath(Repo::chatterbox) + "/resolve/main/" + std::string(names::tokenizerFile));
    EXPECT_TRUE(wasLogged("Fetching chatterbox tokenizer/grapheme_mtl_merged_expanded_v1.json from " + hub->hubURL() + address));
}

TEST_F(ChatterboxModelsLoad, AMissingFileOnTheHubEndsTheLoad) {
    copyRepository();
    fs::remove(repoDir() / names::tokenizerFile);
    // Gone from the hub as well as from the cache, so the download is answered with 404.
    fs::remove(repository(Repo::chatterbox) / names::tokenizerFile);
    try {
        load();
        FAIL() << "loaded";
    } catch (const AssetDownloader::Error& error) {
        // The downloader's own error comes through as it is, not wrapped in a ChatterboxError.
        EXPECT_EQ(error.statusCode(), 404);
        EXPECT_STREQ(error.what(), "Unexpected response (status 404) while downloading chatterbox tokenizer/grapheme_mtl_merged_expanded_v1.json");
    }
}

TEST_F(ChatterboxModelsLoad, DamagedTablesAreDeletedAndFetchedOnce) {
    copyRepository();
    // The cache check passes because the file exists; the damage shows when it is parsed, as five
    // bytes are fewer than the eight of the header length.
    testsupport::writeFile(repoDir() / names::tablesFile, "short");
    const auto loaded = load();
    EXPECT_TRUE(wasLogged("Chatterbox assets found in cache at " + repoDir().string()));
    EXPECT_TRUE(wasLogged("Aux assets failed to load (Chatterbox asset is malformed: tables.safetensors: truncated header); re-fetching"));
    // All auxiliary files are fetched again, not just the tables that failed.
    EXPECT_EQ(fetchedAux(), (std::vector<std::string>(names::auxFiles.begin(), names::auxFiles.end())));
    EXPECT_EQ(loaded.tables->speechPos.rows, 64);
}

TEST_F(ChatterboxModelsLoad, FilesStillBadAfterTheRepairFailTheLoad) {
    copyRepository();
    // The hub's copy of the voice is damaged too.
    testsupport::writeFile(repoDir() / names::defaultVoiceFile, "12345678");
    testsupport::writeFile(repository(Repo::chatterbox) / names::defaultVoiceFile, "");
    try {
        load();
        FAIL() << "loaded";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.payload(), "voice-default.safetensors: truncated header");
    }
    // Three requests are one round over the auxiliary files; a second repair would have made it
    // six.
    EXPECT_EQ(fetchedAux().size(), 3u);
    EXPECT_TRUE(fs::exists(repoDir() / names::tablesFile));
    // The fetched file stays in place even though it could not be read.
    EXPECT_EQ(fs::file_size(repoDir() / names::defaultVoiceFile), 0u);
}

TEST_F(ChatterboxModelsLoad, OfflineTheDamageIsReportedAndNothingDeleted) {
    copyRepository();
    testsupport::writeFile(repoDir() / names::tablesFile, "short");
    HFClient::setOfflineMode(true);
    try {
        load();
        FAIL() << "loaded";
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.errorCase(), ChatterboxError::Case::malformedAsset);
        EXPECT_EQ(error.payload(), "tables.safetensors: truncated header");
    }
    EXPECT_TRUE(wasLogged("Offline mode: aux assets failed to load and re-fetch blocked. Chatterbox asset is malformed: "
                          "tables.safetensors: truncated header"));
    // The damaged file keeps its content: a repair that cannot download must not delete what is
    // there.
    EXPECT_EQ(testsupport::readFile(repoDir() / names::tablesFile), "short");
    EXPECT_TRUE(fs::exists(repoDir() / names::tokenizerFile));
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ChatterboxModelsLoad, ABundleThatCannotLoadIsNotRepaired) {
    copyRepository();
    // The bundle's folder remains, so the assets still count as cached and the failure comes
    // later, from loading the model. It ends the load without a single request.
    fs::remove(repoDir() / names::flowFile / "builtin-model.json");
    EXPECT_THROW(load(), platform::ModelError);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(ChatterboxModelsLoad, WithoutADirectoryTheSynthesisCacheIsTheRoot) {
    const fs::path home = folder / "home";
    // No variable is set and the home folder is the test's own, so the default path does not
    // depend on the machine the test runs on.
    const platform::FolderEnvironment environment{.variable = [](const std::string&) { return std::optional<std::string>(); },
                                                  .home = [home] { return home; }};
    const auto loaded = ChatterboxModels::load(std::nullopt, {}, kit->dimensions(), environment);
    EXPECT_EQ(loaded.repoDir, home / ".cache/sonavel/Models/chatterbox-multilingual");
    // A directory given is the root as it is; the cache is neither consulted nor created.
    fs::remove_all(home);
    ChatterboxModels::load(models, {}, kit->dimensions(), environment);
    EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace sonavel
