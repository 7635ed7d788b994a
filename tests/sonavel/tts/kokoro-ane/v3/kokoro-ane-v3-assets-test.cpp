/*
 * Checks how the version 3 asset folder is filled, verified and repaired, and which voices and
 * paths are accepted. EnglishSet builds a small but consistent repository, with manifest, base
 * listing, vocabulary and voice, and pins its digests for as long as it lives. FakeRepository
 * serves those bytes from memory through assets::Remote, while the hub fixture serves them over
 * loopback HTTP to the live client. The request logs are the main evidence: they show which files
 * were fetched again and that a complete folder asks for nothing.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-assets.hpp"

#include <cmath>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "../../../shared/download/hub-fixture.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace assets = KokoroAneV3Assets;
using platform::JsonValue;

// Gives the SHA-256 digest of the data in lowercase hex, not the data itself in hex. Manifest
// entries, listing entries and pinned digests all use this form.
std::string hex(std::string_view data) { return platform::lowercaseHex(platform::sha256(data)); }

// A synthetic repository served from memory, every request logged.
struct FakeRepository {
    std::map<std::string, std::string> files;  // "<revision>/<path>"
    // Listing responses keyed by the complete URL, query included.
    std::map<std::string, platform::HttpResponse> pages;
    // In request order: files appear by path without their revision, listings by full URL.
    std::vector<std::string> requests;

    void put(std::string_view revision, const std::string& path, std::string bytes) { files[std::string(revision) + "/" + path] = std::move(bytes); }

    // Both functions keep this, so the repository must outlive the Remote. They log before looking
    // anything up, so failed requests are recorded too. A missing file throws, while a missing
    // page comes back as a 404 response.
    assets::Remote remote() {
        return {[this](const std::string& path, std::string_view revision) {
                    requests.push_back(path);
                    const auto found = files.find(std::string(revision) + "/" + path);
                    if (found == files.end()) throw std::runtime_error("404 " + path);
                    return found->second;
                },
                [this](const std::string& url) {
                    requests.push_back(url);
                    const auto found = pages.find(url);
                    return found == pages.end() ? platform::HttpResponse{404, {}, url, -1, "[]"} : found->second;
                }};
    }
};

// Digests are pinned through free functions rather than per object, so only one set should be
// alive at a time.
struct EnglishSet {
    FakeRepository repository;
    std::string manifestBytes;

    EnglishSet() {
        JsonValue::Array files;
        // Size and digest come from the very bytes that are stored, so each entry matches its
        // file. The repository path has the ANE-v3/ prefix and the manifest path does not; the
        // latter is also the path below the local root.
        const auto v3 = [&](const std::string& path, const std::string& bytes) {
            repository.put(assets::assetRevision, "ANE-v3/" + path, bytes);
            files.push_back(JsonValue::object({{"path", JsonValue::string(path)}, {"bytes", JsonValue::integer(static_cast<std::int64_t>(bytes.size()))},
                                               {"sha256", JsonValue::string(hex(bytes))}}));
        };
        for (const auto package : assets::requiredV3Packages) {
            v3(std::string(package) + ".mlpackage/Manifest.json", "manifest of " + std::string(package));
            v3(std::string(package) + ".mlpackage/Data/weights.bin", "weights of " + std::string(package));
        }
        v3("fast/native-source.json", "{\"parameters\": 1}");
        v3("vocab.json", std::string(assets::englishVocabBytes, 'v'));  // as published: the pinned vocabulary
        JsonValue::Array models;
        for (const auto model : assets::originalBaseModels) models.push_back(JsonValue::string(std::string(model)));
        manifestBytes = JsonValue::object({{"schema_version", JsonValue::integer(1)}, {"language", JsonValue::string("en")},
                                           {"base", JsonValue::object({{"repo_id", JsonValue::string("Corvanta/kokoro-82m-coreml")},
                                                                       {"revision", JsonValue::string(std::string(assets::baseRevision))},
                                                                       {"directory", JsonValue::string("ANE")}, {"models", JsonValue::array(models)}})},
                                           {"files", JsonValue::array(files)}})
                            .dump();
        repository.put(assets::assetRevision, "ANE-v3/manifest.json", manifestBytes);
        // The digest covers the dumped text, so it is taken after the last file is listed. Even
        // one added space or newline makes the manifest fail.
        assets::setManifestDigest(KokoroAneVariant::english, hex(manifestBytes));

        // Only the base directory and the model names are filled in, as input for packagePrefixes.
        // The base files are thus laid out under prefixes from the library's own function and not
        // a copied list.
        assets::Manifest manifest;
        manifest.base.directory = "ANE";
        manifest.base.models.assign(assets::originalBaseModels.begin(), assets::originalBaseModels.end());
        JsonValue::Array listing;
        for (const auto& prefix : assets::packagePrefixes(manifest)) {
            // The two bundle kinds have different inner layouts; the prefix ends in a slash, so
            // the slash is part of the test.
            const bool compiled = prefix.ends_with(".mlmodelc/");
            for (const char* name : compiled ? std::vector<const char*>{"coremldata.bin", "model.mil", "weights/weight.bin"}
                                             : std::vector<const char*>{"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                                        "Data/com.apple.CoreML/weights/weight.bin"}) {
                const std::string path = prefix + name;
                // The path is part of the content, so a file saved in the wrong place would show
                // up when read back.
                const std::string bytes = "base " + path;
                repository.put(assets::baseRevision, path, bytes);
                // The listing, not the manifest, carries the size and digest of base files; both
                // are computed from the stored bytes.
                listing.push_back(JsonValue::object({{"type", JsonValue::string("file")}, {"path", JsonValue::string(path)},
                                                     {"size", JsonValue::integer(static_cast<std::int64_t>(bytes.size()))},
                                                     {"lfs", JsonValue::object({{"oid", JsonValue::string(hex(bytes))}})}}));
            }
        }
        // The fake looks pages up by the whole string, so this must equal the requested URL
        // character for character, or the answer is a 404.
        const std::string page = ModelRegistry::apiModels("Corvanta/kokoro-82m-coreml",
                                                          "tree/" + std::string(assets::baseRevision) + "/ANE?recursive=true&limit=1000");
        repository.pages[page] = platform::HttpResponse{200, {}, page, -1, JsonValue::array(listing).dump()};

        // The same bytes as the vocab.json listed in the manifest, so one pinned digest fits both
        // copies.
        const std::string vocab(assets::englishVocabBytes, 'v');
        repository.put(assets::baseRevision, "ANE/vocab.json", vocab);
        assets::setEnglishVocabDigest(hex(vocab));
        // 522240 bytes are 510 rows of 256 four-byte floats. Zero bytes decode to 0.0, which is
        // finite, so the file is valid as a voice.
        repository.put(assets::baseRevision, "ANE/af_heart.bin", std::string(522240, '\0'));
    }
    // Takes back the digests pinned by the constructor, so that they don't carry over into later
    // tests.
    ~EnglishSet() {
        assets::setManifestDigest(KokoroAneVariant::english, "");
        assets::setEnglishVocabDigest("");
    }
};

// Only KokoroAneError is turned into text; any other exception escapes and fails the test.
// "(ensured)" marks a call that did not throw.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error.text();
    }
    return "(ensured)";
}

TEST(KokoroAneV3Assets, FillsAndVerifiesTheAssetFolderOnce) {
    testsupport::TemporaryFolder models;
    EnglishSet set;
    const auto root = assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote());
    // The asset revision is part of the path, so another revision would get a folder of its own.
    EXPECT_EQ(root, models / "kokoro-82m-coreml" / "ANE-v3" / std::string(assets::assetRevision) / "en");
    EXPECT_EQ(testsupport::readFile(root / "manifest.json"), set.manifestBytes);
    // Base packages lose their ANE/ prefix and go under base/, apart from the version 3 files.
    EXPECT_EQ(testsupport::readFile(root / "base" / "KokoroTail_v2.mlmodelc" / "model.mil"), "base ANE/KokoroTail_v2.mlmodelc/model.mil");
    EXPECT_EQ(testsupport::readFile(root / "vocab.json"), std::string(assets::englishVocabBytes, 'v'));
    EXPECT_TRUE(fs::exists(root / "voices" / "af_heart.bin"));
    EXPECT_TRUE(fs::exists(root / "decoder" / "KokoroDecoderPre_200.mlpackage" / "Data" / "weights.bin"));

    // A complete folder: no request at all.
    set.repository.requests.clear();
    assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote());
    EXPECT_TRUE(set.repository.requests.empty());

    // A changed manifest is fetched again; the files that still match are not.
    testsupport::writeFile(root / "manifest.json", set.manifestBytes + " ");
    // A right-sized file of other content is fetched again.
    const auto weights = root / "fast" / "KokoroAlbert_32.mlpackage" / "Data" / "weights.bin";
    std::string tampered = testsupport::readFile(weights);
    // The content starts with a lowercase w, so this changes one byte and keeps the size; only the
    // digest can reveal it.
    tampered[0] = 'W';
    testsupport::writeFile(weights, tampered);
    assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote());
    // The comparison is exact in content and order: the manifest comes first, then the one damaged
    // file. No listing URL appears, so the intact base packages were not listed again.
    EXPECT_EQ(set.repository.requests, (std::vector<std::string>{"ANE-v3/manifest.json", "ANE-v3/fast/KokoroAlbert_32.mlpackage/Data/weights.bin"}));
    EXPECT_EQ(testsupport::readFile(weights), "weights of fast/KokoroAlbert_32");

    // A compiled bundle beside a package makes the package unneeded.
    fs::remove_all(root / "fast" / "KokoroAlbert_64.mlpackage");
    // The manifest still lists the files of the removed package, yet none is requested, because
    // the compiled bundle takes its place.
    fs::create_directories(root / "fast" / "KokoroAlbert_64.mlmodelc");
    testsupport::writeFile(root / "fast" / "KokoroAlbert_64.mlmodelc" / "coremldata.bin", "compiled");
    set.repository.requests.clear();
    assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote());
    EXPECT_TRUE(set.repository.requests.empty());
}

// The same synthetic repository served by the loopback hub, listed and fetched by the live client.
class KokoroAneV3AssetsHubTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        set.emplace();
        // Keys are "<revision>/<path>" and the hub is given the path alone, so everything up to
        // the first slash is cut off. The two revisions can't collide, as their paths start with
        // ANE-v3/ and ANE/.
        for (const auto& [key, bytes] : set->repository.files) serve(Repo::kokoroAne, key.substr(key.find('/') + 1), bytes);
        // Small pages, and large-file entries for some files, so that both digests are checked.
        hub->configure(R"({"page_size": 7, "lfs_min_size": 40})");
    }
    void TearDown() override {
        // The set goes first, in reverse order of SetUp, which also takes back its pinned digests.
        set.reset();
        HubFixture::TearDown();
    }
    // Optional so that its life, and with it the pinned digests, runs from SetUp to TearDown and
    // not from the fixture's construction.
    std::optional<EnglishSet> set;
};

TEST_F(KokoroAneV3AssetsHubTest, FillsTheFolderFromTheHubThenAsksNothing) {
    // No Remote is passed here, so the library uses its own client.
    const auto root = assets::ensure(KokoroAneVariant::english, models, true);
    for (const auto& [key, bytes] : set->repository.files) {
        const std::string path = key.substr(key.find('/') + 1);
        if (path.starts_with("ANE-v3/")) {
            // Seven characters drop "ANE-v3/": the path "ANE-v3/vocab.json" is compared with
            // vocab.json in the root.
            EXPECT_EQ(testsupport::readFile(root / path.substr(7)), bytes) << path;
        } else if (path.starts_with("ANE/Kokoro")) {
            // Four characters drop "ANE/". The base vocabulary and the voice do not start with
            // ANE/Kokoro and are left out of this comparison.
            EXPECT_EQ(testsupport::readFile(root / "base" / path.substr(4)), bytes) << path;
        }
    }
    std::size_t listings = 0;
    for (const auto& request : hub->requests()) {
        // The log also holds file downloads; only API requests are listings. Each page after the
        // first must ask for the recursive tree as well.
        if (!request.path.starts_with("/api/models/")) continue;
        ++listings;
        EXPECT_NE(request.query.find("recursive=true"), std::string::npos) << request.target;
    }
    EXPECT_GT(listings, 1u);  // paged

    hub->clearLog();
    EXPECT_EQ(assets::ensure(KokoroAneVariant::english, models, true), root);
    EXPECT_TRUE(hub->requests().empty());

    // A base file that no longer matches its listing on the hub: refused, the missing copy not written.
    const auto local = root / "base" / "KokoroVocoder.mlpackage" / "Manifest.json";
    // Removing the copy forces a download; a matching local file would be kept without asking the
    // hub.
    fs::remove(local);
    serve(Repo::kokoroAne, "ANE/KokoroVocoder.mlpackage/Manifest.json", "changed on the hub");
    EXPECT_EQ(failure([&] { assets::ensure(KokoroAneVariant::english, models, true); }),
              "Checksum mismatch: base/KokoroVocoder.mlpackage/Manifest.json");
    EXPECT_FALSE(fs::exists(local));
}

TEST(KokoroAneV3Assets, RefusesWhatFailsItsCheck) {
    testsupport::TemporaryFolder models;
    EnglishSet set;
    // Without the fast vocoder nothing under decoder/ is fetched; with it, later, it is.
    const auto root = assets::ensure(KokoroAneVariant::english, models.path(), false, set.repository.remote());
    // The flag also governs single files: native-source.json lies under fast/ but is skipped along
    // with decoder/.
    EXPECT_FALSE(fs::exists(root / "decoder"));
    EXPECT_FALSE(fs::exists(root / "fast" / "native-source.json"));
    // The same folder is then completed in place, so switching the fast vocoder on later needs no
    // fresh start.
    assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote());
    EXPECT_TRUE(fs::exists(root / "decoder" / "KokoroDecoderPre_120.mlpackage" / "Manifest.json"));

    // A download that fails its check: refused, nothing written, the bad copy stays.
    const auto file = root / "fast" / "native-source.json";
    // The local copy has to be wrong for a download to happen at all. The hub's bytes are wrong
    // too, so the new copy fails against the manifest, and the check must come before the old file
    // is replaced.
    testsupport::writeFile(file, "bad local copy");
    set.repository.put(assets::assetRevision, "ANE-v3/fast/native-source.json", "tampered on the hub");
    EXPECT_EQ(failure([&] { assets::ensure(KokoroAneVariant::english, models.path(), true, set.repository.remote()); }),
              "Checksum mismatch: fast/native-source.json");
    EXPECT_EQ(testsupport::readFile(file), "bad local copy");

    // Another manifest on the hub than the pinned one.
    testsupport::TemporaryFolder other;
    // A fresh folder is used because the first one already holds a matching manifest and would not
    // fetch this one.
    set.repository.put(assets::assetRevision, "ANE-v3/manifest.json", set.manifestBytes + "\n");
    EXPECT_EQ(failure([&] { assets::ensure(KokoroAneVariant::english, other.path(), true, set.repository.remote()); }),
              "Invalid pinned v3 manifest checksum");
    // The refused manifest must not reach the disk.
    EXPECT_FALSE(fs::exists(assets::cacheDirectory(KokoroAneVariant::english, other.path()) / "manifest.json"));

    testsupport::TemporaryFolder none;
    for (const auto variant : {KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        EXPECT_THROW(assets::ensure(variant, none.path(), true, set.repository.remote()), KokoroAneError);
    }
    // Unsupported languages are refused before any folder or file is created.
    EXPECT_TRUE(fs::is_empty(none.path()));
    try {
        assets::validateVariant(KokoroAneVariant::french);
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.text(), "ANE-v3 currently supports English, Japanese and Mandarin");
    }
}

TEST(KokoroAneV3Assets, NeedsThePinnedEnglishVocabulary) {
    testsupport::TemporaryFolder models;
    EnglishSet set;
    // Must follow the set's construction, which pins the matching digest; this one replaces it, so
    // the vocabulary no longer passes.
    assets::setEnglishVocabDigest(std::string(64, '0'));
    EXPECT_EQ(failure([&] { assets::ensure(KokoroAneVariant::english, models.path(), false, set.repository.remote()); }),
              "Invalid English vocab checksum");
    // A refused vocabulary leaves no manifest.json behind in the cache folder.
    EXPECT_FALSE(fs::exists(assets::cacheDirectory(KokoroAneVariant::english, models.path()) / "manifest.json"));
}

TEST(KokoroAneV3Assets, ChecksVoicesAndTheirNames) {
    // Gives the error text, or "(valid)" for an accepted name, and checks on the way that each
    // refusal is an invalidVoicePack error.
    const auto voiceFailure = [](std::string_view name, KokoroAneVariant variant) {
        try {
            assets::validateVoice(name, variant);
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::invalidVoicePack);
            return error.text();
        }
        return std::string("(valid)");
    };
    EXPECT_EQ(voiceFailure("af_heart", KokoroAneVariant::english), "(valid)");
    EXPECT_EQ(voiceFailure("zm_010", KokoroAneVariant::mandarin), "(valid)");
    EXPECT_EQ(voiceFailure("zf_001", KokoroAneVariant::english), "Voice 'zf_001' does not belong to english");
    // Capitals and hyphens are refused even when the rest of the name fits the language.
    EXPECT_EQ(voiceFailure("AF_heart", KokoroAneVariant::english), "Voice 'AF_heart' does not belong to english");
    EXPECT_EQ(voiceFailure("af-heart", KokoroAneVariant::english), "Voice 'af-heart' does not belong to english");
    // The name becomes part of a file path, so separators and parent steps must be refused despite
    // the valid start.
    EXPECT_EQ(voiceFailure("jf_alpha/../x", KokoroAneVariant::japanese), "Voice 'jf_alpha/../x' does not belong to japanese");
    // An unsupported language gets its own message and not the one about belonging.
    EXPECT_EQ(voiceFailure("ef_dora", KokoroAneVariant::spanish), "Unsupported ANE-v3 language");

    // English JSON voices: rows "1" to "510" of 256 finite numbers.
    JsonValue::Object rows;
    for (int row = 1; row <= 510; ++row) {
        JsonValue::Array values;
        // Each value encodes its place: row 2, column 0 is 2.0. All of them fit a float exactly,
        // so the comparison below needs no tolerance.
        for (int k = 0; k < 256; ++k) values.push_back(JsonValue::number(row + k / 1024.0));
        rows.emplace_back(std::to_string(row), JsonValue::array(values));
    }
    rows.emplace_back("extra", JsonValue::string("ignored"));
    const auto bytes = assets::decodeEnglishVoice(JsonValue::object(rows).dump());
    ASSERT_EQ(bytes.size(), 522240u);
    float first = 0;
    // Byte 1024 is where the second row begins. Reading 2.0 there shows that rows follow their
    // numbers; in text order "10" would come after "1" and give 10.0.
    std::memcpy(&first, bytes.data() + 4 * 256, 4);
    EXPECT_EQ(first, 2.0f);
    auto missing = rows;
    // Rows start at "1" and keep their insertion order, so index 299 holds key "300".
    missing.erase(missing.begin() + 299);
    EXPECT_EQ(failure([&] { assets::decodeEnglishVoice(JsonValue::object(missing).dump()); }), "Invalid English voice row 300");
    auto shortRow = rows;
    // Index 4 is row "5", now one value short of 256.
    shortRow[4].second = JsonValue::array(JsonValue::Array(255, JsonValue::number(0.0)));
    EXPECT_EQ(failure([&] { assets::decodeEnglishVoice(JsonValue::object(shortRow).dump()); }), "Invalid English voice row 5");
    EXPECT_EQ(failure([] { assets::decodeEnglishVoice("{}"); }), "Invalid English voice row 1");

    // The top of the folder first, then voices/; a file holding a NaN counts as missing.
    testsupport::TemporaryFolder root;
    FakeRepository repository;
    std::string good(522240, '\0');
    repository.put(assets::baseRevision, "ANE-ja/voices/jf_alpha.bin", good);
    std::string withNan = good;
    const float nan = NAN;
    // Byte 400 is float number 100 counted from zero. The size stays right, so only a look at the
    // values finds the NaN.
    std::memcpy(withNan.data() + 400, &nan, 4);
    testsupport::writeFile(root / "jf_alpha.bin", withNan);
    EXPECT_EQ(assets::ensureVoice("jf_alpha", KokoroAneVariant::japanese, root.path(), repository.remote()), root / "voices" / "jf_alpha.bin");
    EXPECT_EQ(repository.requests, std::vector<std::string>{"ANE-ja/voices/jf_alpha.bin"});
    // The bad file at the top is passed over, not repaired: the download went to voices/ and this
    // copy is unchanged.
    EXPECT_EQ(testsupport::readFile(root / "jf_alpha.bin"), withNan);
    testsupport::writeFile(root / "jf_alpha.bin", good);
    // voices/ also holds a good copy by now, so this result shows that the top of the folder wins.
    EXPECT_EQ(assets::ensureVoice("jf_alpha", KokoroAneVariant::japanese, root.path(), repository.remote()), root / "jf_alpha.bin");
    // 100 bytes instead of 522240, so the size check fails.
    repository.put(assets::baseRevision, "ANE-zh/voices/zf_001.bin", std::string(100, '\0'));
    EXPECT_EQ(failure([&] { assets::ensureVoice("zf_001", KokoroAneVariant::mandarin, root.path(), repository.remote()); }),
              "Invalid downloaded voice size");

    // A parent step in the path is refused before a URL is built from it.
    EXPECT_EQ(failure([] { assets::remoteURL("a/../b", assets::baseRevision); }), "Unsafe asset path: a/../b");
    EXPECT_EQ(assets::remoteURL("ANE/vocab.json", "rev"), ModelRegistry::baseURL() + "/Corvanta/kokoro-82m-coreml/resolve/rev/ANE/vocab.json");
}

}  // namespace
}  // namespace sonavel
