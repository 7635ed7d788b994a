/*
 * Builds the verified list of base package files and checks downloads against it. baseIndex takes
 * its listing from the index file in the asset folder when that decodes, and otherwise pages
 * through the hub's tree listing. Both sources then pass the same prefix filter, path check and
 * completeness check, and the result is written back before it is returned. The stored form uses
 * the hub's own JSON keys, so one decoder reads both. matches later compares downloaded bytes with
 * one entry of that list.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-base-index.hpp"

#include <set>

#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace fs = std::filesystem;

namespace sonavel::KokoroAneV3Assets {
namespace {

using platform::JsonValue;

constexpr std::string_view requiredPackageFiles[] = {"Manifest.json", "Data/com.apple.CoreML/model.mlmodel",
                                                     "Data/com.apple.CoreML/weights/weight.bin"};
constexpr std::string_view requiredCompiledFiles[] = {"coremldata.bin", "model.mil", "weights/weight.bin"};

// An entry may lack size, oid or lfs, and the field then stays empty. That is no error here, but
// matches refuses a file that has no size or neither identifier.
std::vector<TreeFile> decodeListing(std::string_view text) {
    std::vector<TreeFile> files;
    const auto listing = JsonValue::parse(text);
    for (const auto& entry : listing.asArray()) {
        TreeFile file{entry.at("type").asString(), entry.at("path").asString(), std::nullopt, std::nullopt, std::nullopt};
        if (const auto* size = entry.findPresent("size")) file.size = size->asInt64();
        if (const auto* oid = entry.findPresent("oid")) file.oid = oid->asString();
        if (const auto* lfs = entry.findPresent("lfs")) file.lfsOid = lfs->at("oid").asString();
        files.push_back(std::move(file));
    }
    return files;
}

// Must write the keys decodeListing reads, with the large-file digest nested as lfs.oid, or the
// stored index could not be read back. Empty optionals are left out rather than written as null.
std::string encodeListing(const std::vector<TreeFile>& files) {
    JsonValue::Array entries;
    for (const auto& file : files) {
        JsonValue::Object members{{"type", JsonValue::string(file.type)}, {"path", JsonValue::string(file.path)}};
        if (file.size) members.emplace_back("size", JsonValue::integer(*file.size));
        if (file.oid) members.emplace_back("oid", JsonValue::string(*file.oid));
        if (file.lfsOid) members.emplace_back("lfs", JsonValue::object({{"oid", JsonValue::string(*file.lfsOid)}}));
        entries.push_back(JsonValue::object(std::move(members)));
    }
    return JsonValue::array(std::move(entries)).dump();
}

std::optional<std::vector<TreeFile>> cachedListing(const fs::path& file) {
    try {
        return decodeListing(platform::readFileContents(file));
    } catch (const std::exception&) {
        return std::nullopt;  // missing, unreadable or undecodable: listed afresh
    }
}

std::vector<TreeFile> hubListing(const Manifest& manifest, const PageFetch& fetch) {
    std::optional<std::string> page =
        ModelRegistry::apiModels(repoId, "tree/" + std::string(baseRevision) + "/" + manifest.base.directory + "?recursive=true&limit=1000");
    const std::string pagePrefix = ModelRegistry::baseURL() + "/api/models/" + ModelRegistry::mapRepoPath(repoId) + "/";
    std::set<std::string> requested;
    std::vector<TreeFile> files;
    while (page) {
        // insert reports false for a URL already requested, which stops pages that link back to
        // one another from looping forever.
        if (!requested.insert(*page).second) throw KokoroAneError::downloadFailed("Repeated asset listing page");
        const auto response = fetch(*page);
        if (response.status != 200) throw KokoroAneError::downloadFailed("Unable to list pinned base packages");
        auto listed = decodeListing(response.body);
        files.insert(files.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        page = HFClient::nextPageURL(response);
        // The next URL comes from the response, so it is checked before the loop fetches it. The
        // slash ending pagePrefix keeps out a repository whose name merely starts with the same
        // text.
        if (page && !page->starts_with(pagePrefix)) throw KokoroAneError::downloadFailed("Invalid pagination URL");
    }
    return files;
}

}  // namespace

// The manifest lists two models without the suffix their folders carry. With directory "ANE",
// "KokoroTail" becomes "ANE/KokoroTail_v2.mlmodelc/" while "KokoroNoise_v2" becomes
// "ANE/KokoroNoise_v2.mlpackage/"; only under "ANE-zh" is the noise model a compiled bundle too.
// The closing slash makes a prefix match whole folder names.
std::vector<std::string> packagePrefixes(const Manifest& manifest) {
    std::vector<std::string> prefixes;
    for (std::string name : manifest.base.models) {
        if (name == "KokoroProsody") name = "KokoroProsody_v2";
        if (name == "KokoroTail") name = "KokoroTail_v2";
        const bool compiled = name == "KokoroProsody_v2" || name == "KokoroTail_v2" ||
                              (name == "KokoroNoise_v2" && manifest.base.directory == "ANE-zh");
        prefixes.push_back(manifest.base.directory + "/" + name + (compiled ? ".mlmodelc/" : ".mlpackage/"));
    }
    return prefixes;
}

std::vector<TreeFile> baseIndex(const Manifest& manifest, const fs::path& root, const PageFetch& fetch) {
    const fs::path indexFile = root / baseIndexFileName;
    auto listing = cachedListing(indexFile);
    // The hub is asked only when no stored listing could be decoded; a stored one still has to
    // pass every check below.
    if (!listing) listing = hubListing(manifest, fetch);

    const auto prefixes = packagePrefixes(manifest);
    std::vector<TreeFile> kept;
    for (auto& file : *listing) {
        if (file.type != "file") continue;
        for (const auto& prefix : prefixes) {
            if (file.path.starts_with(prefix)) {
                kept.push_back(std::move(file));
                // Leaving the loop here is required as well as quick: file has been moved from, so
                // its path must not be tested against another prefix.
                break;
            }
        }
    }
    for (const auto& file : kept) validatePath(file.path);
    std::set<std::string, std::less<>> paths;
    for (const auto& file : kept) paths.insert(file.path);
    for (const auto& prefix : prefixes) {
        const bool compiled = prefix.ends_with(".mlmodelc/");
        // A compiled bundle and a source package have different layouts, so the suffix picks which
        // three files must be present.
        for (const auto required : compiled ? std::span(requiredCompiledFiles) : std::span(requiredPackageFiles)) {
            if (!paths.contains(prefix + std::string(required))) throw KokoroAneError::downloadFailed("Pinned base packages are incomplete");
        }
    }
    // Reached only after all checks, so a refused listing never replaces the stored index.
    platform::writeFileAtomically(indexFile, encodeListing(kept));
    return kept;
}

std::vector<TreeFile> baseIndex(const Manifest& manifest, const fs::path& root) {
    return baseIndex(manifest, root, [](const std::string& url) { return ModelHub::fetchWithAuth(url); });
}

bool matches(std::string_view data, const TreeFile& file) {
    if (!file.size || *file.size != static_cast<std::int64_t>(data.size())) return false;
    // For large-file content the git blob is just a small pointer, so its oid cannot describe
    // these bytes and the SHA-256 takes precedence.
    if (file.lfsOid) return platform::lowercaseHex(platform::sha256(data)) == *file.lfsOid;
    if (!file.oid) return false;
    // Git hashes a header together with the content: for the five bytes "hello" the input is "blob
    // 5", a zero byte, then "hello", 12 bytes in all. The zero byte is appended separately because
    // a string literal would end at it.
    std::string blob = "blob " + std::to_string(data.size());
    blob.push_back('\0');
    blob.append(data);
    return platform::lowercaseHex(platform::sha1(blob)) == *file.oid;
}

}  // namespace sonavel::KokoroAneV3Assets
