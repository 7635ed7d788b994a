// What stays in a model folder and what goes: the revision marker, adoption of a folder
// of the older layout, completeness, purges, and folder creation that stays inside the
// models folder.

#include "sonavel/shared/download/model-cache.hpp"

#include <gtest/gtest.h>

#include "platform/digest/digest.hpp"
#include "platform/log/system-log.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "support/support.hpp"
#include "support/thrown-exceptions.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Kind = RemoteFile::ContentID::Kind;
using testsupport::readFile;

class ModelCacheTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = platform::replaceSystemLogSink(sink_); }
    void TearDown() override { platform::replaceSystemLogSink(previous_); }

    void put(const fs::path& file, std::string_view content = "x") const {
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, content);
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> messages;
        for (const auto& record : sink_->records()) messages.push_back(record.message);
        return messages;
    }

    testsupport::TemporaryFolder temporary;
    const fs::path folder = temporary / "cache";
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previous_;
};

std::string sha256Of(std::string_view content) { return platform::lowercaseHex(platform::sha256(content)); }
std::string gitBlobOf(std::string_view content) {
    return platform::lowercaseHex(platform::sha1("blob " + std::to_string(content.size()) + std::string(1, '\0') + std::string(content)));
}
RemoteFile listed(std::string path, std::string_view content) {
    return {std::move(path), static_cast<std::int64_t>(content.size()), RemoteFile::ContentID{Kind::lfsSHA256, sha256Of(content)}};
}

TEST_F(ModelCacheTest, TheMarkerDecidesWhetherAFolderIsCurrent) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::string revision;
        bool keepsFiles;
        std::optional<std::string> markerAfter;
    };
    const Case cases[] = {
        {"same revision", "abc\n", "abc", true, "abc\n"},
        {"same revision, trimmed", "abc  \n\n", "abc", true, "abc  \n\n"},
        {"other revision", "old\n", "new", false, "new\n"},
        {"main without marker", std::nullopt, "main", true, std::nullopt},
        {"main with a commit's marker", "abc\n", "main", false, std::nullopt},
        {"not UTF-8", "\xff\xfe", "abc", false, "abc\n"},
        {"pinned without marker", std::nullopt, "abc", false, "abc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        put(folder / "model.bin");
        if (c.marker) put(folder / ".sonavel-revision", *c.marker);
        ModelCache::prepareForDownload(folder, c.revision);
        EXPECT_EQ(fs::exists(folder / "model.bin"), c.keepsFiles);
        const fs::path marker = folder / ".sonavel-revision";
        EXPECT_EQ(fs::exists(marker) ? std::optional(readFile(marker)) : std::nullopt, c.markerAfter);
    }
}

TEST_F(ModelCacheTest, OnlyAPinnedFolderWithoutMarkerIsOfTheOlderLayout) {
    put(folder / "Encoder.mlmodelc" / "coremldata.bin");
    put(folder / "Encoder.mlmodelc" / "weights" / "weight.bin");
    put(folder / "vocab.json");
    put(folder / "vocab.json.partial");
    put(folder / "vocab.json.partial.etag");
    put(folder / "nested" / "notes.txt");
    fs::create_symlink(temporary.path(), folder / "outside");
    EXPECT_EQ(ModelCache::legacyCacheContents(folder, "abc"),
              (ModelCache::LegacyContents{{"Encoder.mlmodelc"}, {"nested/notes.txt", "vocab.json"}}));
    EXPECT_EQ(ModelCache::legacyCacheContents(folder, "main"), std::nullopt);
    EXPECT_EQ(ModelCache::legacyCacheContents(temporary / "absent", "abc"), std::nullopt);
    put(temporary / "Bundle.mlmodelc" / "coremldata.bin");
    EXPECT_EQ(ModelCache::legacyCacheContents(temporary / "Bundle.mlmodelc", "abc"),
              (ModelCache::LegacyContents{{""}, {"coremldata.bin"}}));
    put(folder / ".sonavel-revision", "");
    EXPECT_EQ(ModelCache::legacyCacheContents(folder, "abc"), std::nullopt);
}

TEST_F(ModelCacheTest, AdoptionKeepsWhatMatchesTheListingAndNothingOutsideIsTouched) {
    const fs::path outside = temporary / "outside";
    put(outside / "x.bin", "keep me");
    put(temporary / "victim.txt", "keep me");
    put(folder / "Encoder.mlmodelc" / "coremldata.bin", "enc");
    put(folder / "Encoder.mlmodelc" / "weights" / "weight.bin", "encoder weights");
    put(folder / "Decoder.mlmodelc" / "coremldata.bin", "dec");
    put(folder / "vocab.json", "{\"a\": 1}");
    put(folder / "vocab.json.partial", "{");
    put(folder / "config.json", "{}");
    put(folder / "extra.txt", "unlisted");
    put(folder / "extra.txt.partial", "unl");
    fs::create_symlink(outside, folder / "link");
    const std::vector<RemoteFile> listing{
        listed("Encoder.mlmodelc/coremldata.bin", "enc"),
        listed("Encoder.mlmodelc/weights/weight.bin", "encoder weights"),
        {"Decoder.mlmodelc/coremldata.bin", 4, RemoteFile::ContentID{Kind::lfsSHA256, sha256Of("dec!")}},
        {"vocab.json", 8, RemoteFile::ContentID{Kind::gitBlobSHA1, gitBlobOf("{\"a\": 1}")}},
        {"config.json", 2, std::nullopt},
        listed("link/x.bin", "keep me"),
        listed("../victim.txt", "keep me"),
    };
    ModelCache::adoptLegacyCache(folder, "abc", listing, std::nullopt);

    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_FALSE(fs::exists(folder / "Decoder.mlmodelc"));  // one file of another size takes the bundle with it
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "vocab.json.partial"));
    EXPECT_FALSE(fs::exists(folder / "config.json"));  // no content id to prove it
    EXPECT_FALSE(fs::exists(folder / "extra.txt"));
    EXPECT_FALSE(fs::exists(folder / "extra.txt.partial"));
    EXPECT_EQ(readFile(outside / "x.bin"), "keep me");
    EXPECT_EQ(readFile(temporary / "victim.txt"), "keep me");
    EXPECT_EQ(readFile(folder / ".sonavel-revision"), "abc\n");
    EXPECT_TRUE(ModelCache::isCurrent(folder, "abc"));
}

TEST_F(ModelCacheTest, ContentIdsDecideAMatchOnlyWhenWellFormed) {
    put(folder / "file.bin", "content");
    put(folder / "empty.bin", "");
    const std::string blob = gitBlobOf("content");
    std::string upper = blob;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        RemoteFile record;
        bool matches;
    };
    const Case cases[] = {
        {"git blob", {"file.bin", 7, RemoteFile::ContentID{Kind::gitBlobSHA1, blob}}, true},
        {"upper case id", {"file.bin", 7, RemoteFile::ContentID{Kind::gitBlobSHA1, upper}}, true},
        {"39 digits", {"file.bin", 7, RemoteFile::ContentID{Kind::gitBlobSHA1, blob.substr(1)}}, false},
        {"not hex", {"file.bin", 7, RemoteFile::ContentID{Kind::gitBlobSHA1, "g" + blob.substr(1)}}, false},
        {"unknown size, the digest decides", {"file.bin", -1, RemoteFile::ContentID{Kind::lfsSHA256, sha256Of("content")}}, true},
        {"other size", {"file.bin", 8, RemoteFile::ContentID{Kind::lfsSHA256, sha256Of("content")}}, false},
        {"other content", {"file.bin", 7, RemoteFile::ContentID{Kind::lfsSHA256, sha256Of("CONTENT")}}, false},
        {"empty file's blob", {"empty.bin", 0, RemoteFile::ContentID{Kind::gitBlobSHA1, platform::lowercaseHex(platform::sha1(std::string("blob 0\0", 7)))}}, true},
        {"no id", {"file.bin", 7, std::nullopt}, false},
        {"absent", {"gone.bin", 7, RemoteFile::ContentID{Kind::gitBlobSHA1, blob}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelCache::hasMatchingContent(c.record, folder / c.record.path), c.matches);
    }
}

TEST_F(ModelCacheTest, IncompleteMissingShortAndDamagedFiles) {
    put(folder / "Encoder.mlmodelc" / "coremldata.bin");
    put(folder / "Encoder.mlmodelc" / "weights" / "weight.bin.partial");
    put(folder / "Decoder.mlmodelc" / "weights" / "weight.bin");
    put(folder / "Joint.mlmodelc" / "coremldata.bin");
    put(folder / "config.json", "{}");
    put(folder / "config.json.partial");
    put(folder / "long.bin", std::string(1200, 'l'));
    {
        // An incomplete cache is the normal case before a first download: counted without a throw.
        const testsupport::ThrowCount count;
        EXPECT_EQ(ModelCache::incompleteFiles(folder, {"Encoder.mlmodelc", "Decoder.mlmodelc", "Joint.mlmodelc", "config.json",
                                                       "absent.json", "../config.json", "Absent.mlmodelc"}),
                  (std::vector<std::string>{"../config.json", "Absent.mlmodelc", "Decoder.mlmodelc", "Encoder.mlmodelc",
                                            "absent.json"}));
        EXPECT_EQ(count.thrown(), 0);
    }
    EXPECT_EQ(ModelCache::missingModels(folder, {"b.bin", "a.bin", "config.json"}), (std::vector<std::string>{"a.bin", "b.bin"}));
    try {
        ModelCache::verifyModelsPresent(folder, {"b.bin", "a.bin"});
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Model file not found: a.bin");
    }

    const std::vector<RemoteFile> remote{
        {"sub/vocab.json", 1000, std::nullopt},
        {"sub/long.bin", 1000, std::nullopt},
        {"sub/config.json", 2, RemoteFile::ContentID{Kind::gitBlobSHA1, gitBlobOf("[]")}},
        {"sub/unknown.bin", -1, std::nullopt},
    };
    EXPECT_EQ(ModelCache::undersizedFiles(remote, folder, "sub"), std::vector<std::string>{"vocab.json (0/1000 bytes)"});
    EXPECT_EQ(ModelCache::damagedFiles(remote, folder, "sub"),
              (std::vector<std::string>{"config.json", "long.bin", "unknown.bin", "vocab.json"}));
}

TEST_F(ModelCacheTest, CompiledBundlesNeedTheirMarker) {
    put(folder / "plain.bin");
    fs::create_directories(folder / "Empty.mlmodelc");
    struct Case {
        std::string name;
        ModelFileError::Case error;
        fs::path path;
        std::string description;
    };
    const Case cases[] = {
        {"Gone.mlmodelc", ModelFileError::Case::noSuchFile, folder / "Gone.mlmodelc", "Model file not found: Gone.mlmodelc"},
        {"plain.bin", ModelFileError::Case::corruptFile, folder / "plain.bin", "Model path is not a directory: plain.bin"},
        {"Empty.mlmodelc", ModelFileError::Case::corruptFile, folder / "Empty.mlmodelc" / "coremldata.bin",
         "Missing coremldata.bin in model: Empty.mlmodelc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ModelCache::validateCompiledModelLayout(folder / c.name, c.name);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& error) {
            EXPECT_EQ(error.errorCase(), c.error);
            EXPECT_EQ(error.path(), c.path);
            EXPECT_EQ(error.description(), c.description);
            EXPECT_EQ(ModelCache::isMissingFile(std::current_exception()), c.error == ModelFileError::Case::noSuchFile);
        }
    }
    EXPECT_EQ(logged(), std::vector<std::string>{"Missing coremldata.bin in Empty.mlmodelc"});
}

TEST_F(ModelCacheTest, PurgesDeleteNamedEntriesInsideTheFolderOnly) {
    put(folder / "x.mlmodelc" / "coremldata.bin");
    put(temporary / "victim.txt", "keep me");
    ModelCache::purgeCorruptedFiles({"x.mlmodelc", "../victim.txt"}, folder);
    EXPECT_FALSE(fs::exists(folder / "x.mlmodelc"));
    EXPECT_TRUE(fs::exists(temporary / "victim.txt"));
    EXPECT_EQ(logged(), (std::vector<std::string>{"Deleted corrupted cache entry at " + (folder / "x.mlmodelc").string(),
                                                  "Refusing to delete ../victim.txt: it lies outside " + folder.string()}));
    sink_->clear();
    ModelCache::purgeCorruptedCache(folder);
    ModelCache::purgeCorruptedCache(folder);  // already gone: nothing to say
    EXPECT_EQ(logged(), std::vector<std::string>{"Successfully deleted corrupted cache at " + folder.string()});
}

TEST_F(ModelCacheTest, FolderCreationReplacesBlockingItemsBelowTheModelsFolderOnly) {
    const fs::path root = temporary / "models";
    const fs::path outside = temporary / "elsewhere";
    fs::create_directories(outside);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path folder;
        bool throws;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a file in the way", [&] { put(root / "a" / "b", "file"); }, root / "a" / "b" / "c", false,
         {"Removing file blocking directory creation: " + (root / "a" / "b").string()}},
        {"a link leading outside", [&] { fs::create_directories(root); fs::create_directory_symlink(outside, root / "a"); },
         root / "a" / "c", false, {"Removing file blocking directory creation: " + (root / "a").string()}},
        {"a link to a folder inside", [&] { fs::create_directories(root / "real"); fs::create_directory_symlink(root / "real", root / "a"); },
         root / "a" / "c", false, {}},
        {"a folder outside it", [] {}, outside / "x", true, {}},
        {"a file above the models folder", [&] { put(temporary / "models", "mine"); }, root / "a", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        sink_->clear();
        c.arrange();
        if (c.throws) {
            EXPECT_ANY_THROW(ModelCache::createDirectoryRobustly(c.folder, root));
        } else {
            ModelCache::createDirectoryRobustly(c.folder, root);
            EXPECT_TRUE(fs::is_directory(c.folder));
        }
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_EQ(logged(), c.lines);
    }
    EXPECT_EQ(readFile(temporary / "models"), "mine");  // the last case's file above the models folder
}

}  // namespace
}  // namespace sonavel
