#pragma once
// The multilingual streaming recogniser's models, loaded once per process and shared by
// every stream: the live variant by the two channel analyzers of a recording, dictation and
// the warm-up; the larger-context variant by the enhanced transcripts. The two variants
// stay loaded side by side.

#include <functional>
#include <memory>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/shared-load.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"

namespace pipeline {

class NemotronModelLoader {
public:
    // The live variant (automatic language, 1120 ms chunks) from where it is looked for,
    // fetching what is missing.
    static NemotronModelLoader& shared();
    // The enhanced variant (automatic language, 2240 ms chunks), likewise.
    static NemotronModelLoader& sharedEnhanced();
    explicit NemotronModelLoader(std::function<sonavel::SharedNemotronMultilingualModels()> load) : load_(std::move(load)) {}

    // The variant of automatic language and the chunk length in the models folder base,
    // fetching what is missing.
    static sonavel::SharedNemotronMultilingualModels loadVariant(const std::filesystem::path& base, std::int64_t chunkMs);

    std::shared_ptr<const sonavel::SharedNemotronMultilingualModels> models(const platform::CancellationToken& token = {}) {
        return load_.get(token);
    }
    // As models, run on the caller's thread when no load is running (see SharedLoad).
    std::shared_ptr<const sonavel::SharedNemotronMultilingualModels> modelsOnThisThread(
        const platform::CancellationToken& token = {}) {
        return load_.getOnThisThread(token);
    }

    static constexpr std::int64_t liveChunkMs = 1120;
    static constexpr std::int64_t enhancedChunkMs = 2240;

private:
    platform::SharedLoad<sonavel::SharedNemotronMultilingualModels> load_;
};

}  // namespace pipeline
