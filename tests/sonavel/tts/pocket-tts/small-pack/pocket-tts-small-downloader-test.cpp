/*
 * Checks which hub files belong to a small pack and that fetching one puts exactly those on disk.
 * The first test exercises the path rule and the required-file list without any network. The
 * second serves a pack, together with files that must be ignored, from a local hub fixture,
 * downloads it, and then stops the hub to prove that a complete pack is used from the cache.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-downloader.hpp"

#include "../../../shared/download/hub-fixture.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace downloader = PocketTtsSmallDownloader;

TEST(PocketTtsSmallDownloader, SkipRule) {
    struct Case {
        const char* path;
        bool skipped;
    };
    // Folder names are compared whole, so constants is skipped and constants_bin kept. A .DS_Store
    // is skipped at any depth, and doubled slashes make no difference.
    const std::vector<Case> cases{
        {"v4/english_2m_2026-10/pocket_state.mlmodelc/weights/weight.bin", false},
        {"v4/english_2m_2026-10/mimi_decoder.mlmodelc/model.mil", false},
        {"v4/english_2m_2026-10/mimi_encoder.mlmodelc/model.mil", true},
        {"v4/english_2m_2026-10/pocket_state.mlmodelc/inner.mlmodelc/model.mil", false},  // only the first is looked at
        {"v4/english_2m_2026-10/constants/bos_emb.bin", true},
        {"v4/english_2m_2026-10/constants_bin/bos_emb.bin", false},
        {"v4/english_2m_2026-10/manifest.json", true},
        {"v4/english_2m_2026-10/samples/alba.wav", true},
        {"v4/english_2m_2026-10/deep/er/.DS_Store", true},
        {"v4/english_2m_2026-10/pocket_state.mlpackage/Data/model.mlmodel", true},
        {"v4//english_2m_2026-10//arch.json", false},
        {"manifest.json", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(downloader::shouldSkipAsset(c.path), c.skipped) << c.path;

    // The default voice's snapshot is among the required files, so the list depends on the model:
    // this one needs default.safetensors.
    const auto files = downloader::requiredFiles(PocketTtsSmallModel::phonon31m);
    ASSERT_EQ(files.size(), 9u);
    EXPECT_EQ(files.front(), "constants_bin/default.safetensors");
    EXPECT_EQ(files.back(), "constants_bin/text_embed_table.bin");
}

class PocketTtsSmallDownload : public testing::HubFixture {
protected:
    // Each required file is served with its own relative path as content, so reading it back also
    // reveals swapped files. The unwanted files really exist on the hub, which means that their
    // absence afterwards comes from the filter.
    void servePack() {
        for (const auto& file : downloader::requiredFiles(PocketTtsSmallModel::english2m)) serve(Repo::pocketTts, sub + file, file);
        for (const char* skipped : {"manifest.json", "samples/alba.wav", "constants/old.bin", "mimi_encoder.mlmodelc/model.mil"})
            serve(Repo::pocketTts, sub + skipped, "x");
        serve(Repo::pocketTts, "v4/english_7m_2026-10/arch.json", "other pack");
    }
    // The hub prefix ends in a slash because file names are appended to it directly; the local
    // folder below repeats the same sub-path.
    const std::string sub = "v4/english_2m_2026-10/";
    const fs::path pack = models / "Models" / "pocket-tts" / "v4" / "english_2m_2026-10";
};

TEST_F(PocketTtsSmallDownload, FetchesTheSubFolderOnceAndThenUsesTheCacheAlone) {
    servePack();
    EXPECT_EQ(downloader::ensurePack(PocketTtsSmallModel::english2m, models), pack);
    for (const auto& file : downloader::requiredFiles(PocketTtsSmallModel::english2m))
        EXPECT_EQ(testsupport::readFile(pack / file), file);
    EXPECT_FALSE(fs::exists(pack / "manifest.json"));
    EXPECT_FALSE(fs::exists(pack / "samples"));
    EXPECT_FALSE(fs::exists(pack / "constants"));
    EXPECT_FALSE(fs::exists(pack / "mimi_encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(pack.parent_path() / "english_7m_2026-10"));
    EXPECT_TRUE(wasLogged("Downloading PocketTTS english_2m_2026-10 pack (v4/english_2m_2026-10)..."));

    hub.reset();  // a complete pack needs no hub
    EXPECT_EQ(downloader::ensurePack(PocketTtsSmallModel::english2m, models), pack);
    EXPECT_TRUE(wasLogged("PocketTTS english_2m_2026-10 pack found in cache"));
    // One missing required file makes the pack incomplete, so the cache no longer suffices.
    fs::remove(pack / "pocket_state.json");
    EXPECT_ANY_THROW(downloader::ensurePack(PocketTtsSmallModel::english2m, models));  // asks the stopped hub
}

}  // namespace
}  // namespace sonavel
