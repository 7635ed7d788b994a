#pragma once
// Makes sure the files a PocketTTS model store loads are in the local cache: a language pack
// of the placement's and precision's models (other variants, model sources and the "constants"
// folder left behind), its voices, the Mimi encoders for cloning, and the small files older
// caches lack. Layout: <root>/Models/pocket-tts/<pack folder>, the repository's own paths.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel {

struct PocketTtsVoiceData;

namespace PocketTtsResourceDownloader {

// <root>/Models/pocket-tts; root is directory, else the synthesis cache root (created).
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory,
                                          const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The language pack folder, downloaded when a required entry is missing (a compiled model
// counts only when complete), else back-filled; the other precision's flow model is removed.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {},
                                   const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// <pack>/constants_bin/<letters, digits and "_" of voice>.safetensors, fetched when missing.
PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language, const std::filesystem::path& languageRoot,
                               const PocketTtsCacheGeometry& geometry = {}, const TransferContext& context = {});

// The shared encoder, <repository>/mimi_encoderv2.mlmodelc.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory, const TransferContext& context = {},
                                        const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());
// The pack's own encoder, or none when it cannot be had (only a cancellation is thrown).
std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                                           const TransferContext& context = {},
                                                           const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// Whether a pack download leaves the repository path out.
bool shouldSkipAsset(std::string_view path, const ModelNameSet& required);

}  // namespace PocketTtsResourceDownloader
}  // namespace sonavel
