#pragma once
// Makes sure the files the StyleTTS2 engine reads are in the model cache before they are
// opened: the eight default stages ("styletts2"), a length bucket's two stages on first need,
// and the English G2P files and lexicon cache ("kokoro", shared with the Kokoro engine). A
// file counts as present when it exists; when one is missing the repository is fetched.
// Hub failures become StyleTTS2Error::downloadFailed; failures to make the cache folders pass
// as the file system's errors.

#include <filesystem>
#include <optional>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel::StyleTTS2ResourceDownloader {

// <root>/styletts2 (root: directory, else the synthesis cache's "Models").
std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The BERT and sampler stages of bucket t (64, 128 or 256) in the styletts2 folder; any other
// t is StyleTTS2Error::noBucketAvailable.
void ensureBucket(int t, const std::filesystem::path& repoDirectory);

void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const DownloadProgressHandler& progressHandler = {},
                     const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// <root>/kokoro, holding "us_lexicon_cache.json".
std::filesystem::path ensureLexiconCache(const std::optional<std::filesystem::path>& directory,
                                         const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

}  // namespace sonavel::StyleTTS2ResourceDownloader
