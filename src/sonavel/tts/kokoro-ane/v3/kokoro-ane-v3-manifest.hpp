#pragma once
// The manifest of a language's version 3 assets ("manifest.json"): trusted only when its exact
// bytes hash to the digest pinned for the language, then the reference (size and SHA-256) for
// every file of the set; which files a configuration needs; the safety rule of every relative
// asset path; and the content check of one file.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

namespace sonavel::KokoroAneV3Assets {

inline constexpr std::string_view repoId = "Corvanta/kokoro-82m-coreml";
inline constexpr std::string_view assetRevision = "6c0750dd02ef9d981fb82f147d784a3f171755ee";
inline constexpr std::string_view baseRevision = "006395f65025af251858b1ab0a7178a6a1e73f9f";
inline constexpr std::array<std::string_view, 7> originalBaseModels = {
    "KokoroAlbert", "KokoroPostAlbert", "KokoroAlignment", "KokoroProsody", "KokoroNoise_v2", "KokoroVocoder", "KokoroTail",
};
inline constexpr std::array<std::string_view, 5> requiredV3Packages = {
    "fast/KokoroAlbert_32", "fast/KokoroAlbert_64", "fast/KokoroSourceGenerator", "decoder/KokoroDecoderPre_120",
    "decoder/KokoroDecoderPre_200",
};

struct File {
    std::string path;        // relative to the language folder and the asset folder
    std::int64_t bytes = 0;  // exact size
    std::string sha256;      // 64 lower-case hexadecimal digits
    bool operator==(const File&) const = default;
};

struct Manifest {
    struct Base {
        std::string repoId;
        std::string revision;
        std::string directory;
        std::vector<std::string> models;
    };
    std::int64_t schemaVersion = 0;
    std::string language;
    Base base;
    std::vector<File> files;
};

// The pinned SHA-256 of each language's manifest: a build setting, empty as shipped until the
// project has verified copies, so that version 3 then refuses every manifest. Tests set their own.
std::string manifestDigest(KokoroAneVariant variant);
void setManifestDigest(KokoroAneVariant variant, std::string digest);

// "en", "zh", "ja"; none for the variants without version 3 assets.
std::optional<std::string_view> languageCode(KokoroAneVariant variant);
// "ANE-v3", "ANE-v3/zh", "ANE-v3/ja".
std::string prefix(KokoroAneVariant variant);

// JSON errors (platform::JsonError) pass unchanged.
Manifest decodeManifest(std::string_view bytes);

// The decoded manifest when the bytes are the pinned ones, none when they are not (for a
// fetched copy the caller refuses with "Invalid pinned v3 manifest checksum"). Throws
// KokoroAneError::downloadFailed "Unexpected v3 checkpoint dependencies".
std::optional<Manifest> acceptedManifest(std::string_view bytes, KokoroAneVariant variant);

// The entries the configuration needs, in manifest order. Throws KokoroAneError::downloadFailed
// ("Unsupported v3 manifest", "Incomplete v3 manifest", "Unsafe asset path: …").
std::vector<File> selectedFiles(const Manifest& manifest, bool fastVocoder);

// Throws KokoroAneError::downloadFailed "Unsafe asset path: " + path for an empty or absolute
// path, one holding "\", "?", "#" or "%", or one with an empty, "." or ".." piece.
void validatePath(std::string_view path);

// Size first, then the SHA-256's digest text.
bool matches(std::string_view data, const File& file);

}  // namespace sonavel::KokoroAneV3Assets
