/*
 * Provides two process-wide loaders that share a base folder and differ in the chunk length of the
 * model variant they load. Loading a variant first downloads it into that folder, then preloads it
 * into a form that several streams can share.
 */
#include "pipeline/nemotron-model-loader.hpp"

#include "sonavel/shared/download/repo.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {

namespace {

std::filesystem::path modelsBase() {
    return transcription::ModelLocation::resolvedBase(sonavel::folderName(sonavel::Repo::nemotronMultilingual));
}

}  // namespace

NemotronModelLoader& NemotronModelLoader::shared() {
    // A function-local static is built once, on first use, even when threads race; the folder is
    // resolved when the load function runs.
    static NemotronModelLoader loader([] { return loadVariant(modelsBase(), liveChunkMs); });
    return loader;
}

NemotronModelLoader& NemotronModelLoader::sharedEnhanced() {
    static NemotronModelLoader loader([] { return loadVariant(modelsBase(), enhancedChunkMs); });
    return loader;
}

sonavel::SharedNemotronMultilingualModels NemotronModelLoader::loadVariant(const std::filesystem::path& base,
                                                                           std::int64_t chunkMs) {
    using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
    return Manager::preloadShared(Manager::downloadVariant("auto", chunkMs, base, {}), std::nullopt);
}

}  // namespace pipeline
