/*
 * Fetches, checks and loads the models of one precision. downloadAndLoad hands the folder returned
 * by download to load, which opens four models and the vocabulary from it. download returns early
 * when modelsExist finds the set complete; otherwise it fetches straight into the models root or,
 * when forced, into a staging folder whose contents installFetched swaps in while the folder lock
 * is held. The precision picks both the file names and the compute units, so the same value has to
 * reach both steps.
 */
#include "sonavel/asr/canary/canary-models.hpp"

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ml/model-compiler.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::Canary;

AppLogger& logger() {
    static AppLogger instance("CanaryModels");
    return instance;
}

std::string encoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return std::string(Names::encoderInt4);
        case CanaryPrecision::fp16: return std::string(Names::encoder);
        case CanaryPrecision::int8: return std::string(Names::encoderInt8);
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it is then
    // treated as fp16, as in decoderName.
    return std::string(Names::encoder);
}

std::string decoderName(CanaryPrecision precision) {
    switch (precision) {
        case CanaryPrecision::int4: return std::string(Names::decoderInt4);
        case CanaryPrecision::fp16: return std::string(Names::decoder);
        case CanaryPrecision::int8: return std::string(Names::decoderInt8);
    }
    return std::string(Names::decoder);
}

// The compiled bundle, else the package compiled for this load only.
platform::Model loadNamed(const fs::path& folder, const std::string& name, platform::ComputeUnits units) {
    const platform::ModelConfiguration configuration{.computeUnits = units};
    if (const fs::path compiled = folder / (name + ".mlmodelc"); fs::exists(compiled)) return platform::Model::load(compiled, configuration);
    if (const fs::path package = folder / (name + ".mlpackage"); fs::exists(package)) {
        return platform::loadModelPackage(package, configuration);
    }
    throw ASRError::processingFailed("Canary model not found: " + name);
}

// The error_code overload keeps a failed removal from replacing the exception being rethrown, or
// from turning a finished install into a failure.
void removeQuietly(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

// Puts each fetched name in place of the old one; a failed move puts the old one back.
void installFetched(const fs::path& fresh, const fs::path& folder, const ModelNameSet& names, const fs::path& staging) {
    fs::create_directories(folder);
    // The old files wait inside staging, so the caller's removal of staging discards them too.
    const fs::path previous = staging / ".previous";
    fs::create_directories(previous);
    for (const auto& name : names) {
        const fs::path target = folder / name;
        const fs::path aside = previous / name;
        std::error_code error;
        // symlink_status does not follow links, so a dangling link still counts as present and is
        // moved aside. A status that can't be read also counts as present, and the rename below
        // then throws.
        const bool hadTarget = fs::symlink_status(target, error).type() != fs::file_type::not_found;
        // A compiled bundle is a directory, and rename cannot replace a directory that has
        // contents, so the old one must move away first.
        if (hadTarget) fs::rename(target, aside);
        try {
            fs::rename(fresh / name, target);
        } catch (...) {
            // Passing error keeps a failed restore from throwing here, so the caller still gets
            // the exception of the move that failed.
            if (hadTarget) fs::rename(aside, target, error);
            throw;
        }
    }
    // The fetched revision marks a folder that had none.
    const fs::path marker = folder / ModelCache::revisionMarker;
    std::error_code error;
    // A marker already in the folder is kept, even after a forced fetch. Errors are ignored here:
    // the models are in place by now, and a marker that can't be moved does not fail the install.
    if (!fs::exists(marker, error) && fs::exists(fresh / ModelCache::revisionMarker, error)) {
        fs::rename(fresh / ModelCache::revisionMarker, marker, error);
    }
}

}  // namespace

fs::path CanaryModels::modelsRoot(const platform::FolderEnvironment& environment) {
    try {
        return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt, environment);
    } catch (const std::exception&) {  // no home folder to find application support under
        return fs::temp_directory_path() / "Sonavel" / "Models";
    }
}

fs::path CanaryModels::folder(const fs::path& modelsRoot) { return modelsRoot / folderName(Repo::canary1bV2); }

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler,
                                const std::optional<fs::path>& modelsRootOverride, const TransferContext& context) {
    // value_or evaluates its argument first, so the default root is worked out even when an
    // override is given. The parameter's different name keeps the modelsRoot function callable
    // here.
    const fs::path root = modelsRootOverride.value_or(modelsRoot());
    const fs::path canary = folder(root);
    if (!force && modelsExist(canary, precision)) {
        logger().info("Canary models already present at: " + canary.string());
        return canary;
    }
    logger().info(fmt::format("Downloading Canary models ({}) from HuggingFace...", rawValue(precision)));
    if (!force) {
        ModelHub::download(Repo::canary1bV2, root, rawValue(precision), {}, DownloadConfig{}, progressHandler, std::nullopt, context);
    } else {
        fs::create_directories(root);
        // The staging path is derived from the models root because installFetched relies on
        // rename, which cannot move files between file systems.
        const fs::path staging = platform::atomicTemporaryPath(root / "canary-fresh");
        try {
            ModelHub::download(Repo::canary1bV2, staging, rawValue(precision), {}, DownloadConfig{}, progressHandler, std::nullopt,
                               context);
            // Taken only after the fetch, so the folder is locked for the swap and not for the
            // whole transfer. It is released at the end of the try block, before staging is
            // removed.
            const auto lock = ModelCache::lockFolder(canary, root, context.stop);
            // The fetch used staging as its models root, so folder() finds the new files in the
            // same layout below it.
            installFetched(folder(staging), canary, Names::requiredModels(precision), staging);
        } catch (...) {
            removeQuietly(staging);
            throw;
        }
        removeQuietly(staging);
    }
    logger().info("Successfully downloaded Canary models");
    return canary;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    using platform::ComputeUnits;
    // Applies to encoder and decoder only: with int8 both run on the CPU, while the projection
    // below may still use the Neural Engine.
    const ComputeUnits heavy = precision == CanaryPrecision::int8 ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    auto preprocessor = loadNamed(folder, std::string(Names::preprocessor), ComputeUnits::cpuOnly);
    auto encoder = loadNamed(folder, encoderName(precision), heavy);
    auto decoder = loadNamed(folder, decoderName(precision), heavy);
    auto projection = loadNamed(folder, std::string(Names::projection), ComputeUnits::cpuAndNeuralEngine);
    auto tokenizer = std::make_shared<const Tokenizer>(folder / Names::vocabularyFile);
    logger().info(fmt::format("Loaded Canary (encoder/decoder: {})", rawValue(precision)));
    // The order must match the member declarations in CanaryModels: all four models have the same
    // type, so a swapped pair would still compile.
    return {std::move(preprocessor), std::move(encoder), std::move(decoder), std::move(projection), std::move(tokenizer)};
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler,
                                           const std::optional<fs::path>& modelsRoot, const TransferContext& context) {
    return load(download(precision, false, progressHandler, modelsRoot, context), precision);
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) {
    for (const auto& name : Names::requiredModels(precision)) {
        // With the error_code overload an entry that can't be examined counts as missing, so
        // download goes on to fetch instead of throwing here.
        std::error_code error;
        if (!fs::exists(folder / name, error)) return false;
    }
    return true;
}

}  // namespace sonavel
