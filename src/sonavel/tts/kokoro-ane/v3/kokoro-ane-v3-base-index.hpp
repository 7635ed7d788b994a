#pragma once
// The files of the seven base stage packages that version 3 reuses, with the size and content
// identifier each download is checked against: taken from the hub's recursive tree listing of
// the base folder at the pinned base revision, once, and kept in the asset folder as
// "base-index-v3.json" for later runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http-client.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-manifest.hpp"

namespace sonavel::KokoroAneV3Assets {

struct TreeFile {
    std::string type;  // only "file" entries are kept
    std::string path;  // from the repository root, starting with the base folder
    std::optional<std::int64_t> size;
    std::optional<std::string> oid;     // SHA-1 of the git blob
    std::optional<std::string> lfsOid;  // SHA-256 of large-file content
    bool operator==(const TreeFile&) const = default;
};

inline constexpr std::string_view baseIndexFileName = "base-index-v3.json";

// One listing page; the live form is ModelHub::fetchWithAuth.
using PageFetch = std::function<platform::HttpResponse(const std::string& url)>;

// The package folder prefixes of the manifest's base models ("ANE/KokoroAlbert.mlpackage/",
// "ANE-zh/KokoroNoise_v2.mlmodelc/", ...).
std::vector<std::string> packagePrefixes(const Manifest& manifest);

// Throws KokoroAneError::downloadFailed ("Repeated asset listing page", "Unable to list pinned
// base packages", "Invalid pagination URL", "Pinned base packages are incomplete", "Unsafe
// asset path: …"); hub, JSON and file errors pass unchanged. Nothing is written on failure.
std::vector<TreeFile> baseIndex(const Manifest& manifest, const std::filesystem::path& root, const PageFetch& fetch);
std::vector<TreeFile> baseIndex(const Manifest& manifest, const std::filesystem::path& root);

// Size first; then the SHA-256 for large-file content, else the git blob id.
bool matches(std::string_view data, const TreeFile& file);

}  // namespace sonavel::KokoroAneV3Assets
