#include "pipeline/nemotron-model-loader.hpp"

#include "sonavel/shared/download/repo.hpp"
#include "transcription/model-catalogue.hpp"

namespace pipeline {

NemotronModelLoader& NemotronModelLoader::shared() {
    static NemotronModelLoader loader([] {
        using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
        const auto base =
            transcription::ModelLocation::resolvedBase(sonavel::folderName(sonavel::Repo::nemotronMultilingual));
        const auto variant = Manager::downloadVariant("auto", liveChunkMs, base, {});
        return Manager::preloadShared(variant, std::nullopt);
    });
    return loader;
}

}  // namespace pipeline
