#pragma once
// Brings the Supertonic-3 repository into the synthesis cache: <root>/supertonic-3, root being
// the caller's folder or the cache's "Models". A plain presence test of the variant's file
// names decides; when one is missing, one hub download fetches them. Voice styles are fetched
// one file at a time, on demand. No state of its own: every call looks at the disk again.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/supertonic3/supertonic3-voice-style.hpp"

namespace sonavel::Supertonic3ResourceDownloader {

// The repository folder with every file veVariant needs. Hub failures become
// Supertonic3Error::downloadFailed; a default root that cannot be made fails with the file
// system's error.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, std::optional<std::string_view> veVariant,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The voice's file under the repository folder, fetched alone when it is not there.
// Supertonic3Error::downloadFailed ("voice F1: ..." or "voice F1 missing after download").
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                         const DownloadProgressHandler& progressHandler = {},
                                         const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// downloadVoiceStyle, then Supertonic3VoiceStyle::load; both their errors pass unchanged.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice, const std::optional<std::filesystem::path>& directory,
                                     const DownloadProgressHandler& progressHandler = {},
                                     const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

}  // namespace sonavel::Supertonic3ResourceDownloader
