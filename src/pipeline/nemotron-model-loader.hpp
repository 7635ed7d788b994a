#pragma once
// The multilingual streaming recogniser's models, loaded once per process and shared by
// every stream: the two channel analyzers of a recording, dictation and the warm-up.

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
    explicit NemotronModelLoader(std::function<sonavel::SharedNemotronMultilingualModels()> load) : load_(std::move(load)) {}

    std::shared_ptr<const sonavel::SharedNemotronMultilingualModels> models(const platform::CancellationToken& token = {}) {
        return load_.get(token);
    }

    static constexpr std::int64_t liveChunkMs = 1120;

private:
    platform::SharedLoad<sonavel::SharedNemotronMultilingualModels> load_;
};

}  // namespace pipeline
