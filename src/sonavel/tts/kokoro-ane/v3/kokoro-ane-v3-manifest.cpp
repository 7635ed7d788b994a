/*
 * Decides whether manifest bytes may be used and which of their entries a configuration needs.
 * acceptedManifest hashes the raw bytes against a digest held in a process-wide table, and only
 * then decodes them and compares the base dependencies with the built-in constants. selectedFiles
 * checks the schema, paths and completeness before narrowing the list, and matches tests one
 * file's content against its entry. The digest for a language has to be set before
 * acceptedManifest can return anything for it.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-manifest.hpp"

#include <map>
#include <mutex>
#include <set>

#include "platform/digest/digest.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel::KokoroAneV3Assets {
namespace {

// The lock guards every access to digests, since the table is shared by all threads.
struct PinnedDigests {
    std::mutex lock;
    std::map<KokoroAneVariant, std::string> digests;  // empty as shipped
};

PinnedDigests& pinned() {
    // A function-local static is built on first use, and C++ makes that construction thread-safe.
    static PinnedDigests instance;
    return instance;
}

std::string digestText(std::string_view data) { return platform::lowercaseHex(platform::sha256(data)); }

}  // namespace

std::string manifestDigest(KokoroAneVariant variant) {
    const std::lock_guard hold(pinned().lock);
    const auto found = pinned().digests.find(variant);
    // Returns a copy made under the lock, so a later setManifestDigest cannot change the caller's
    // string. A language with no entry yields an empty string, which acceptedManifest treats as a
    // refusal.
    return found == pinned().digests.end() ? std::string() : found->second;
}

void setManifestDigest(KokoroAneVariant variant, std::string digest) {
    const std::lock_guard hold(pinned().lock);
    pinned().digests[variant] = std::move(digest);
}

std::optional<std::string_view> languageCode(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::english: return "en";
        case KokoroAneVariant::mandarin: return "zh";
        case KokoroAneVariant::japanese: return "ja";
        default: return std::nullopt;
    }
}

std::string prefix(KokoroAneVariant variant) {
    // English assets sit directly in "ANE-v3", so its code "en" never appears in the path.
    if (variant == KokoroAneVariant::english) return "ANE-v3";
    return "ANE-v3/" + std::string(languageCode(variant).value_or(""));
}

// Only decodes. The base section and language are judged in acceptedManifest, the schema version
// and paths in selectedFiles.
Manifest decodeManifest(std::string_view bytes) {
    const auto json = platform::JsonValue::parse(bytes);
    Manifest manifest;
    manifest.schemaVersion = json.at("schema_version").asInt64();
    manifest.language = json.at("language").asString();
    const auto& base = json.at("base");
    manifest.base.repoId = base.at("repo_id").asString();
    manifest.base.revision = base.at("revision").asString();
    manifest.base.directory = base.at("directory").asString();
    for (const auto& model : base.at("models").asArray()) manifest.base.models.push_back(model.asString());
    for (const auto& file : json.at("files").asArray()) {
        manifest.files.push_back({file.at("path").asString(), file.at("bytes").asInt64(), file.at("sha256").asString()});
    }
    return manifest;
}

std::optional<Manifest> acceptedManifest(std::string_view bytes, KokoroAneVariant variant) {
    const std::string pinnedDigest = manifestDigest(variant);
    // The empty test comes first, so an unset digest refuses all bytes. Hashing precedes decoding,
    // so bytes that differ from the pinned ones never reach the JSON parser.
    if (pinnedDigest.empty() || digestText(bytes) != pinnedDigest) return std::nullopt;
    auto manifest = decodeManifest(bytes);
    const std::string_view directory = variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE";
    // Compared as sets, so the order of the models does not matter, but a missing or additional
    // name does.
    const std::set<std::string, std::less<>> models(manifest.base.models.begin(), manifest.base.models.end());
    const std::set<std::string, std::less<>> expected(originalBaseModels.begin(), originalBaseModels.end());
    if (manifest.language != languageCode(variant).value_or("") || manifest.base.repoId != repoId ||
        manifest.base.revision != baseRevision || manifest.base.directory != directory || models != expected) {
        throw KokoroAneError::downloadFailed("Unexpected v3 checkpoint dependencies");
    }
    return manifest;
}

std::vector<File> selectedFiles(const Manifest& manifest, bool fastVocoder) {
    if (manifest.schemaVersion != 1) throw KokoroAneError::downloadFailed("Unsupported v3 manifest");
    // Covers all entries, including those dropped below: one bad path refuses the whole manifest.
    for (const auto& file : manifest.files) validatePath(file.path);
    std::vector<File> kept;
    for (const auto& file : manifest.files) {
        const std::string_view path = file.path;
        // "fast/KokoroAlbert_32.mlpackage/Manifest.json" is kept, while a loose file such as
        // "fast/notes.txt" is not. A ".bin" file counts only at the top level.
        const bool inPackage = (path.starts_with("fast/") || path.starts_with("decoder/")) && path.find(".mlpackage/") != std::string_view::npos;
        const bool topVoice = path.find('/') == std::string_view::npos && path.ends_with(".bin");
        if (inPackage || path == "fast/native-source.json" || path == "vocab.json" || topVoice) kept.push_back(file);
    }
    std::set<std::string, std::less<>> paths;
    for (const auto& file : kept) {
        // A repeated path is refused because its two entries could demand different content for
        // the same file.
        if (!paths.insert(file.path).second) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    }
    if (!paths.contains("fast/native-source.json")) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    for (const auto package : requiredV3Packages) {
        if (!paths.contains(std::string(package) + ".mlpackage/Manifest.json")) throw KokoroAneError::downloadFailed("Incomplete v3 manifest");
    }
    // Narrowing comes after the completeness checks, so a manifest must hold the decoder packages
    // and the native source file even when this configuration drops them.
    if (!fastVocoder) {
        std::erase_if(kept, [](const File& file) {
            return file.path.starts_with("decoder/") || file.path.starts_with("fast/KokoroSourceGenerator.mlpackage/") ||
                   file.path == "fast/native-source.json";
        });
    }
    return kept;
}

void validatePath(std::string_view path) {
    const auto refuse = [&] { throw KokoroAneError::downloadFailed("Unsafe asset path: " + std::string(path)); };
    if (path.empty() || path.front() == '/') refuse();
    for (const char c : {'\\', '?', '#', '%'}) {
        if (path.find(c) != std::string_view::npos) refuse();
    }
    // Walks the pieces between slashes. "a/b" gives "a" and "b"; "a//b" and "a/" each give an
    // empty piece and are refused.
    std::size_t start = 0;
    while (true) {
        const auto cut = path.find('/', start);
        const auto piece = path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        if (piece.empty() || piece == "." || piece == "..") refuse();
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
}

bool matches(std::string_view data, const File& file) {
    // The size test short-circuits, so a wrong length costs no hashing. The digest is compared as
    // text, so the manifest must use lower-case hexadecimal.
    return static_cast<std::int64_t>(data.size()) == file.bytes && digestText(data) == file.sha256;
}

}  // namespace sonavel::KokoroAneV3Assets
