/*
 * Brings the model files, vocabulary and voices for one language into a local folder and checks
 * them there. ensure drives the work: it settles the manifest first, since that decides which
 * files are needed, then goes through the files, the English vocabulary and the default voice.
 * Content already on disk is kept if it passes its check; otherwise it is fetched through Remote,
 * checked in memory and only then written. The one shared state is the English vocabulary digest,
 * which sits behind a mutex and must be set before ensure can succeed for English.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-assets.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/http/http-client.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel::KokoroAneV3Assets {
namespace {

// 510 rows * 256 columns * 4 bytes per float.
constexpr std::size_t voiceBytes = 522240;

struct VocabDigest {
    std::mutex lock;
    std::string digest;  // empty as shipped
};

VocabDigest& vocabDigest() {
    static VocabDigest instance;
    return instance;
}

// Makes a missing or unreadable cache file look like an empty one, so the callers' content checks
// fail and lead to a download instead of an error.
std::string readOrEmpty(const fs::path& file) {
    try {
        return platform::readFileContents(file);
    } catch (const std::exception&) {
        return {};
    }
}

// The exact size also makes the loop's 4-byte steps end at the end of the data. Checking the
// values catches a file of the right length whose content is not usable floats.
bool isVoiceData(std::string_view data) {
    if (data.size() != voiceBytes) return false;
    for (std::size_t k = 0; k < data.size(); k += 4) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, data.data() + k, 4);
        if ((bits & 0x7F800000u) == 0x7F800000u) return false;  // exponent all set: NaN or infinity
    }
    return true;
}

std::string languageFolder(KokoroAneVariant variant) { return prefix(variant); }

}  // namespace

// Binds both operations to the real hub. ensure and ensureVoice reach the network only through the
// Remote they are given, so a caller can pass other functions instead.
Remote Remote::live() {
    return {[](const std::string& repoPath, std::string_view revision) { return KokoroAneV3Assets::fetch(repoPath, revision); },
            [](const std::string& url) { return ModelHub::fetchWithAuth(url); }};
}

// Returns a copy made under the lock, so a later setEnglishVocabDigest cannot change the string in
// the caller's hands.
std::string englishVocabDigest() {
    const std::lock_guard hold(vocabDigest().lock);
    return vocabDigest().digest;
}

void setEnglishVocabDigest(std::string digest) {
    const std::lock_guard hold(vocabDigest().lock);
    vocabDigest().digest = std::move(digest);
}

void validateVariant(KokoroAneVariant variant) {
    if (!languageCode(variant)) throw KokoroAneError::inputProcessingFailed("ANE-v3 currently supports English, Japanese and Mandarin");
}

// The revision is part of the path, so files of different revisions never share a folder. The
// default cache folder is only asked for when no directory is given. A variant without a language
// code would get an empty last component, which is why ensure calls validateVariant first.
fs::path cacheDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    const fs::path models = directory ? *directory : TtsCacheDirectory::ensure(folders) / "Models";
    return models / "kokoro-82m-coreml" / "ANE-v3" / std::string(assetRevision) / std::string(languageCode(variant).value_or(""));
}

// Validates the path before it goes into the URL, and the finished URL after, as the base comes
// from the registry.
std::string remoteURL(std::string_view repoPath, std::string_view revision) {
    validatePath(repoPath);
    const std::string url = fmt::format("{}/{}/resolve/{}/{}", ModelRegistry::baseURL(), repoId, revision, repoPath);
    if (!platform::HttpOrigin::of(url)) throw KokoroAneError::downloadFailed("Invalid asset URL");
    return url;
}

std::string fetch(const std::string& repoPath, std::string_view revision) {
    return ModelHub::fetchFile(remoteURL(repoPath, revision), "Kokoro ANE-v3 " + repoPath, 4, 1.0);
}

bool isCompiledBundle(const fs::path& bundle) {
    std::error_code ignored;
    return fs::is_directory(bundle, ignored) && fs::exists(bundle / "coremldata.bin", ignored);
}

// Leaves the file alone if its content already matches, else fetches and replaces it. Content is
// compared on every call, so a damaged file is repaired the next time. Cancellation is checked
// once per file, before any work on it.
void ensureFile(const std::string& path, const fs::path& root, const std::function<std::string()>& fetchFile,
                const std::function<bool(std::string_view)>& matches, const platform::CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    // A file inside a model package is not needed once the compiled model lies beside it: for
    // A.mlpackage/Manifest.json the bundle looked for is A.mlmodelc.
    if (const auto package = path.find(".mlpackage/"); package != std::string::npos) {
        if (isCompiledBundle(root / (path.substr(0, package) + ".mlmodelc"))) return;
    }
    const fs::path target = root / path;
    std::error_code missing;
    if (fs::is_regular_file(target, missing)) {
        try {
            if (matches(platform::readFileContents(target))) return;
        } catch (const platform::FileReadError&) {
        }
    }
    const std::string bytes = fetchFile();
    // Checked before anything is written, so a bad download never replaces a file on disk.
    if (!matches(bytes)) throw KokoroAneError::downloadFailed("Checksum mismatch: " + path);
    fs::create_directories(target.parent_path());
    platform::writeFileAtomically(target, bytes);
}

// A name needs a prefix of its language and only lower-case letters, digits and underscores:
// af_heart passes for English and fails for Mandarin. Names become parts of file names and remote
// paths, and these characters include no dot or separator.
void validateVoice(std::string_view name, KokoroAneVariant variant) {
    std::vector<std::string_view> prefixes;
    switch (variant) {
        case KokoroAneVariant::english: prefixes = {"af_", "am_", "bf_", "bm_"}; break;
        case KokoroAneVariant::mandarin: prefixes = {"zf_", "zm_"}; break;
        case KokoroAneVariant::japanese: prefixes = {"jf_", "jm_"}; break;
        default: throw KokoroAneError::invalidVoicePack("Unsupported ANE-v3 language");
    }
    bool prefixed = false;
    for (const auto p : prefixes) prefixed = prefixed || name.starts_with(p);
    bool plain = true;
    for (const char c : name) plain = plain && ((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'));
    if (!prefixed || !plain) {
        throw KokoroAneError::invalidVoicePack(fmt::format("Voice '{}' does not belong to {}", name, rawValue(variant)));
    }
}

// Converts the published JSON to the binary voice layout, rows by key from 1 to 510. One bad row
// refuses the voice.
std::string decodeEnglishVoice(std::string_view json) {
    const auto voice = platform::JsonValue::parse(json);
    voice.asObject();
    std::string bytes;
    bytes.reserve(voiceBytes);
    for (int row = 1; row <= 510; ++row) {
        const auto* values = voice.find(std::to_string(row));
        const auto bad = [&] { return KokoroAneError::invalidVoicePack(fmt::format("Invalid English voice row {}", row)); };
        if (values == nullptr || values->kind() != platform::JsonValue::Kind::array || values->asArray().size() != 256) throw bad();
        for (const auto& value : values->asArray()) {
            if (value.kind() != platform::JsonValue::Kind::integer && value.kind() != platform::JsonValue::Kind::number) throw bad();
            const float number = value.asFloat();
            if (!std::isfinite(number)) throw bad();
            const auto bits = std::bit_cast<std::uint32_t>(number);
            // Writes the lowest byte first by shifting, so the result is little-endian on any
            // machine: 1.0 has the bits 0x3F800000 and becomes 00 00 80 3F.
            for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
        }
    }
    return bytes;
}

// Returns the path of a usable voice file, which may lie in the root itself or under voices; a
// download always goes to voices. The name is checked first because the paths are built from it.
fs::path ensureVoice(const std::string& name, KokoroAneVariant variant, const fs::path& root, const Remote& remote) {
    validateVoice(name, variant);
    for (const auto& candidate : {root / (name + ".bin"), root / "voices" / (name + ".bin")}) {
        if (isVoiceData(readOrEmpty(candidate))) return candidate;
    }
    std::string bytes;
    if (variant == KokoroAneVariant::english) {
        // This voice is fetched as ready binary, while the other English ones come as JSON and are
        // converted. Both kinds pass the same check below.
        bytes = name == "af_heart" ? remote.fetch("ANE/af_heart.bin", baseRevision)
                                   : decodeEnglishVoice(remote.fetch("voices/" + name + ".json", baseRevision));
    } else {
        const std::string folder = variant == KokoroAneVariant::mandarin ? "ANE-zh" : "ANE-ja";
        bytes = remote.fetch(folder + "/voices/" + name + ".bin", baseRevision);
    }
    if (!isVoiceData(bytes)) throw KokoroAneError::invalidVoicePack("Invalid downloaded voice size");
    const fs::path target = root / "voices" / (name + ".bin");
    fs::create_directories(target.parent_path());
    platform::writeFileAtomically(target, bytes);
    return target;
}

fs::path ensure(KokoroAneVariant variant, const std::optional<fs::path>& directory, bool fastVocoder, const Remote& remote,
                const platform::FolderEnvironment& folders, const platform::CancellationToken& cancellation) {
    validateVariant(variant);
    const fs::path root = cacheDirectory(variant, directory, folders);
    fs::create_directories(root);

    // A cached manifest is used only if it is accepted; otherwise it is fetched once, and a second
    // refusal ends the call before any other file is touched.
    std::string manifestBytes = readOrEmpty(root / "manifest.json");
    auto manifest = acceptedManifest(manifestBytes, variant);
    if (!manifest) {
        manifestBytes = remote.fetch(languageFolder(variant) + "/manifest.json", assetRevision);
        manifest = acceptedManifest(manifestBytes, variant);
        if (!manifest) throw KokoroAneError::downloadFailed("Invalid pinned v3 manifest checksum");
    }

    for (const auto& file : selectedFiles(*manifest, fastVocoder)) {
        ensureFile(file.path, root, [&] { return remote.fetch(languageFolder(variant) + "/" + file.path, assetRevision); },
                   [&](std::string_view data) { return matches(data, file); }, cancellation);
    }
    for (const auto& entry : baseIndex(*manifest, root, remote.listPage)) {
        // Replaces the remote directory and its slash with base/: with the directory abc,
        // abc/x.bin is stored as base/x.bin.
        const std::string local = "base/" + entry.path.substr(manifest->base.directory.size() + 1);
        ensureFile(local, root, [&] { return remote.fetch(entry.path, baseRevision); },
                   [&](std::string_view data) { return matches(data, entry); }, cancellation);
    }

    if (variant == KokoroAneVariant::english) {
        const auto pinnedVocab = [](std::string_view data) {
            const std::string digest = englishVocabDigest();
            // An empty digest matches nothing, so without setEnglishVocabDigest even a complete
            // vocabulary is refused. The size is compared before the hash, which spares hashing
            // data of the wrong length.
            return !digest.empty() && data.size() == englishVocabBytes && platform::lowercaseHex(platform::sha256(data)) == digest;
        };
        if (!pinnedVocab(readOrEmpty(root / "vocab.json"))) {
            const std::string fetched = remote.fetch("ANE/vocab.json", baseRevision);
            if (!pinnedVocab(fetched)) throw KokoroAneError::downloadFailed("Invalid English vocab checksum");
            platform::writeFileAtomically(root / "vocab.json", fetched);
        }
    }
    ensureVoice(std::string(defaultVoice(variant)), variant, root, remote);
    // Written last, so a newly fetched manifest is stored only after all the files it calls for
    // are in place.
    platform::writeFileAtomically(root / "manifest.json", manifestBytes);
    return root;
}

}  // namespace sonavel::KokoroAneV3Assets
