/*
 * Turns each asset the engine reads into a local path, downloading when the copy on disk is
 * missing or rejected. The functions share one shape: build a folder under the models root, test
 * what is there, fetch the rest, return the path. Progress lives on disk, so a call after a
 * failure resumes with the files still missing. Required assets let errors through, while the
 * jieba, g2pW and English lexicon functions turn a failure into nullopt and a log line. The voice
 * pack and the Mandarin and Japanese functions take the repository folder whose path ensureModels
 * and repositoryDirectory both compute.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-cache-migration.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-mecab-dictionary.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-voice-pack.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-manifest.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel::KokoroAneResourceDownloader {
namespace {

// Used for single-file URLs; whole-repository downloads name their source with a Repo value
// instead.
constexpr std::string_view repository = "Corvanta/kokoro-82m-coreml";

// Built on first use, so it does not depend on the initialisation order of statics in other
// translation units.
const AppLogger& logger() {
    static const AppLogger instance("KokoroAneResourceDownloader");
    return instance;
}

// A given directory is itself the models root and gets no "Models" appended; the folder
// environment matters only when none is given.
fs::path modelsRoot(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    return directory ? *directory : TtsCacheDirectory::ensure(folders) / "Models";
}

// One GET of a repository file into its destination, written atomically.
void fetchInto(const std::string& remotePath, const fs::path& destination, const std::string& description) {
    const auto url = ModelRegistry::resolveModel(repository, remotePath, "main");
    logger().debug(fmt::format("Fetching {} from {}", description, url));
    // The whole body is in memory before the destination is touched, so a failed fetch leaves no
    // file that a later existence test would take as good.
    const std::string bytes = AssetDownloader::fetchData(url, description, HFClient::session(), logger());
    platform::writeFileAtomically(destination, bytes);
    logger().info(fmt::format("Cached {} ({} KB)", destination.filename().string(), bytes.size() / 1024));
}

// Existence, but a compiled bundle only when complete (marker there, no partial item): one an
// interrupted download left would otherwise fail every load instead of being fetched again.
bool allPresent(const fs::path& folder, const ModelNameSet& names) {
    for (const auto& name : names) {
        // Each bundle is asked about alone, and an empty list of incomplete files means it is
        // whole. Other names need only exist. The first miss ends the scan, and an empty set
        // counts as present.
        if (!(name.ends_with(".mlmodelc") ? ModelCache::incompleteFiles(folder, {name}).empty() : fs::exists(folder / name))) return false;
    }
    return true;
}

// The default branch serves the variants that share the base set. A new variant would also land
// there without a compiler warning, so give it a case if its models differ.
const ModelNameSet& requiredModels(KokoroAneVariant variant) {
    switch (variant) {
        case KokoroAneVariant::mandarin: return ModelNames::KokoroAne::requiredModelsZh();
        case KokoroAneVariant::japanese: return ModelNames::KokoroAne::requiredModelsJa();
        default: return ModelNames::KokoroAne::requiredModels();
    }
}

// Letters and numbers are judged by Unicode, so accented letters and kana pass, while dots,
// slashes and spaces do not. ensureVoicePack relies on this to keep a name to one path component:
// "../af_x" becomes "af_x".
bool isWordCharacter(char32_t scalar) { return scalar == U'_' || platform::isLetter(scalar) || platform::isNumber(scalar); }

}  // namespace

// Only names the folder: it neither creates it nor checks what it holds.
fs::path repositoryDirectory(KokoroAneVariant variant, const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    return modelsRoot(directory, folders) / folderName(repo(variant));
}

fs::path ensureModels(KokoroAneVariant variant, const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler,
                      const platform::FolderEnvironment& folders) {
    const fs::path root = modelsRoot(directory, folders);
    // This local hides the string of the same name above; the migration and the hub download take
    // the Repo value.
    const Repo repository = repo(variant);
    const fs::path folder = root / folderName(repository);
    // Must run before the presence test, which would otherwise judge the folder in its unrepaired
    // state and could start a needless download.
    KokoroAneModelCacheMigrationCoordinator::shared().repairIfNeeded(repository, root, folder, progressHandler);
    if (allPresent(folder, requiredModels(variant))) {
        logger().info(fmt::format("Kokoro models ({}) found in cache at {}", rawValue(variant), folder.string()));
        return folder;
    }
    logger().info(fmt::format("Downloading Kokoro models ({}) from HuggingFace...", rawValue(variant)));
    // The hub gets the root, not the folder, and its files are expected under root /
    // folderName(repository). Nothing is tested again afterwards, so a failed download has to
    // surface as an exception.
    ModelHub::download(repository, root, std::nullopt, {}, DownloadConfig{}, progressHandler);
    return folder;
}

// Tries the cached file, then the raw pack, then for some variants the JSON form, and returns at
// the first success. Both downloads end in the same .bin destination, so later calls stop at the
// existence test whichever form was fetched.
fs::path ensureVoicePack(std::string_view name, const fs::path& repoDirectory, KokoroAneVariant variant) {
    std::string cleaned;
    // Works on decoded scalars rather than bytes, so a multi-byte letter is kept or dropped whole.
    for (const char32_t scalar : platform::toScalars(name)) {
        if (isWordCharacter(scalar)) platform::appendUtf8(cleaned, scalar);
    }
    // A name such as "!!!" cleans to nothing and would otherwise ask for a file called just
    // ".bin".
    if (cleaned.empty()) throw KokoroAneError::downloadFailed("Invalid voice name: " + std::string(name));
    const bool inVoicesFolder = variant == KokoroAneVariant::mandarin || variant == KokoroAneVariant::japanese;
    // The same relative path serves the disk and the URL: "af_x" gives "af_x.bin" for English and
    // "voices/af_x.bin" for Mandarin.
    const std::string relative = (inVoicesFolder ? "voices/" : "") + cleaned + ".bin";
    const fs::path destination = repoDirectory / relative;
    if (fs::exists(destination)) return destination;
    fs::create_directories(destination.parent_path());
    logger().info(fmt::format("Downloading voice pack '{}' ({}) from HuggingFace...", cleaned, rawValue(variant)));

    // Only the remote path needs the variant's subfolder in front, because repoDirectory already
    // stands for it locally.
    const auto& remoteFolder = subPath(repo(variant));
    try {
        const auto url = ModelRegistry::resolveModel(repository, (remoteFolder ? *remoteFolder + "/" : std::string()) + relative, "main");
        const std::string bytes = AssetDownloader::fetchData(url, cleaned + " voice pack", HFClient::session(), logger());
        // The exact size, 510 × 1024 bytes, is the test of a usable pack. A body of another length
        // is not written, and control falls through to the JSON attempt.
        if (bytes.size() == 522240) {
            platform::writeFileAtomically(destination, bytes);
            logger().info(fmt::format("Downloaded voice pack '{}' ({} KB)", cleaned, bytes.size() / 1024));
            return destination;
        }
    } catch (const platform::AtomicWriteError&) {
        // A failed write is a local disk problem that the other form would not cure. Passing it on
        // keeps it from being reported as a missing voice.
        throw;
    } catch (const std::exception&) {
        // on to the JSON form
    }
    // Mandarin and Japanese skip this and go straight to voiceNotFound. The JSON is read from the
    // repository's top-level "voices/" folder, without the variant's subfolder.
    if (!inVoicesFolder) {
        try {
            const auto url = ModelRegistry::resolveModel(repository, "voices/" + cleaned + ".json", "main");
            const std::string description = cleaned + " voice pack (json)";
            logger().debug(fmt::format("Fetching {} from {}", description, url));
            const std::string json = AssetDownloader::fetchData(url, description, HFClient::session(), logger());
            const auto pack = KokoroAneVoicePack::loadFromJson(json);
            // Stored in the binary form under the .bin name, so the conversion happens once per
            // voice.
            platform::writeFileAtomically(destination, pack.binaryData());
            logger().info(fmt::format("Converted voice pack '{}' from voices/{}.json ({} KB → 510 KB)", cleaned, cleaned, json.size() / 1024));
            return destination;
        } catch (const platform::AtomicWriteError&) {
            throw;
        } catch (const std::exception&) {
        }
    }
    // Reached when no attempt returned. The error carries the name as the caller gave it, not the
    // cleaned one.
    throw KokoroAneError::voiceNotFound(std::string(name), variant, knownVoices(variant));
}

fs::path ensureMandarinG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / "g2p";
    fs::create_directories(folder);
    for (const char* name : {"pinyin_phrases.bin", "pinyin_single.bin"}) {
        // Tested per file, so with the first present and the second missing only the second is
        // fetched.
        if (fs::exists(folder / name)) continue;
        logger().info(fmt::format("Downloading Mandarin G2P asset '{}' from {}/ANE-zh/assets/...", name, repository));
        fetchInto(std::string("ANE-zh/assets/") + name, folder / name, std::string("Mandarin G2P asset ") + name);
    }
    return folder;
}

// All or nothing: the folder is returned only with all three tables in it. If the second fails,
// the third is not tried, but the first stays on disk and the next call starts from the second.
std::optional<fs::path> ensureMandarinJiebaHmm(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / "g2p";
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().warning(fmt::format("Could not create jieba HMM cache dir: {}", error.what()));
        return std::nullopt;
    }
    for (const char* name : {"jieba_hmm_start.bin", "jieba_hmm_trans.bin", "jieba_hmm_emit.bin"}) {
        if (fs::exists(folder / name)) continue;
        try {
            logger().info(fmt::format("Downloading jieba HMM asset '{}' from {}/ANE-zh/assets/...", name, repository));
            fetchInto(std::string("ANE-zh/assets/") + name, folder / name, std::string("jieba HMM asset ") + name);
        } catch (const std::exception& error) {
            logger().warning(fmt::format("Jieba HMM asset '{}' unavailable ({}); HMM segmentation disabled.", name, error.what()));
            return std::nullopt;
        }
    }
    return folder;
}

std::optional<fs::path> ensureMandarinG2pw(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / "g2pw";
    try {
        fs::create_directories(folder);
    } catch (const std::exception& error) {
        logger().info(fmt::format("g2pW assets unavailable (could not create cache dir: {})", error.what()));
        return std::nullopt;
    }
    for (const char* name : {"vocab.txt", "POLYPHONIC_CHARS.txt"}) {
        if (fs::exists(folder / name)) continue;
        try {
            fetchInto(std::string("ANE-zh/g2pw/") + name, folder / name, std::string("Mandarin g2pW asset ") + name);
        } catch (const std::exception& error) {
            logger().info(fmt::format("g2pW asset '{}' unavailable ({}) — Mandarin G2P will run dict-only", name, error.what()));
            return std::nullopt;
        }
    }
    // Tested last, because the two text files do not enable g2pW without the bundle. They stay
    // cached, so once the bundle is in place a later call returns the folder without fetching them
    // again.
    if (!fs::exists(folder / "g2pw.mlmodelc")) {
        logger().info(fmt::format("g2pW CoreML bundle missing at {} — Mandarin G2P will run dict-only", (folder / "g2pw.mlmodelc").string()));
        return std::nullopt;
    }
    return folder;
}

fs::path ensureJapaneseG2P(const fs::path& repoDirectory) {
    const fs::path folder = repoDirectory / "g2p";
    fs::create_directories(folder);
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}) {
        const fs::path file = folder / name;
        if (fs::exists(file)) {
            try {
                // Rejection arrives as an exception, so the continue below runs only for an
                // accepted file and skips the download.
                JapaneseMecabDictionary::validateAsset(name, file);
                continue;
            } catch (const std::exception& error) {
                logger().warning(fmt::format("Cached Japanese G2P asset '{}' rejected ({}); re-downloading", name, error.what()));
                // The error_code form of remove does not throw on a failed delete, so control
                // still reaches the download call.
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        } else {
            logger().info(fmt::format("Downloading Japanese G2P asset '{}' from {}/ANE-ja/assets/...", name, repository));
        }
        const AssetDownloader::Descriptor descriptor{std::string("Japanese G2P asset ") + name,
                                                     ModelRegistry::resolveModel(repository, std::string("ANE-ja/assets/") + name, "main"), file,
                                                     true, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)};
        AssetDownloader::ensure(descriptor, HFClient::session(), logger());
    }
    return folder;
}

void ensureG2PAssets(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    ensureG2PAssets(directory, {}, logger(), "Downloading shared kokoro G2P assets from HuggingFace...", folders);
}

// The logger parameter hides the file's own logger function, so the line before the download goes
// to the caller's log.
void ensureG2PAssets(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler, const AppLogger& logger,
                     std::string_view downloadMessage, const platform::FolderEnvironment& folders) {
    const fs::path root = modelsRoot(directory, folders);
    // Must match the folder in which the hub places Repo::kokoro under the root; otherwise the
    // test would fail and download on every call.
    const fs::path folder = root / "kokoro";
    if (allPresent(folder, ModelNames::G2P::requiredModels())) return;
    logger.info(downloadMessage);
    ModelHub::download(Repo::kokoro, root, std::string_view("g2p-only"), {}, DownloadConfig{}, progressHandler);
}

void ensureMultilingualG2PAssets(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    const fs::path folder = modelsRoot(directory, folders) / "kokoro";
    for (const auto& bundle : ModelNames::MultilingualG2P::requiredModels()) {  // sorted: the decoder first
        bool complete = true;
        for (const char* file : {"coremldata.bin", "model.mil", "metadata.json", "weights/weight.bin", "analytics/coremldata.bin"}) {
            // Once one file is missing, the && skips the remaining disk tests for this bundle.
            complete = complete && fs::exists(folder / bundle / file);
        }
        if (complete) continue;
        logger().info(fmt::format("Downloading {} from HuggingFace...", bundle));
        // Unlike the whole-repository calls, this one names a single bundle and passes the kokoro
        // folder itself as the target.
        ModelHub::download(Repo::kokoro, bundle, folder, DownloadConfig{}, {}, {});
    }
}

fs::path ensureLexiconCache(std::string_view fileName, const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    return ensureLexiconCache(fileName, directory, logger(), folders);
}

fs::path ensureLexiconCache(std::string_view fileName, const std::optional<fs::path>& directory, const AppLogger& logger,
                            const platform::FolderEnvironment& folders) {
    // The name becomes a path and a URL: one plain file name only.
    KokoroAneV3Assets::validatePath(fileName);
    // Holds the name to one component: "voices/a.json" is refused here even if the path check
    // accepts it.
    if (fileName.find('/') != std::string_view::npos) throw KokoroAneError::downloadFailed("Unsafe asset path: " + std::string(fileName));

    const fs::path folder = modelsRoot(directory, folders) / "kokoro";
    fs::create_directories(folder);
    const fs::path file = folder / fileName;
    if (fs::exists(file)) return file;
    const AssetDownloader::Descriptor descriptor{std::string(fileName), ModelRegistry::resolveModel(repository, fileName, "main"), file, true,
                                                 AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)};
    return AssetDownloader::ensure(descriptor, HFClient::session(), logger);
}

std::optional<fs::path> ensureEnglishLexicon(const std::optional<fs::path>& directory, bool british, const platform::FolderEnvironment& folders) {
    try {
        // Callers want the folder, so the file name is stripped again. Only the requested accent's
        // file is ensured; the other may be absent.
        return ensureLexiconCache(british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json", directory, folders).parent_path();
    } catch (const std::exception& error) {
        logger().warning(fmt::format("English lexicon cache unavailable ({}) — falling back to BART G2P only", error.what()));
        return std::nullopt;
    }
}

}  // namespace sonavel::KokoroAneResourceDownloader
