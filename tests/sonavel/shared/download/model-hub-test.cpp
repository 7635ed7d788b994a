// A catalogued repository, or one folder of it, from the loopback hub into the models
// folder: what is fetched, what is kept, what is reported, and what never happens.

#include "sonavel/shared/download/model-hub.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::patterned;
using testsupport::readFile;

const std::string vadBundle(ModelNames::VAD::sileroVadFile);

class ModelHubTest : public testing::HubFixture {
protected:
    // The base fixture goes first because serving needs what it sets up. Of the five files four
    // are wanted: the README is there to be left out, and the empty file to be created without a
    // transfer.
    void SetUp() override {
        HubFixture::SetUp();
        serve(Repo::vad, vadBundle + "/coremldata.bin", "marker");
        serve(Repo::vad, vadBundle + "/weights/weight.bin", patterned(30000));
        serve(Repo::vad, "config.json", "{}");
        serve(Repo::vad, "empty.json", "");
        serve(Repo::vad, "README.md", "not needed");
    }

    void downloadVad(DownloadProgressHandler progress = {}) {
        ModelHub::download(Repo::vad, models, std::nullopt, {}, {}, progress, std::nullopt, context());
    }
    fs::path vadFolder() const { return models / folderName(Repo::vad); }
};

// Gives paths relative to the folder with forward slashes. They are sorted because directory
// iteration has no fixed order, and folders are left out, so an empty one goes unnoticed.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The refusal must come before any side effect: even the models folder is not created.
TEST_F(ModelHubTest, OfflineModeRefusesBeforeAnyRequestLogLineOrFile) {
    ModelHub::setOfflineMode(true);
    try {
        ModelHub::download(Repo::diarizer, models, std::nullopt, {}, {}, {}, std::nullopt, context());
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Sonavel offline mode: download(" + folderName(Repo::diarizer) + ") blocked");
    }
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(logged().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(ModelHubTest, FetchesWhatTheModelsNeedAndNothingTwice) {
    std::vector<DownloadProgress> reports;
    std::mutex lock;
    downloadVad([&](const DownloadProgress& progress) {
        // The handler may be called from transfer threads, so the list is guarded.
        std::lock_guard guard(lock);
        reports.push_back(progress);
    });
    // The whole content is compared, so the README or a leftover partial file would fail this.
    EXPECT_EQ(filesBelow(vadFolder()), (std::vector<std::string>{"config.json", "empty.json", vadBundle + "/coremldata.bin",
                                                                 vadBundle + "/weights/weight.bin"}));
    EXPECT_EQ(readFile(vadFolder() / vadBundle / "weights" / "weight.bin"), patterned(30000));
    EXPECT_FALSE(fs::exists(vadFolder() / ".sonavel-revision"));  // "main" keeps no marker
    EXPECT_EQ(fileRequests().size(), 3u);  // the empty file is made, not fetched
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (DownloadProgress{0, DownloadPhase::listing()}));
    // The count is 4 files although 3 were requested, because the empty one is included. A
    // repository download ends at 0.5; the other half is kept for loading the models.
    EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(4, 4)}));
    for (const auto& report : reports) EXPECT_LE(report.fractionCompleted, 0.5);
    EXPECT_TRUE(wasLogged("Found 4 files to download"));
    EXPECT_TRUE(wasLogged("Downloaded 4/4 files"));

    hub->clearLog();
    downloadVad();
    // Speaks of file transfers alone: the second call may still ask the hub for its listing.
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_TRUE(wasLogged("Downloaded all required models for " + folderName(Repo::vad)));
}

TEST_F(ModelHubTest, ThePinnedRevisionsMarkerIsWrittenAndAnOlderFolderIsAdopted) {
    const std::string segmentation(ModelNames::Diarizer::segmentationFile);
    const std::string embedding(ModelNames::Diarizer::embeddingFile);
    for (const auto& bundle : {segmentation, embedding}) {
        serve(Repo::diarizer, bundle + "/coremldata.bin", bundle);
        // The fill depends on the first letter of the bundle's name, so weights swapped between
        // the two bundles would show.
        serve(Repo::diarizer, bundle + "/weights/weight.bin", patterned(5000, bundle[0]));
    }
    const fs::path folder = models / folderName(Repo::diarizer);
    // An older folder: one bundle as published, the other damaged, and a stray file.
    fs::create_directories(folder);
    // Copied from the folder the hub serves, so this bundle matches the published one byte for
    // byte and must not be fetched.
    fs::copy(repository(Repo::diarizer) / segmentation, folder / segmentation, fs::copy_options::recursive);
    fs::copy(repository(Repo::diarizer) / embedding, folder / embedding, fs::copy_options::recursive);
    // Keeps the published length of 5000, so the damage is visible in the content and not in the
    // size.
    testsupport::writeFile(folder / embedding / "weights" / "weight.bin", patterned(5000, 'z'));
    testsupport::writeFile(folder / "stray.bin", "old");

    ModelHub::download(Repo::diarizer, models, std::nullopt, {}, {}, {}, std::nullopt, context());
    EXPECT_EQ(readFile(folder / ".sonavel-revision"), revision(Repo::diarizer) + "\n");
    EXPECT_EQ(readFile(folder / embedding / "weights" / "weight.bin"), patterned(5000, embedding[0]));
    EXPECT_FALSE(fs::exists(folder / "stray.bin"));
    std::vector<std::string> fetched;
    for (const auto& request : fileRequests()) fetched.push_back(request.path);
    const std::string resolve = "/" + remotePath(Repo::diarizer) + "/resolve/" + revision(Repo::diarizer) + "/" + embedding;
    // Both files of the damaged bundle are fetched, though its coremldata.bin was intact: the
    // bundle is replaced as a whole. No path of the segmentation bundle appears, so that one was
    // kept. The paths carry the pinned revision, not "main".
    EXPECT_EQ(fetched, (std::vector<std::string>{resolve + "/coremldata.bin", resolve + "/weights/weight.bin"}));
}

TEST_F(ModelHubTest, ARequiredFileFoundOnlyAtTheRootKeepsItsWholePath) {
    constexpr Repo repo = Repo::nemotronStreaming560;
    const std::string sub = *subPath(repo);
    for (const auto& name : ModelNames::NemotronStreaming::requiredModels()) {
        // Left out of the subfolder, so that the copy served at the root below is the one to be
        // found.
        if (name == ModelNames::NemotronStreaming::tokenizer) continue;
        // Each file holds its own name as content, which tells later where it came from. A
        // compiled model is a folder, so it needs a file inside to exist on the hub.
        serve(repo, sub + "/" + name + (name.ends_with(".mlmodelc") ? "/coremldata.bin" : ""), name);
    }
    serve(repo, "tokenizer.json", "{\"vocab\": []}");
    serve(repo, "nemotron_coreml_1120ms/metadata.json", "another variant");
    ModelHub::download(repo, models, std::nullopt, {}, {}, {}, std::nullopt, context());
    const fs::path folder = models / folderName(repo);
    EXPECT_EQ(readFile(folder / "tokenizer.json"), "{\"vocab\": []}");
    // The text "metadata.json" is what the subfolder's copy holds; "another variant" here would
    // mean the wrong folder was used.
    EXPECT_EQ(readFile(folder / "metadata.json"), "metadata.json");
    // Covers listings as well as files: the other variant's folder is not even looked into.
    for (const auto& request : hub->requests()) EXPECT_EQ(request.path.find("1120ms"), std::string::npos);
}

TEST_F(ModelHubTest, TheTokenGoesToTheHubAloneAndContentIsCheckedAgainstTheListing) {
    // Sets the size from which the hub keeps files in LFS. The 30000-byte weights are above 1000,
    // so they are checked by SHA-256; the next test leaves this out and gets the git blob check.
    hub->configure(R"({"lfs_min_size": 1000})");
    const std::string weights = "/" + remotePath(Repo::vad) + "/resolve/main/" + vadBundle + "/weights/weight.bin";
    // The false body has the published length of 30000 bytes, so the hash is what has to catch it.
    hub->script(weights, R"([{"status": 200, "count": 0, "content_type": "application/octet-stream", "body": ")" +
                             std::string(30000, 'w') + R"("}])");
    setenv("HF_TOKEN", "secret", 1);
    try {
        downloadVad();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        EXPECT_NE(error.description().find("SHA-256 mismatch"), std::string::npos);
    }
    // Done before the checks and on both ways out of the try block, so the token does not reach
    // later tests.
    unsetenv("HF_TOKEN");
    // Content that fails the check must not be left under its final name, where a later call could
    // take it for a good file.
    EXPECT_FALSE(fs::exists(vadFolder() / vadBundle / "weights" / "weight.bin"));
    const auto requests = hub->requests();
    for (const auto& request : requests) {
        SCOPED_TRACE(request.path);
        EXPECT_EQ(request.header("Authorization"), request.origin == "hub" ? std::optional<std::string>("Bearer secret") : std::nullopt);
    }
    // Keeps the loop above from passing for lack of cases: at least one request did go to the
    // other origin, and it carried no token.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.origin == "cdn"; }));
}

TEST_F(ModelHubTest, AFileKeptInTheRepositoryItselfIsCheckedAgainstItsGitBlobId) {
    const std::string weights = "/" + remotePath(Repo::vad) + "/resolve/main/" + vadBundle + "/weights/weight.bin";
    hub->script(weights, R"([{"status": 200, "count": 0, "content_type": "application/octet-stream", "body": ")" +
                             std::string(30000, 'w') + R"("}])");
    try {
        downloadVad();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        // Git names a blob by the SHA-1 of a short header with the length, followed by the
        // content, so a plain SHA-1 of the file would not match the listing.
        EXPECT_NE(error.description().find("git blob SHA-1 mismatch"), std::string::npos) << error.description();
    }
    EXPECT_FALSE(fs::exists(vadFolder() / vadBundle / "weights" / "weight.bin"));
}

TEST_F(ModelHubTest, AListedPathOutsideTheFolderIsNeverWritten) {
    // Replaces the listing with a single entry that climbs two folders up. The entry is passed
    // over, and the call fails because the required bundle is then not listed.
    hub->script("/api/models/" + remotePath(Repo::vad) + "/tree/main",
                R"([{"status": 200, "content_type": "application/json",
                     "body": "[{\"type\": \"file\", \"path\": \"../../escaped.bin\", \"size\": 5}]"}])");
    try {
        downloadVad();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Model file not found: " + vadBundle);
    }
    // Looks both in the test's own folder and in the models folder for a file that climbed out.
    EXPECT_FALSE(fs::exists(folder / "escaped.bin"));
    EXPECT_FALSE(fs::exists(models / "escaped.bin"));
    EXPECT_TRUE(fileRequests().empty());
}

TEST_F(ModelHubTest, TwoDownloadsOfOneFolderTakeTurns) {
    // Slows the weights down so that the first transfer is still under way when the second call
    // arrives.
    hub->script("/cdn/" + remotePath(Repo::vad) + "/main/" + vadBundle + "/weights/weight.bin",
                R"([{"trickle": {"bytes": 10000, "interval": 0.05}}])");
    std::jthread first([&] { downloadVad(); });
    std::jthread second([&] { downloadVad(); });
    first.join();
    second.join();
    // Without taking turns the two calls could request up to 6 files. The threads are joined
    // first, so the count is final.
    EXPECT_EQ(fileRequests().size(), 3u);  // the second found every file in place
    EXPECT_EQ(readFile(vadFolder() / vadBundle / "weights" / "weight.bin"), patterned(30000));
}

TEST_F(ModelHubTest, AFolderIsMirroredWithParallelTransfers) {
    constexpr Repo repo = Repo::kokoroAne;
    // The sizes run from 4000 to 4005, so a file stored under another's name has the wrong
    // content; v5 must have 4005 bytes.
    for (int i = 0; i < 6; ++i) serve(repo, "voices/v" + std::to_string(i) + ".bin", patterned(4000 + i));
    serve(repo, "voices/skip/me.bin", "skipped");
    std::vector<DownloadProgress> reports;
    std::mutex lock;
    const DownloadConfig config{.maxConcurrentFiles = 3};
    ModelHub::download(repo, "voices", models, config,
                       [&](const DownloadProgress& progress) {
                           std::lock_guard guard(lock);
                           reports.push_back(progress);
                       },
                       [](std::string_view path) { return path.starts_with("voices/skip"); }, std::nullopt, context());
    // A single folder lands directly below the models folder, not below the repository's own
    // folder name.
    EXPECT_EQ(filesBelow(models / "voices").size(), 6u);
    EXPECT_EQ(readFile(models / "voices" / "v5.bin"), patterned(4005));
    // Mirroring a folder ends at 1.0, where a repository download ends at 0.5, since no loading
    // step follows.
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(6, 6)}));
    EXPECT_TRUE(wasLogged("Downloaded 5/6 voices files"));
    EXPECT_TRUE(wasLogged("Downloaded voices from " + folderName(repo)));
    // Holds for listings too: the skipped folder is not opened, rather than its files being
    // dropped afterwards.
    for (const auto& request : hub->requests()) EXPECT_EQ(request.path.find("skip"), std::string::npos);

    // The file is served, so the listing names it, but fetching it answers 404. A listed file that
    // cannot be fetched fails the whole call.
    hub->script("/" + remotePath(repo) + "/resolve/main/voices/v9.bin", R"([{"status": 404}])");
    serve(repo, "voices/v9.bin", "new");
    EXPECT_THROW(ModelHub::download(repo, "voices", models, config, {}, {}, std::nullopt, context()), DownloadError);
    // A folder name that climbs out is a caller's mistake, so it has a different exception type
    // from a failed download.
    EXPECT_THROW(ModelHub::download(repo, "../voices", models, config, {}, {}, std::nullopt, context()), std::invalid_argument);
}

TEST_F(ModelHubTest, SmallFilesAndUnjudgedFetches) {
    const std::string config = hub->hubURL() + "/" + remotePath(Repo::vad) + "/resolve/main/config.json";
    EXPECT_EQ(ModelHub::fetchFile(config, "config.json", 1, 1, context()), "{}");
    // The status and body are returned as they came: a 404 is for the caller to judge. Offline
    // mode is different and throws before any answer exists.
    const auto missing = ModelHub::fetchWithAuth(hub->hubURL() + "/" + remotePath(Repo::vad) + "/resolve/main/none.json", context());
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Entry not found"), std::string::npos);
    ModelHub::setOfflineMode(true);
    try {
        ModelHub::fetchWithAuth(config, context());
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Sonavel offline mode: fetchWithAuth(" + config + ") blocked");
    }
}

TEST_F(ModelHubTest, ClearingCachesReportsWhatWasRemoved) {
    const fs::path home = folder / "home";
    // Stands in for the process environment: no variable is set and home lies in the test's
    // folder, so clearing does not touch the user's real caches.
    const platform::FolderEnvironment environment{
        .variable = [](const std::string&) -> std::optional<std::string> { return std::nullopt; },
        .home = [home] { return home; },
    };
    const fs::path defaultModels = home / ".local" / "share" / "Sonavel" / "Models";
    // Nothing exists yet, so nothing is reported as removed, but the closing line is logged all
    // the same.
    EXPECT_TRUE(ModelHub::clearAllCaches(environment).empty());
    EXPECT_TRUE(wasLogged("All model caches cleared"));

    fs::create_directories(defaultModels / "silero-vad");
    fs::create_directories(home / ".cache" / "sonavel");
    // Returns the folders that existed, the models folder before the cache folder.
    EXPECT_EQ(ModelHub::clearAllCaches(environment), (std::vector<fs::path>{defaultModels, home / ".cache" / "sonavel"}));
    EXPECT_FALSE(fs::exists(defaultModels));

    fs::create_directories(models / folderName(Repo::vad));
    ModelHub::clearCache(Repo::vad, models);
    // The second call meets a folder that is already gone and must not fail.
    ModelHub::clearCache(Repo::vad, models);
    EXPECT_FALSE(fs::exists(models / folderName(Repo::vad)));
}

}  // namespace
}  // namespace sonavel
