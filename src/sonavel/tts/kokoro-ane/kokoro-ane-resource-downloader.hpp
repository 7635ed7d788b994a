#pragma once
// The files the legacy Kokoro engine and its front ends read, fetched from the model hub when
// missing. A file that exists counts as good, but for a compiled bundle, which counts only
// when complete.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"

namespace sonavel::KokoroAneResourceDownloader {

// <models folder>/<the variant's repository folder>, e.g. "kokoro-82m-coreml/ANE-zh".
std::filesystem::path repositoryDirectory(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                          const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The repository folder holding the variant's seven stage bundles, vocabulary and default
// voice (English's for Spanish and French), after the cache migration has repaired it; the
// repository is downloaded when something is missing. Migration and hub errors pass unchanged.
std::filesystem::path ensureModels(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {},
                                   const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The voice pack (letters, digits and "_" of the name + ".bin", under "voices/" for Mandarin and
// Japanese): used when present, else the raw pack of exactly 522,240 bytes, else for English,
// Spanish and French the JSON form converted. KokoroAneError::downloadFailed for a name with
// nothing usable in it, voiceNotFound when neither form can be had.
std::filesystem::path ensureVoicePack(std::string_view name, const std::filesystem::path& repoDirectory, KokoroAneVariant variant);

// The Mandarin dictionaries ("pinyin_phrases.bin", "pinyin_single.bin") in <repository>/g2p:
// hub and file errors pass unchanged.
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory);
// The jieba HMM tables in <repository>/g2p, or none with a warning: segmentation is then off.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
// The g2pW folder with "vocab.txt", "POLYPHONIC_CHARS.txt" and the bundle "g2pw.mlmodelc" (never
// fetched here), or none: Mandarin then runs on the dictionary alone.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
// The Japanese dictionary files and word list in <repository>/g2p; a cached file that fails its
// check is deleted and fetched again.
std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);

// The English neural G2P files in <models folder>/kokoro, the repository downloaded when one is
// missing. A compiled bundle counts only when complete (its marker there, no partial item),
// so that one an interrupted download left is fetched again. Hub errors pass unchanged.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());
// The same for another engine: its logger writes its own line before a download, and its
// progress handler follows the download.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory, const DownloadProgressHandler& progressHandler,
                     const AppLogger& logger, std::string_view downloadMessage,
                     const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The multilingual G2P bundles in <models folder>/kokoro, each fetched as a folder unless it
// holds its five files. Hub errors pass unchanged.
void ensureMultilingualG2PAssets(const std::optional<std::filesystem::path>& directory,
                                 const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// <models folder>/kokoro/<fileName>, fetched from the repository's top level when missing.
// fileName must be one plain file name: anything else is refused with
// KokoroAneError::downloadFailed "Unsafe asset path: " + fileName before a path or URL is made.
// Hub, folder and write errors pass unchanged.
std::filesystem::path ensureLexiconCache(std::string_view fileName, const std::optional<std::filesystem::path>& directory,
                                         const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());
// The same with the single-file downloader's lines under another engine's logger.
std::filesystem::path ensureLexiconCache(std::string_view fileName, const std::optional<std::filesystem::path>& directory,
                                         const AppLogger& logger,
                                         const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

// The folder holding "us_lexicon_cache.json" ("gb_…" for British), or none with a warning when
// it cannot be had: synthesis then goes on with the neural G2P alone.
std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory, bool british,
                                                          const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());

}  // namespace sonavel::KokoroAneResourceDownloader
