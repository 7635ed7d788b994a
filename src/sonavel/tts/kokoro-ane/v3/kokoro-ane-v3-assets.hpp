#pragma once
// The asset folder of a language's version 3 engine, made complete and verified before the
// engine loads from it: the files the pinned manifest selects, the base stage packages of the
// base index, the English vocabulary and the default voice. Every file comes from one
// repository at one of two pinned revisions and is accepted only when its size and digest
// match; a download is checked whole in memory and only then written atomically. Nothing
// here deletes a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/cancellation.hpp"
#include "platform/folders/folders.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-base-index.hpp"

namespace sonavel::KokoroAneV3Assets {

// How files and listing pages are fetched: the hub client in use, a test's fake in tests.
struct Remote {
    // The whole file at a repository path and revision.
    std::function<std::string(const std::string& repoPath, std::string_view revision)> fetch;
    PageFetch listPage;
    static Remote live();
};

inline constexpr std::size_t englishVocabBytes = 1416;
// The pinned SHA-256 of the English vocab.json: a build setting, empty as shipped.
std::string englishVocabDigest();
void setEnglishVocabDigest(std::string digest);

// KokoroAneError::inputProcessingFailed unless english, japanese or mandarin.
void validateVariant(KokoroAneVariant variant);
// <models folder>/kokoro-82m-coreml/ANE-v3/<asset revision>/<code>; not created.
std::filesystem::path cacheDirectory(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory,
                                     const platform::FolderEnvironment& folders = platform::FolderEnvironment::live());
// The hub's resolve URL of a repository path; KokoroAneError::downloadFailed for an unsafe path
// or a text that is no URL.
std::string remoteURL(std::string_view repoPath, std::string_view revision);
// The live fetch: four attempts, one second of minimum back-off.
std::string fetch(const std::string& repoPath, std::string_view revision);

// A folder holding "coremldata.bin".
bool isCompiledBundle(const std::filesystem::path& bundle);
// The file at root/path, fetched and written when it is missing or fails the check; skipped
// when its package has been compiled. KokoroAneError::downloadFailed "Checksum mismatch: " +
// path for a fetched file that fails; nothing is written then.
void ensureFile(const std::string& path, const std::filesystem::path& root, const std::function<std::string()>& fetchFile,
                const std::function<bool(std::string_view)>& matches, const platform::CancellationToken& cancellation = {});

// KokoroAneError::invalidVoicePack for another language's variant or a name that is not the
// language's prefix and lower-case letters, digits and underscores.
void validateVoice(std::string_view name, KokoroAneVariant variant);
// The 522,240 bytes of an English voice JSON's rows "1" to "510".
std::string decodeEnglishVoice(std::string_view json);
// A verified voice pack: at the top of the folder, in voices/, or fetched into voices/.
std::filesystem::path ensureVoice(const std::string& name, KokoroAneVariant variant, const std::filesystem::path& root,
                                  const Remote& remote = Remote::live());

// The complete and verified asset folder.
std::filesystem::path ensure(KokoroAneVariant variant, const std::optional<std::filesystem::path>& directory, bool fastVocoder,
                             const Remote& remote = Remote::live(), const platform::FolderEnvironment& folders = platform::FolderEnvironment::live(),
                             const platform::CancellationToken& cancellation = {});

}  // namespace sonavel::KokoroAneV3Assets
