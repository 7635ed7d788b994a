/*
 * Builds a model repository in memory whose listing, digests and bytes agree, so that a store can
 * fetch from it and check what it gets. The constructor registers built-in models, files their
 * bundles under revision and path, then derives the listing page and the version 3 manifest from
 * those same bytes. remote() answers from the two maps and counts the requests, while publish()
 * writes the files to disk instead. The digests live outside the object, so the constructor sets
 * them and the destructor resets them.
 */
#include "kokoro-v3-asset-set.hpp"

#include <bit>
#include <cstdint>

#include "platform/digest/digest.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"
#include "support/support.hpp"

namespace sonavel::testing_kokoro {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::JsonValue;
using platform::MultiArray;
using platform::MultiArrayDataType;

namespace {

std::string hex(std::string_view data) { return platform::lowercaseHex(platform::sha256(data)); }

std::string manifestOf(std::string_view modelName) { return JsonValue::object({{"model", JsonValue::string(std::string(modelName))}}).dump(); }

}  // namespace

// The order fixes the ids: a to z are 1 to 26, A to Z 27 to 52 and the twelve others 53 to 64.
// Tests derive an id from a letter's distance to 'a', so new symbols belong at the end.
const std::vector<std::string>& vocabularySymbols() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> all;
        for (char c = 'a'; c <= 'z'; ++c) all.emplace_back(1, c);
        for (char c = 'A'; c <= 'Z'; ++c) all.emplace_back(1, c);
        for (const char* other : {" ", ".", ",", "!", "?", ";", ":", "ə", "ɾ", "ˈ", "ɛ", "ʃ"}) all.emplace_back(other);
        return all;
    }();
    return symbols;
}

std::string vocabularyJson(std::size_t bytes) {
    JsonValue::Object vocab;
    const auto& symbols = vocabularySymbols();
    for (std::size_t k = 0; k < symbols.size(); ++k) vocab.emplace_back(symbols[k], JsonValue::integer(static_cast<std::int64_t>(k + 1)));
    std::string json = JsonValue::object(vocab).dump();
    // Trailing spaces are valid JSON whitespace, so padding changes the size and digest but not
    // the content. A text already longer than bytes is returned uncut.
    if (json.size() < bytes) json += std::string(bytes - json.size(), ' ');
    return json;
}

std::string voicePackBytes() {
    std::string bytes;
    // 510 rows of 256 floats of 4 bytes make 522240.
    bytes.reserve(522240);
    for (int row = 0; row < 510; ++row) {
        for (int column = 0; column < 256; ++column) {
            // The low byte goes first, so the pack is little-endian on every host. Row 2, column 3
            // holds 0.002003.
            const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(row / 1000.0 + column / 1e6));
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
        }
    }
    return bytes;
}

void V3AssetSet::put(std::string_view revision, const std::string& path, std::string bytes) {
    files_[std::string(revision) + "/" + path] = std::move(bytes);
}

V3AssetSet::V3AssetSet(const std::string& prefix, StageScript& script, const fs::path& scratch, KokoroAneVariant variant,
                       const std::map<KokoroAneStage, fs::path>& compiledBundles)
    : variant_(variant) {
    namespace assets = KokoroAneV3Assets;
    makeStageModels(scratch, prefix, script);  // registers the seven stages

    // Base packages as the base index lists them; the two compiled stages as bundles.
    assets::Manifest manifest;
    manifest.base.directory = "ANE";
    manifest.base.models.assign(assets::originalBaseModels.begin(), assets::originalBaseModels.end());
    JsonValue::Array listing;
    const auto prefixes = assets::packagePrefixes(manifest);
    // Prefixes and stages are paired by index, so packagePrefixes must list the packages in the
    // order of allKokoroAneStages.
    for (std::size_t k = 0; k < prefixes.size(); ++k) {
        const auto& folder = prefixes[k];
        const std::string model = prefix + std::string(rawValue(allKokoroAneStages[k]));
        std::map<std::string, std::string> contents{{std::string(platform::builtInModelManifest), manifestOf(model)}};
        const auto own = compiledBundles.find(allKokoroAneStages[k]);
        // A supplied bundle replaces the scripted one whole, manifest included, so that its own
        // program is what loads. One given for a stage listed as a package is ignored.
        if (own != compiledBundles.end() && folder.ends_with(".mlmodelc/")) {
            contents.clear();
            for (const auto& entry : fs::recursive_directory_iterator(own->second)) {
                if (entry.is_regular_file()) contents[entry.path().lexically_relative(own->second).generic_string()] = testsupport::readFile(entry.path());
            }
        } else if (folder.ends_with(".mlmodelc/")) {
            contents.insert({{"coremldata.bin", "marker"}, {"model.mil", "program"}, {"weights/weight.bin", "w"}});
        } else {
            contents.insert({{"Manifest.json", "{}"}, {"Data/com.apple.CoreML/model.mlmodel", "m"}, {"Data/com.apple.CoreML/weights/weight.bin", "w"}});
        }
        for (const auto& [name, bytes] : contents) {
            const std::string path = folder + name;
            // Size and oid come from the bytes that are served, so a download check against the
            // listing passes.
            listing.push_back(JsonValue::object({{"type", JsonValue::string("file")}, {"path", JsonValue::string(path)},
                                                 {"size", JsonValue::integer(static_cast<std::int64_t>(bytes.size()))},
                                                 {"lfs", JsonValue::object({{"oid", JsonValue::string(hex(bytes))}})}}));
            put(assets::baseRevision, path, bytes);
        }
    }
    // The page is looked up by its full URL, so this query must match the downloader's character
    // for character; otherwise remote() answers 404.
    const std::string page = ModelRegistry::apiModels(std::string(assets::repoId),
                                                      "tree/" + std::string(assets::baseRevision) + "/ANE?recursive=true&limit=1000");
    pages_[page] = JsonValue::array(listing).dump();

    // Albert buckets; the decoder buckets, generator and native source are listed but unused here.
    JsonValue::Array files;
    // Stores a file and records its size and digest for the manifest. Each call has to come before
    // manifestBytes is built, or the file is served without being listed.
    const auto v3 = [&](const std::string& path, const std::string& bytes) {
        put(assets::assetRevision, assets::prefix(variant) + "/" + path, bytes);
        files.push_back(JsonValue::object({{"path", JsonValue::string(path)}, {"bytes", JsonValue::integer(static_cast<std::int64_t>(bytes.size()))},
                                           {"sha256", JsonValue::string(hex(bytes))}}));
    };
    for (const int bucket : {32, 64}) {
        BuiltInModel albert;
        // The inputs are ignored: the output is 0.5 throughout, 32 * 768 = 24576 values for the
        // smaller bucket.
        albert.functions["main"].run = [bucket](const FeatureProvider&, platform::ModelState*) {
            auto out = MultiArray::make({1, static_cast<std::size_t>(bucket), 768}, MultiArrayDataType::float32);
            platform::writeFloats(*out, std::vector<float>(static_cast<std::size_t>(bucket) * 768, 0.5f));
            return BuiltInModel::Outputs{{"bert_dur", out}};
        };
        const std::string name = prefix + "albert-" + std::to_string(bucket);
        platform::registerBuiltInModel(name, std::move(albert));
        const std::string package = "fast/KokoroAlbert_" + std::to_string(bucket) + ".mlpackage/";
        v3(package + std::string(platform::builtInModelManifest), manifestOf(name));
        v3(package + "Manifest.json", "{}");
    }
    for (const auto package : {"fast/KokoroSourceGenerator", "decoder/KokoroDecoderPre_120", "decoder/KokoroDecoderPre_200"}) {
        v3(std::string(package) + ".mlpackage/Manifest.json", "{}");
    }
    v3("fast/native-source.json", "{}");
    // The English vocabulary is not a version 3 asset here; it is put in the base tree further
    // down, padded to its pinned size.
    if (variant != KokoroAneVariant::english) v3("vocab.json", vocabularyJson());
    JsonValue::Array models;
    for (const auto model : assets::originalBaseModels) models.push_back(JsonValue::string(std::string(model)));
    const std::string manifestBytes =
        JsonValue::object({{"schema_version", JsonValue::integer(1)}, {"language", JsonValue::string(std::string(*assets::languageCode(variant)))},
                           {"base", JsonValue::object({{"repo_id", JsonValue::string(std::string(assets::repoId))},
                                                       {"revision", JsonValue::string(std::string(assets::baseRevision))},
                                                       {"directory", JsonValue::string("ANE")}, {"models", JsonValue::array(models)}})},
                           {"files", JsonValue::array(files)}})
            .dump();
    // The manifest goes through put directly, as it cannot list its own digest.
    put(assets::assetRevision, assets::prefix(variant) + "/manifest.json", manifestBytes);
    assets::setManifestDigest(variant, hex(manifestBytes));

    const std::string vocab = vocabularyJson(assets::englishVocabBytes);
    put(assets::baseRevision, "ANE/vocab.json", vocab);
    assets::setEnglishVocabDigest(hex(vocab));
    put(assets::baseRevision, "ANE/af_heart.bin", voicePackBytes());
    put(assets::baseRevision, "ANE-ja/voices/jf_alpha.bin", voicePackBytes());
}

// The English vocabulary digest is shared by sets of every variant, so sets should not overlap in
// time: the first one destroyed resets it for the other.
V3AssetSet::~V3AssetSet() {
    KokoroAneV3Assets::setManifestDigest(variant_, "");
    KokoroAneV3Assets::setEnglishVocabDigest("");
}

void V3AssetSet::publish(const fs::path& repositoryFolder) const {
    for (const auto& [key, bytes] : files_) {
        // Only the text up to the first slash is dropped. If two revisions hold the same path, the
        // later key in map order overwrites the earlier.
        const fs::path file = repositoryFolder / key.substr(key.find('/') + 1);  // every revision serves one tree
        fs::create_directories(file.parent_path());
        testsupport::writeFile(file, bytes);
    }
}

KokoroAneV3Assets::Remote V3AssetSet::remote() {
    // Both functions capture this, so the set must outlive any store using them. Misses are
    // counted as well; a missing file throws, while a missing page comes back as a 404 response
    // with an empty list.
    return {[this](const std::string& path, std::string_view revision) {
                ++requests_;
                const auto found = files_.find(std::string(revision) + "/" + path);
                if (found == files_.end()) throw std::runtime_error("404 " + path);
                return found->second;
            },
            [this](const std::string& url) {
                ++requests_;
                const auto found = pages_.find(url);
                return found == pages_.end() ? platform::HttpResponse{404, {}, url, -1, "[]"} : platform::HttpResponse{200, {}, url, -1, found->second};
            }};
}

}  // namespace sonavel::testing_kokoro
