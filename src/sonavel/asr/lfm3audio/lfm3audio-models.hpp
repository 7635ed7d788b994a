#pragma once
// The LFM3-Audio bundle as loaded models and tables: where it lives, which files it must
// hold, fetching it through the hub's recovering loader, loading its pack configuration,
// embedding table, backbone stages (some deferred to first use), head, encoder functions
// and, when asked, the speech models.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-compute-units.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-config.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"

namespace sonavel {

// What loading reads of the machine; tests pass their own.
struct LFM3AudioLoadEffects {
    std::function<std::filesystem::path()> modelsRoot;  // the folder holding one folder per repository
    std::function<std::optional<std::int64_t>()> freeDiskBytes;  // none: unknown
    TransferContext context{};

    static LFM3AudioLoadEffects live();
};

struct LFM3AudioModels {
    static constexpr std::int64_t lowDiskBytes = 30000000000;  // below this a failed load is blamed on the disk

    struct CoreMLLanguageModel {
        std::map<std::string, LFM3AudioStageModel> stages;  // by "<stage index>:<function>"
        platform::Model head;
    };
    // A bundle of the other runtime; nothing makes this case, every consumer refuses it.
    struct CoreAILanguageModel {
        std::filesystem::path location;
    };

    LFM3AudioBackend backend = LFM3AudioBackend::coreML;
    bool includesSpeech = false;
    LFM3AudioPackConfig config;
    LFM3AudioEmbeddingTable embedding;
    std::filesystem::path tokenizerURL;
    std::variant<CoreMLLanguageModel, CoreAILanguageModel> languageModel;
    std::map<int, platform::Model> encoder;  // by tokens per call: 12, 96, 375
    std::optional<LFM3AudioSpeechModels> speech;

    // Fetches the bundle when it is missing (the "recognition" variant without speech) and
    // loads it; a failed load with less than 30 GB free becomes LFM3AudioError
    // (lowDiskSpace), which leaves the bundle alone. The other runtime's backend is
    // refused before anything is touched.
    static LFM3AudioModels downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                           const LFM3AudioComputeUnits& computeUnits = {},
                                           const DownloadProgressHandler& progressHandler = {},
                                           const LFM3AudioLoadEffects& effects = LFM3AudioLoadEffects::live());
    // Loads the bundle folder as it is.
    static LFM3AudioModels load(const std::filesystem::path& folder, LFM3AudioBackend backend,
                                const std::optional<std::filesystem::path>& coreAIDirectory, bool includeSpeech,
                                const LFM3AudioComputeUnits& computeUnits = {},
                                const std::function<std::optional<std::int64_t>()>& freeDiskBytes =
                                    LFM3AudioConfig::freeDiskBytes);
    // "coreml/<name>.mlmodelc", else "coreml/<name>.mlpackage" compiled for this load only.
    // Throws LFM3AudioError (modelNotFound) when neither is there.
    static platform::Model loadModel(const std::string& name, const std::filesystem::path& folder,
                                     const std::optional<std::string>& function, platform::ComputeUnits units);
    // Warns when a GPU placement meets less than 30 GB of free disk.
    static void warnIfLowDisk(const LFM3AudioComputeUnits& computeUnits,
                              const std::function<std::optional<std::int64_t>()>& freeDiskBytes =
                                  LFM3AudioConfig::freeDiskBytes);
    // The other runtime keeps no cache here.
    static void clearCoreAICache(const std::optional<std::filesystem::path>& coreAIDirectory) {}
};

}  // namespace sonavel
