// One auxiliary file fetched into place with a single request.

#include "sonavel/shared/asset-downloader.hpp"

#include <gtest/gtest.h>

#include "download/hub-fixture.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// Serves one small JSON file from the fixture's hub and gives the tests short ways to describe and
// fetch it.
class AssetDownloaderTest : public testing::HubFixture {
protected:
    void SetUp() override {
        // An override replaces the base version, so the base setup has to be called explicitly,
        // and it comes before the file is served.
        HubFixture::SetUp();
        serve(Repo::kokoro, "lexicon.json", "{\"new\": true}");
    }
    // The file name goes only into the URL. The destination is the same for each descriptor, so a
    // request for a file that is not served still aims at the existing asset.
    AssetDownloader::Descriptor descriptor(std::string file, bool skipIfExists, AssetDownloader::TransferMode mode) const {
        return {"lexicon cache", hub->hubURL() + "/" + remotePath(Repo::kokoro) + "/resolve/main/" + file,
                destination, skipIfExists, std::move(mode)};
    }
    fs::path ensure(const AssetDownloader::Descriptor& asset) { return AssetDownloader::ensure(asset, HFClient::session(), logger); }

    // Can be initialised from `folder` because base class members are constructed before those of
    // the derived class.
    const fs::path destination = folder / "assets" / "lexicon.json";
    const AppLogger logger{"Test"};
};

TEST_F(AssetDownloaderTest, FetchesMissingOrReplacedAssetsInOneStep) {
    const auto data = AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter);
    const auto file = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
    // Both transfer modes must behave alike: one hands the writer the data, the other hands the
    // mover a file.
    for (const auto& mode : {data, file}) {
        // Removes the directory too, so the first fetch also shows that the missing parent is
        // created.
        fs::remove_all(destination.parent_path());
        hub->clearLog();
        EXPECT_EQ(ensure(descriptor("lexicon.json", true, mode)), destination);
        EXPECT_EQ(readFile(destination), "{\"new\": true}");
        // The old text differs from the served one, so reading the file tells whether it was kept
        // or fetched again.
        testsupport::writeFile(destination, "old");
        ensure(descriptor("lexicon.json", true, mode));  // present: kept, no request
        EXPECT_EQ(readFile(destination), "old");
        ensure(descriptor("lexicon.json", false, mode));
        EXPECT_EQ(readFile(destination), "{\"new\": true}");
        // A request by the skipped call in the middle would raise this to 6.
        EXPECT_EQ(hub->requests().size(), 4u);  // two files, each redirected once
        // The destination must be the only entry left, which shows that no partial or temporary
        // file stays beside it.
        for (const auto& entry : fs::directory_iterator(destination.parent_path())) EXPECT_EQ(entry.path(), destination);
    }
    EXPECT_TRUE(wasLogged("Downloading lexicon cache…"));
    EXPECT_TRUE(wasLogged("Cached lexicon cache at " + destination.string()));
}

TEST_F(AssetDownloaderTest, AFailingStatusOrOfflineModeLeavesTheDestinationAsItWas) {
    fs::create_directories(destination.parent_path());
    testsupport::writeFile(destination, "old");
    const auto file = AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover);
    try {
        // With skipIfExists false the existing file cannot end the call early, so the 404 is
        // really met.
        ensure(descriptor("missing.json", false, file));
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.description(), "Unexpected response (status 404) while downloading lexicon cache");
    }
    EXPECT_EQ(readFile(destination), "old");
    // The "Cached" line is logged only on success, so its absence confirms that the failed fetch
    // stopped before that point.
    EXPECT_FALSE(wasLogged("Cached lexicon cache at " + destination.string()));

    hub->clearLog();
    // A static switch that affects later requests too, so it is turned off again below.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(ensure(descriptor("lexicon.json", false, file)), DownloadError);
    EXPECT_THROW(AssetDownloader::fetchData(descriptor("lexicon.json", false, file).remoteURL, "lexicon cache", HFClient::session(), logger),
                 DownloadError);
    // Offline mode refuses before anything is sent, for both entry points.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_EQ(readFile(destination), "old");
    HFClient::setOfflineMode(false);
    // The same call now succeeds and returns the body, so the earlier refusal came from the switch
    // and not from the URL.
    EXPECT_EQ(AssetDownloader::fetchData(descriptor("lexicon.json", false, file).remoteURL, "lexicon cache", HFClient::session(), logger),
              "{\"new\": true}");
}

}  // namespace
}  // namespace sonavel
