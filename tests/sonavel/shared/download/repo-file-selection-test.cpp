// Which listed folders a download enters and which files it keeps, which required names
// it looks for at the root, and what an older-layout folder is checked against.

#include "sonavel/shared/download/repo-file-selection.hpp"

#include <gtest/gtest.h>

#include "sonavel/shared/download/model-registry.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// Each row builds a fresh rule and asks it about one path. The rule answers for folders as well as
// files, because a refused folder is not entered and nothing below it gets listed.
TEST(RepoFileSelectionTest, TheIncludeRuleFollowsThePatterns) {
    struct Case {
        std::optional<std::string> subPath;
        std::vector<std::string> patterns;
        // When set, loose metadata files at the root are kept without a pattern naming them, such
        // as config.json and notes.txt, but README.md is still refused.
        bool sweepsRootMetadata;
        std::string path;
        bool isDirectory;
        bool included;
    };
    // Patterns end in "/" even for plain files: "vocab.json/" has to accept the file vocab.json as
    // well as "Encoder.mlmodelc/" accepts what lies below that folder.
    const std::vector<std::string> root = {"Encoder.mlmodelc/", "vocab.json/"};
    const std::vector<std::string> ane = {"ANE/Encoder.mlmodelc/"};
    const Case cases[] = {
        {std::nullopt, root, true, "Encoder.mlmodelc", true, true},
        {std::nullopt, root, true, "Encoder.mlmodelc/weights/weight.bin", false, true},
        {std::nullopt, root, true, "vocab.json", false, true},
        {std::nullopt, root, true, "config.json", false, true},
        {std::nullopt, root, true, "notes.txt", false, true},
        {std::nullopt, root, true, "README.md", false, false},
        {std::nullopt, root, true, "Decoder.mlmodelc", true, false},
        {std::nullopt, root, false, "config.json", false, false},
        {std::nullopt, root, false, "notes.txt", false, false},
        {std::nullopt, root, false, "vocab.json", false, true},
        {"ANE", ane, true, "ANE/Encoder.mlmodelc", true, true},
        {"ANE", ane, true, "ANE/Decoder.mlmodelc", true, false},
        {"ANE", ane, true, "ANE/voices", true, true},
        {"ANE", ane, true, "ANE", true, true},
        {"ANE", ane, true, "ANE/vocab.json", false, true},
        {"ANE", ane, true, "ANE/tokenizer.model", false, true},
        {"ANE", ane, true, "ANE/vocab.txt", false, false},
        {"ANE", ane, true, "ANE/Decoder.mlmodelc/weights/weight.bin", false, false},
        {"ANE", ane, true, "vocab.json", false, false},
        {"ANE", ane, true, "other", true, false},
        {std::nullopt, {}, false, "anything/at/all", true, true},
        {std::nullopt, {}, false, "README.md", false, true},
    };
    for (const auto& c : cases) {
        // The same path appears with and without the sweep, for example config.json, so the suffix
        // tells the two rows apart in a failure message.
        SCOPED_TRACE(c.path + (c.sweepsRootMetadata ? " (sweeping)" : ""));
        const auto rule = ModelHub::repoIncludeRule(c.subPath, c.patterns, c.sweepsRootMetadata);
        EXPECT_EQ(rule(c.path, c.isDirectory), c.included);
    }
}

// Decoder.mlmodelc is absent from the listing too, yet it is not reported missing: only names that
// are not compiled model folders are looked for at the root. config.json counts as found because
// its last component matches ANE/config.json.
TEST(RepoFileSelectionTest, PlainFilesNotListedWhereExpectedAreLookedForAtTheRoot) {
    const std::vector<RemoteFile> listing{{"ANE/Encoder.mlmodelc/coremldata.bin", 1, std::nullopt}, {"ANE/config.json", 1, std::nullopt}};
    EXPECT_EQ(ModelHub::missingNames({"Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json", "config.json", "voices/af.bin"}, listing),
              (std::set<std::string>{"vocab.json", "voices/af.bin"}));
    const auto rule = ModelHub::rootRuleForMissingNames({"vocab.json", "voices/af.bin"});
    EXPECT_TRUE(rule("vocab.json", false));
    // The root rule accepts no folder, so a search for missing names stays among the root's own
    // files.
    EXPECT_FALSE(rule("voices", true));
    EXPECT_FALSE(rule("voices/af.bin", false));  // a name with "/" never matches a last component
}

// The folder on disk decides what is added to the listing. ANE/extra.json is on the hub but not on
// disk, so it is left out, and the root's vocab.json is not added because ANE/vocab.json already
// stands for that file.
TEST(RepoFileSelectionTest, AnOlderLayoutFolderIsCheckedAgainstEverythingItHolds) {
    // The keys of pages below begin with this address, so it has to be set before the lister
    // builds its URLs.
    ModelRegistry::setBaseURL("https://hub.test");
    testsupport::TemporaryFolder temporary;
    const fs::path folder = temporary / "cache";
    for (const char* file : {"Encoder.mlmodelc/coremldata.bin", "vocab.json", "old/notes.txt", "top.json"}) {
        fs::create_directories((folder / file).parent_path());
        testsupport::writeFile(folder / file, "x");
    }
    // The hub's pages by URL: the sub-folder "ANE" (listed with the legacy rule), its
    // folders, and the root.
    const std::string tree = "https://hub.test/api/models/" + remotePath(Repo::kokoroAne) + "/tree/abc";
    const std::map<std::string, std::string> pages{
        {tree + "/ANE", R"([{"type": "directory", "path": "ANE/Encoder.mlmodelc"}, {"type": "directory", "path": "ANE/old"},
                            {"type": "directory", "path": "ANE/Decoder.mlmodelc"}, {"type": "file", "path": "ANE/vocab.json"},
                            {"type": "file", "path": "ANE/extra.json"}])"},
        {tree + "/ANE/Encoder.mlmodelc", R"([{"type": "file", "path": "ANE/Encoder.mlmodelc/coremldata.bin"}])"},
        {tree + "/ANE/old", R"([{"type": "file", "path": "ANE/old/notes.txt"}])"},
        {tree, R"([{"type": "directory", "path": "ANE"}, {"type": "file", "path": "top.json"}, {"type": "file", "path": "vocab.json"}])"},
    };
    std::vector<std::string> requested;
    const HFTreeLister::PageFetch fetch = [&](const std::string& url) {
        requested.push_back(url);
        platform::HttpResponse response;
        response.status = 200;
        // at() throws for a URL without a page. ANE/Decoder.mlmodelc has none on purpose: that
        // folder is not on disk and must not be requested.
        response.body = pages.at(url);
        return response;
    };
    const std::vector<RemoteFile> listing{{"ANE/vocab.json", 1, std::nullopt}};
    const auto files = ModelHub::filesForLegacyAdoption(listing, folder, Repo::kokoroAne, "abc", "ANE", true, fetch);
    std::vector<std::string> paths;
    // Only paths are compared, since the pages give no sizes for the files they list.
    for (const auto& file : files) paths.push_back(file.path);
    // The given listing comes first, then the additions in the order their pages were read,
    // sub-folder before root. Hub paths keep their "ANE/" prefix although the files on disk lie
    // without it.
    EXPECT_EQ(paths, (std::vector<std::string>{"ANE/vocab.json", "ANE/Encoder.mlmodelc/coremldata.bin", "ANE/old/notes.txt", "top.json"}));
    EXPECT_EQ(requested, (std::vector<std::string>{tree + "/ANE", tree + "/ANE/Encoder.mlmodelc", tree + "/ANE/old", tree}));

    requested.clear();
    // With the revision "main" instead of a fixed one, the listing comes back unchanged and no
    // page is fetched.
    EXPECT_EQ(ModelHub::filesForLegacyAdoption(listing, folder, Repo::kokoroAne, "main", "ANE", true, fetch), listing);
    EXPECT_TRUE(requested.empty());
}

}  // namespace
}  // namespace sonavel
