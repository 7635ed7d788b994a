/*
 * Brings the PocketTTS files into the local cache and returns their paths or, for a voice, its
 * loaded data. A pack with its required entries in place is only topped up with small files;
 * otherwise its folder is downloaded. What is on disk is the only state kept between calls, so
 * each step looks for its file before fetching. Small files are fetched whole through one helper,
 * while model bundles go through the hub's folder download. Failing to get an optional file is
 * logged and the call goes on, whereas a missing pack, voice or shared encoder ends in an
 * exception.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-resource-downloader.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asset-downloader.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/download/retry-policy.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/shared/tts-cache-directory.hpp"

namespace fs = std::filesystem;

namespace sonavel::PocketTtsResourceDownloader {
namespace {

namespace Names = ModelNames::PocketTTS;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsResourceDownloader");
    return instance;
}

// Serves the log lines only; file names come from the model name tables.
std::string precisionText(PocketTtsPrecision precision) { return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8"; }

// The packs whose cloning uses the shared encoder with its reprojection.
bool takesProjection(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::english2026Apr:
        case PocketTtsLanguage::german:
        case PocketTtsLanguage::italian:
        case PocketTtsLanguage::portuguese:
        case PocketTtsLanguage::spanish: return false;
        // A language added to the enum lands here and has the projection files fetched, unless it
        // is listed above.
        default: return true;
    }
}

// An exception_ptr can only be inspected by throwing it again. The pointer must not be null, which
// holds for both callers because they take it from current_exception() inside a handler.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "unknown error";
    }
}

// One repository file, fetched whole and written atomically; the byte count.
std::size_t fetchInto(const std::string& repositoryPath, const fs::path& target, const std::string& description,
                      const TransferContext& context) {
    const auto url = ModelRegistry::resolveModel(remotePath(Repo::pocketTts), repositoryPath, "main");
    const auto bytes = AssetDownloader::fetchData(url, description, context.session(), logger(), context.stop);
    // Later calls take the existence of the target as proof that it is complete, so a half-written
    // file must not appear under the final name.
    platform::writeFileAtomically(target, bytes);
    return bytes.size();
}

// Leaves one precision's flow model in the pack: keeping int8 deletes the fp16 entry and the
// reverse. Going back to the other precision can therefore mean another download.
void removeUnusedFlowlmVariant(const fs::path& pack, PocketTtsPrecision keeping) {
    const std::string unused(keeping == PocketTtsPrecision::int8 ? Names::flowlmStepFile(PocketTtsPrecision::fp16)
                                                                 : Names::flowlmStepFile(PocketTtsPrecision::int8));
    std::error_code error;
    // The error_code forms do not throw on a file system error, so a failed clean-up costs a log
    // line and not the pack.
    if (!fs::exists(pack / unused, error)) return;
    fs::remove_all(pack / unused, error);
    if (error) {
        logger().warning(fmt::format("Failed to remove unused PocketTTS variant {}: {}", unused, error.message()));
    } else {
        logger().info("Removed unused PocketTTS variant on disk: " + unused);
    }
}

// Lets its failures out, unlike the two helpers below, because ensureModels has to tell a
// cancellation from an ordinary failure.
void ensureBosBeforeVoice(PocketTtsLanguage language, const fs::path& pack, const TransferContext& context) {
    const auto target = pack / Names::constantsBinDir / "bos_before_voice.bin";
    if (fs::exists(target)) return;
    fs::create_directories(target.parent_path());
    const auto path = repoSubdirectory(language) + "/constants_bin/bos_before_voice.bin";
    logger().info(fmt::format("Backfilling bos_before_voice.bin for cached {} pack...", rawValue(language)));
    const auto size = fetchInto(path, target, fmt::format("bos_before_voice.bin ({})", rawValue(language)), context);
    logger().info(fmt::format("Wrote bos_before_voice.bin ({} bytes)", size));
}

void ensureSpeakerProjWeight(PocketTtsLanguage language, const fs::path& pack, const TransferContext& context) {
    const auto target = pack / Names::constantsBinDir / Names::speakerProjWeightFile;
    if (fs::exists(target)) return;
    try {
        fs::create_directories(target.parent_path());
        const auto path = fmt::format("{}/{}/{}", repoSubdirectory(language), Names::constantsBinDir, Names::speakerProjWeightFile);
        const auto size = fetchInto(path, target, fmt::format("speaker_proj_weight.bin ({})", rawValue(language)), context);
        logger().info(fmt::format("Backfilled speaker_proj_weight.bin for {} ({} bytes)", rawValue(language), size));
    } catch (const std::exception& error) {
        // Logged at debug level only, since a pack may do without this file; the caller carries on
        // with the next one.
        logger().debug(fmt::format("No speaker_proj_weight.bin for {} ({}); voice cloning there is unaffected or unsupported.",
                                   rawValue(language), error.what()));
    }
}

void ensureEncoderRecoverPinv(const fs::path& repository, const TransferContext& context) {
    // This file sits at the repository root and not in a pack, so one copy serves the languages
    // that need it.
    const auto target = repository / Names::encoderRecoverPinvFile;
    if (fs::exists(target)) return;
    fs::create_directories(repository);
    logger().info("Fetching encoder_recover_pinv.bin (voice-clone reprojection)...");
    const auto size = fetchInto(std::string(Names::encoderRecoverPinvFile), target, "encoder_recover_pinv.bin", context);
    logger().info(fmt::format("Wrote encoder_recover_pinv.bin ({} bytes)", size));
}

// Both paths through ensureModels use this wrapper, so failing to get the file does not withhold a
// usable pack.
void tryEnsureEncoderRecoverPinv(const fs::path& repository, const TransferContext& context) {
    try {
        ensureEncoderRecoverPinv(repository, context);
    } catch (const std::exception& error) {
        logger().warning(fmt::format("Failed to fetch encoder_recover_pinv.bin: {}. Non-English live voice cloning will not "
                                     "re-project correctly until it is available; other paths are unaffected.",
                                     error.what()));
    }
}

// Existence, but a compiled bundle only when complete: one an interrupted download left
// would otherwise fail every load instead of being fetched again.
bool isPresent(const fs::path& pack, const std::string& entry) {
    if (entry.ends_with(".mlmodelc")) return ModelCache::incompleteFiles(pack, {entry}).empty();
    return fs::exists(pack / entry);
}

void downloadFolder(std::string_view subdirectory, const fs::path& repository, const DownloadProgressHandler& progress,
                    const ModelHub::SkipRule& skip, const TransferContext& context) {
    // The target is the repository folder, not the subdirectory, because the hub keeps the
    // repository's own paths: a file of the pack lands under repository/<pack folder>.
    ModelHub::download(Repo::pocketTts, subdirectory, repository, DownloadConfig{}, progress, skip, std::nullopt, context);
}

}  // namespace

fs::path repositoryDirectory(const std::optional<fs::path>& directory, const platform::FolderEnvironment& folders) {
    // The shared cache root is looked up, and created, only when no directory is given.
    const fs::path root = directory ? *directory : TtsCacheDirectory::ensure(folders);
    return root / PocketTtsConstants::defaultModelsSubdirectory / folderName(Repo::pocketTts);
}

bool shouldSkipAsset(std::string_view path, const ModelNameSet& required) {
    std::vector<std::string_view> parts;
    // Splits at slashes and drops empty pieces, so "a//b" gives "a" and "b". For the last piece
    // find returns npos, which min turns into the path's size; start then passes the size and the
    // loop ends.
    for (std::size_t start = 0; start <= path.size();) {
        const auto slash = std::min(path.find('/', start), path.size());
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    const std::string_view last = parts.empty() ? std::string_view() : parts.back();
    if (last == ".DS_Store" || last == "verify.wav") return true;
    // The second test catches files inside a model source folder, whose own last component has
    // another ending.
    if (last.ends_with(".mlpackage") || path.find(".mlpackage/") != std::string_view::npos) return true;
    // Only the outermost compiled bundle decides. With "flow.mlmodelc" required,
    // "pack/flow.mlmodelc/weights/w.bin" passes here, and without it the whole bundle is left out.
    // Names in required must be bare folder names, as they are compared with single components.
    for (const auto part : parts) {
        if (!part.ends_with(".mlmodelc")) continue;
        if (!required.contains(std::string(part))) return true;
        break;
    }
    // Compares whole components, so "constants_bin", which holds the voices and small files, is
    // kept.
    for (const auto part : parts)
        if (part == "constants") return true;
    return false;
}

fs::path ensureModels(PocketTtsLanguage language, const std::optional<fs::path>& directory, PocketTtsPrecision precision,
                      PocketTtsModelPlacement placement, const DownloadProgressHandler& progressHandler, const TransferContext& context,
                      const platform::FolderEnvironment& folders) {
    const auto repository = repositoryDirectory(directory, folders);
    const auto sub = repoSubdirectory(language);
    const auto pack = repository / sub;
    const auto required = Names::requiredModels(precision, placement);
    // One missing or incomplete entry is enough to send the call to the folder download below.
    const bool cached = std::all_of(required.begin(), required.end(), [&](const std::string& entry) { return isPresent(pack, entry); });
    const std::string language_(rawValue(language));

    if (cached) {
        logger().info(fmt::format("PocketTTS {} ({}) models found in cache", language_, precisionText(precision)));
        removeUnusedFlowlmVariant(pack, precision);
        // The cached models are usable without this file, so an ordinary failure such as being
        // offline is only logged. A cancellation must still reach the caller, or the work would go
        // on after being stopped.
        try {
            ensureBosBeforeVoice(language, pack, context);
        } catch (...) {
            const auto error = std::current_exception();
            if (RetryPolicy::isCancellation(error)) throw;
            logger().warning(fmt::format("Failed to backfill bos_before_voice.bin for {}: {}. Cloned-voice v1 prefill will fail "
                                         "until this file is available; shipped snapshot voices are unaffected.",
                                         language_, errorText(error)));
        }
        if (!takesProjection(language)) return pack;
        ensureSpeakerProjWeight(language, pack, context);
        tryEnsureEncoderRecoverPinv(repository, context);
        return pack;
    }

    logger().info(fmt::format("Downloading PocketTTS {} ({}) language pack from HuggingFace ({})...", language_,
                              precisionText(precision), sub));
    downloadFolder(sub, repository, progressHandler, [&](std::string_view path) { return shouldSkipAsset(path, required); }, context);
    // Comes after the download, so a download that throws leaves the older variant on disk.
    removeUnusedFlowlmVariant(pack, precision);
    // The folder download can finish without error although the repository lacks this model, so
    // its presence is checked separately.
    if (placement == PocketTtsModelPlacement::aneState && !fs::exists(pack / Names::pocketStateFile)) {
        throw PocketTTSError::modelNotFound(fmt::format(
            "{} is required for the .aneState placement but is not published in the model repository; install it by hand as a "
            "multifunction stateful model (functions prefill and generate) at {}.",
            Names::pocketStateFile, (pack / Names::pocketStateFile).string()));
    }
    // Files in constants_bin arrive with the pack folder; this one lies outside it and needs its
    // own fetch.
    if (takesProjection(language)) tryEnsureEncoderRecoverPinv(repository, context);
    return pack;
}

PocketTtsVoiceData ensureVoice(std::string_view voice, PocketTtsLanguage language, const fs::path& languageRoot,
                               const PocketTtsCacheGeometry& geometry, const TransferContext& context) {
    std::string clean;
    // Filters by Unicode scalar, so accented letters survive while dots, slashes and spaces go:
    // "../my voice" becomes "myvoice", which keeps the path within constants_bin. Names differing
    // only in dropped characters share one file.
    for (const char32_t scalar : platform::toScalars(voice))
        if (scalar == U'_' || platform::isLetter(scalar) || platform::isNumber(scalar)) platform::appendUtf8(clean, scalar);
    // A name such as "--" filters down to nothing and is refused before a file name is built from
    // it.
    if (clean.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + std::string(voice));
    const auto file = clean + ".safetensors";
    const auto target = languageRoot / Names::constantsBinDir / file;
    if (!fs::exists(target)) {
        const auto path = repoSubdirectory(language) + "/constants_bin/" + file;
        logger().info(fmt::format("Downloading voice '{}' for {} from HuggingFace ({})...", clean, rawValue(language), file));
        const auto size = fetchInto(path, target, fmt::format("{} voice prompt ({})", clean, rawValue(language)), context);
        // Integer division rounds down, so 2047 bytes are logged as 1 KB.
        logger().info(fmt::format("Downloaded voice '{}' ({} KB)", clean, size / 1024));
    }
    // The loader receives the name as given, not the filtered one, so its file naming has to agree
    // with the filter above.
    return PocketTtsConstantsLoader::loadVoice(voice, languageRoot, geometry);
}

fs::path ensureMimiEncoder(const std::optional<fs::path>& directory, const TransferContext& context, const platform::FolderEnvironment& folders) {
    const auto repository = repositoryDirectory(directory, folders);
    const auto encoder = repository / Names::mimiEncoderFile;
    if (fs::exists(encoder)) {
        logger().info("Mimi encoder found in cache");
        return encoder;
    }
    fs::create_directories(repository);
    logger().info("Downloading Mimi encoder for voice cloning...");
    // No skip rule is passed, as the subdirectory is the bundle itself.
    downloadFolder(Names::mimiEncoderFile, repository, {}, {}, context);
    if (!fs::exists(encoder)) throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
    return encoder;
}

std::optional<fs::path> ensurePackMimiEncoder(PocketTtsLanguage language, const std::optional<fs::path>& directory,
                                              const TransferContext& context, const platform::FolderEnvironment& folders) {
    const std::string language_(rawValue(language));
    // The try also covers finding and creating the folders, so a file system error there leads to
    // the fall-back too.
    try {
        const auto repository = repositoryDirectory(directory, folders);
        const auto relative = fmt::format("{}/{}", repoSubdirectory(language), Names::mimiEncoderV3File);
        const auto encoder = repository / relative;
        // Looks at the disk anew on each call, which lets the same test judge the cache and the
        // result of both downloads.
        const auto complete = [&] { return ModelCache::incompleteFiles(repository, {relative}).empty(); };
        if (complete()) return encoder;
        fs::create_directories(repository);
        logger().info(fmt::format("Downloading per-language Mimi encoder for {} voice cloning...", language_));
        downloadFolder(relative, repository, {}, {}, context);
        if (complete()) return encoder;
        logger().warning(fmt::format("Per-language Mimi encoder bundle for {} is corrupt after resume; clearing and re-downloading once...",
                                     language_));
        std::error_code ignored;
        // Clearing the bundle makes the second attempt start afresh instead of resuming over
        // damaged files. A failed removal is ignored because the completeness test afterwards
        // decides. There is no third attempt, so a bundle that stays incomplete cannot cause a
        // loop.
        fs::remove_all(encoder, ignored);
        downloadFolder(relative, repository, {}, {}, context);
        if (complete()) return encoder;
        logger().warning(fmt::format("Per-language Mimi encoder unavailable or incomplete for {}; falling back to the shared encoder + "
                                     "reprojection",
                                     language_));
        return std::nullopt;
    } catch (...) {
        const auto error = std::current_exception();
        // Without this, a cancelled download would look like a missing encoder and the caller
        // would move on to the shared one.
        if (RetryPolicy::isCancellation(error)) throw;
        logger().warning(fmt::format("Failed to fetch per-language Mimi encoder for {}: {}. Falling back to the shared encoder + reprojection",
                                     language_, errorText(error)));
        return std::nullopt;
    }
}

}  // namespace sonavel::PocketTtsResourceDownloader
