#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace downloader = KokoroAneResourceDownloader;

class KokoroAneResourceDownloaderTest : public testing::HubFixture {};

TEST_F(KokoroAneResourceDownloaderTest, FetchesLexiconCachesOnceIntoTheSharedFolder) {
    serve(Repo::kokoro, "fr_lexicon_cache.json", "{\"lower\": {}}");
    const auto file = downloader::ensureLexiconCache("fr_lexicon_cache.json", models);
    EXPECT_EQ(file, models / "kokoro" / "fr_lexicon_cache.json");
    EXPECT_EQ(testsupport::readFile(file), "{\"lower\": {}}");
    const auto requests = fileRequests().size();
    EXPECT_GT(requests, 0u);
    // Present: used as it is, no request.
    testsupport::writeFile(file, "kept");
    EXPECT_EQ(downloader::ensureLexiconCache("fr_lexicon_cache.json", models), file);
    EXPECT_EQ(fileRequests().size(), requests);
    EXPECT_EQ(testsupport::readFile(file), "kept");
    // A missing file on the hub is the downloader's error.
    EXPECT_ANY_THROW(downloader::ensureLexiconCache("es_lexicon_cache.json", models));
}

TEST_F(KokoroAneResourceDownloaderTest, RefusesNamesThatAreNotOnePlainFileName) {
    for (const char* name : {"../secret.json", "sub/file.json", "/etc/passwd", "", "a%2fb.json", "."}) {
        SCOPED_TRACE(name);
        try {
            downloader::ensureLexiconCache(name, models);
            ADD_FAILURE() << "fetched";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::downloadFailed);
            EXPECT_EQ(error.text(), std::string("Unsafe asset path: ") + name);
        }
    }
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(models / "kokoro"));
}

TEST_F(KokoroAneResourceDownloaderTest, TheEnglishLexiconNeverFails) {
    EXPECT_EQ(downloader::ensureEnglishLexicon(models, false), std::nullopt);
    bool warned = false;
    for (const auto& message : logged()) warned = warned || message.starts_with("English lexicon cache unavailable (");
    EXPECT_TRUE(warned);
    serve(Repo::kokoro, "gb_lexicon_cache.json", "{}");
    EXPECT_EQ(downloader::ensureEnglishLexicon(models, true), models / "kokoro");
    EXPECT_TRUE(fs::exists(models / "kokoro" / "gb_lexicon_cache.json"));
}

}  // namespace
}  // namespace sonavel
