/*
 * Checks how the base folder's file index is built, kept and used to verify content. A listing is
 * made up as JSON entries, served page by page from an in-memory hub through the fetch callback,
 * and handed to `baseIndex` with an empty temporary folder as its cache. The tests then compare
 * the returned files, the number of requests and the `base-index-v3.json` left on disk. A listing
 * must be complete and acceptable before it is cached, so the refusal cases look at the disk as
 * well as the message.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-base-index.hpp"

#include <map>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace assets = KokoroAneV3Assets;
using platform::JsonValue;

// Only the directory varies between tests; the model list is the full `originalBaseModels`,
// because a shorter one would yield fewer prefixes and break the count of 21 files.
assets::Manifest manifestFor(const std::string& directory) {
    assets::Manifest manifest;
    manifest.schemaVersion = 1;
    manifest.base.directory = directory;
    manifest.base.models.assign(assets::originalBaseModels.begin(), assets::originalBaseModels.end());
    return manifest;
}

// Every required file of every package of the base folder, and some that are not needed.
std::vector<JsonValue> completeListing(const assets::Manifest& manifest) {
    std::vector<JsonValue> entries;
    // Each file carries two different digests, 40 times 'a' as the plain oid and 64 times 'b'
    // under `lfs`, so a test can tell which of them ended up in `lfsOid`.
    const auto file = [&](const std::string& path) {
        entries.push_back(JsonValue::object({{"type", JsonValue::string("file")}, {"path", JsonValue::string(path)},
                                             {"size", JsonValue::integer(4)}, {"oid", JsonValue::string(std::string(40, 'a'))},
                                             {"lfs", JsonValue::object({{"oid", JsonValue::string(std::string(64, 'b'))}, {"size", JsonValue::integer(4)}})}}));
    };
    // This path starts with a package prefix, so a filter on prefixes alone would keep it; it has
    // to be dropped for its type.
    entries.push_back(JsonValue::object({{"type", JsonValue::string("directory")}, {"path", JsonValue::string(manifest.base.directory + "/KokoroAlbert.mlpackage/")}}));
    for (const auto& prefix : assets::packagePrefixes(manifest)) {
        // Compiled bundles and source packages hold different files, but three each, which makes 7
        // * 3 = 21 entries to keep out of the 24 listed.
        if (prefix.ends_with(".mlmodelc/")) {
            for (const char* name : {"coremldata.bin", "model.mil", "weights/weight.bin"}) file(prefix + name);
        } else {
            for (const char* name : {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel", "Data/com.apple.CoreML/weights/weight.bin"}) file(prefix + name);
        }
    }
    file(manifest.base.directory + "/voices/af_heart.bin");
    file(manifest.base.directory + "/KokoroOther.mlpackage/Manifest.json");
    return entries;
}

// Pages served from memory by URL; every request is counted.
struct FakeHub {
    std::map<std::string, platform::HttpResponse> pages;
    std::vector<std::string> requested;
    // The returned callback holds a pointer to this hub, so the hub must outlive it and stay in
    // place while it is in use.
    assets::PageFetch fetch() {
        return [this](const std::string& url) {
            // Recorded before the lookup, so a request for an unknown URL counts too, although it
            // is answered with a 404.
            requested.push_back(url);
            const auto found = pages.find(url);
            if (found == pages.end()) return platform::HttpResponse{404, {}, url, -1, "{}"};
            return found->second;
        };
    }
    // The next page is announced through the `Link` header, not in the body, so the code under
    // test has to parse that header to go on.
    void page(const std::string& url, const std::vector<JsonValue>& entries, std::optional<std::string> next = std::nullopt, int status = 200) {
        platform::HttpResponse response{status, {}, url, -1, JsonValue::array(entries).dump()};
        if (next) response.headers.add("Link", "<" + *next + ">; rel=\"next\"");
        pages[url] = std::move(response);
    }
};

// The hub finds pages by the exact string, so this must equal the first URL `baseIndex` asks for,
// down to the order of the query parameters; any difference ends in a 404.
std::string firstPage(const std::string& directory) {
    return ModelRegistry::apiModels("Corvanta/kokoro-82m-coreml",
                                    "tree/006395f65025af251858b1ab0a7178a6a1e73f9f/" + directory + "?recursive=true&limit=1000");
}

// Returns the error text, or a marker that equals no expected message when nothing was thrown.
// Exceptions of another type pass through and fail the test.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error.text();
    }
    return "(listed)";
}

TEST(KokoroAneV3BaseIndex, NamesThePackageFoldersOfEachBaseFolder) {
    EXPECT_EQ(assets::packagePrefixes(manifestFor("ANE")),
              (std::vector<std::string>{"ANE/KokoroAlbert.mlpackage/", "ANE/KokoroPostAlbert.mlpackage/", "ANE/KokoroAlignment.mlpackage/",
                                        "ANE/KokoroProsody_v2.mlmodelc/", "ANE/KokoroNoise_v2.mlpackage/", "ANE/KokoroVocoder.mlpackage/",
                                        "ANE/KokoroTail_v2.mlmodelc/"}));
    // Index 4 is the noise model: a compiled bundle in this folder, a source package in the one
    // above.
    EXPECT_EQ(assets::packagePrefixes(manifestFor("ANE-zh"))[4], "ANE-zh/KokoroNoise_v2.mlmodelc/");
}

TEST(KokoroAneV3BaseIndex, ListsThePinnedFolderOnceAndKeepsThePackagesFiles) {
    testsupport::TemporaryFolder root;
    const auto manifest = manifestFor("ANE-zh");
    const auto entries = completeListing(manifest);
    FakeHub hub;
    const std::string second = firstPage("ANE-zh") + "&cursor=2";
    // The first ten entries are the directory and the nine files of three packages; the other
    // fourteen follow on the second page. Completeness can therefore be judged only after both
    // pages are joined.
    hub.page(firstPage("ANE-zh"), std::vector<JsonValue>(entries.begin(), entries.begin() + 10), second);
    hub.page(second, std::vector<JsonValue>(entries.begin() + 10, entries.end()));
    const auto index = assets::baseIndex(manifest, root.path(), hub.fetch());
    EXPECT_EQ(index.size(), 21u);  // seven folders of three files; the directory, the voice and the other package dropped
    for (const auto& file : index) EXPECT_EQ(file.type, "file");
    EXPECT_EQ(index.front().lfsOid, std::string(64, 'b'));
    EXPECT_EQ(hub.requested.size(), 2u);
    // Later runs read the kept index and ask the hub nothing.
    EXPECT_EQ(assets::baseIndex(manifest, root.path(), hub.fetch()), index);
    EXPECT_EQ(hub.requested.size(), 2u);
    // The file on disk holds the 21 filtered entries, not the 24 listed.
    const auto cached = JsonValue::parse(testsupport::readFile(root / "base-index-v3.json"));
    EXPECT_EQ(cached.asArray().size(), 21u);
}

TEST(KokoroAneV3BaseIndex, RefusesBadListings) {
    const auto manifest = manifestFor("ANE");
    const auto entries = completeListing(manifest);
    const std::string first = firstPage("ANE");
    struct Case {
        const char* name;
        std::function<void(FakeHub&)> serve;
        std::string message;
        std::size_t requests;
    };
    // The lambdas refer to `first` and `entries` by reference, so both must outlive the table. The
    // two pagination cases with a foreign target expect one request, which shows the link is
    // refused before it is followed. A 206 is refused like a 404, although it is a success code,
    // since a partial page could hide files.
    const Case cases[] = {
        {"repeated", [&](FakeHub& hub) { hub.page(first, entries, first); }, "Repeated asset listing page", 1},
        {"foreign host", [&](FakeHub& hub) { hub.page(first, entries, "https://elsewhere.example/api/models/Corvanta/kokoro-82m-coreml/tree/x"); },
         "Invalid pagination URL", 1},
        {"other repository", [&](FakeHub& hub) { hub.page(first, entries, ModelRegistry::apiModels("Corvanta/other", "tree/x")); },
         "Invalid pagination URL", 1},
        {"404", [&](FakeHub& hub) { hub.page(first, entries, std::nullopt, 404); }, "Unable to list pinned base packages", 1},
        {"206", [&](FakeHub& hub) { hub.page(first, entries, std::nullopt, 206); }, "Unable to list pinned base packages", 1},
        {"incomplete", [&](FakeHub& hub) {
             auto missing = entries;
             // One file of 21 is missing, and its package still has two others, so finding some
             // file under each prefix is not enough.
             std::erase_if(missing, [](const JsonValue& e) { return e.at("path").asString() == "ANE/KokoroVocoder.mlpackage/Data/com.apple.CoreML/weights/weight.bin"; });
             hub.page(first, missing);
         }, "Pinned base packages are incomplete", 1},
        {"unsafe", [&](FakeHub& hub) {
             auto unsafe = entries;
             // The path begins with a valid package prefix and leaves it through `..`, so it must
             // be refused rather than kept or silently skipped.
             unsafe.push_back(JsonValue::object({{"type", JsonValue::string("file")}, {"path", JsonValue::string("ANE/KokoroAlbert.mlpackage/../x")}}));
             hub.page(first, unsafe);
         }, "Unsafe asset path: ANE/KokoroAlbert.mlpackage/../x", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps an index cached by one from answering the next
        // without a request.
        testsupport::TemporaryFolder root;
        FakeHub hub;
        c.serve(hub);
        EXPECT_EQ(refusal([&] { assets::baseIndex(manifest, root.path(), hub.fetch()); }), c.message);
        EXPECT_EQ(hub.requested.size(), c.requests);
        // A refused listing must leave no cache behind, or the next run would read it instead of
        // asking the hub.
        EXPECT_FALSE(std::filesystem::exists(root / "base-index-v3.json"));
    }

    // A cached index that does not decode is listed afresh; one that is incomplete fails.
    testsupport::TemporaryFolder root;
    FakeHub hub;
    hub.page(first, entries);
    testsupport::writeFile(root / "base-index-v3.json", "{not json");
    EXPECT_EQ(assets::baseIndex(manifest, root.path(), hub.fetch()).size(), 21u);
    // An empty array decodes well, so it is taken as the index and found incomplete. The hub still
    // serves a good page here, which shows that this case is not listed afresh.
    testsupport::writeFile(root / "base-index-v3.json", "[]");
    EXPECT_EQ(refusal([&] { assets::baseIndex(manifest, root.path(), hub.fetch()); }), "Pinned base packages are incomplete");
    EXPECT_EQ(testsupport::readFile(root / "base-index-v3.json"), "[]");
}

TEST(KokoroAneV3BaseIndex, ChecksContentBySizeThenDigest) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "data", "weights!");
    // `git hash-object` gives the blob id, a hash over a short header and the content, which
    // differs from a plain hash of the file. The cut to 40 characters drops the newline.
    const auto blob = testsupport::runCommand({"git", "hash-object", (folder / "data").string()}).output.substr(0, 40);
    const auto sha = testsupport::runCommand({"sha256sum", (folder / "data").string()}).output.substr(0, 64);
    const assets::TreeFile plain{"file", "p", 8, blob, std::nullopt};
    EXPECT_TRUE(assets::matches("weights!", plain));
    // The length is still 8, so the size check passes and the digest has to find the changed
    // character.
    EXPECT_FALSE(assets::matches("weights?", plain));
    // A missing size is refused even with the right blob id, and below a missing digest even with
    // the right size: what cannot be checked does not match.
    EXPECT_FALSE(assets::matches("weights!", {"file", "p", std::nullopt, blob, std::nullopt}));
    EXPECT_FALSE(assets::matches("weights!", {"file", "p", 8, std::nullopt, std::nullopt}));
    // Large-file content is checked by its SHA-256 alone.
    EXPECT_TRUE(assets::matches("weights!", {"file", "p", 8, std::string(40, '0'), sha}));
    // The correct blob id does not help once a SHA-256 is given and differs.
    EXPECT_FALSE(assets::matches("weights!", {"file", "p", 8, blob, std::string(64, '0')}));
    EXPECT_TRUE(assets::matches("", {"file", "p", 0, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", std::nullopt}));
}

}  // namespace
}  // namespace sonavel
