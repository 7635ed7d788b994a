#pragma once
// Everything one PocketTTS synthesiser loads from disk: the models of its placement and
// precision with the output keys found on them, the pack's constants, the voices asked for so
// far and, only for cloning, the Mimi encoder and the speaker projection. It never downloads
// by itself: the resource downloader supplies the files. A load stores its models, keys and
// constants together once every step succeeded, so a failed load leaves nothing half-loaded.
// Operations are serialised by a private lock, never held across a download.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

namespace sonavel {

// The "prefill" and "generate" functions of the stateful model; they share one state.
struct PocketTtsStateModels {
    platform::Model prefill;
    platform::Model generate;
};

class PocketTtsModelStore {
public:
    struct Effects {
        platform::FolderEnvironment folders;
        TransferContext transfer;  // hub client, cancellation and retry waits of every download
        static Effects live();
    };

    // No I/O. The geometry is the language's production one unless a test gives another.
    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                        PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits, Effects effects = Effects::live(),
                        std::optional<PocketTtsCacheGeometry> geometry = std::nullopt);
    PocketTtsModelStore(const PocketTtsModelStore&) = delete;
    PocketTtsModelStore& operator=(const PocketTtsModelStore&) = delete;

    // Ensures the pack and loads the placement's models, keys and constants; returns at once
    // when loaded. The aneState placement needs a runtime with stateful multifunction models.
    void loadIfNeeded();
    // Cached by the name exactly as given, else through the downloader.
    PocketTtsVoiceData voiceData(const std::string& voice);
    // The pack's own encoder, or the shared one for English and as the fall-back.
    void loadMimiEncoderIfNeeded();

    // The loaded item, or PocketTTSError::modelNotFound naming it.
    platform::Model condStep() const;
    platform::Model condPrefill() const;
    platform::Model flowlmStep() const;
    platform::Model flowDecoder() const;
    platform::Model mimiDecoder() const;
    platform::Model mimiEncoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    std::filesystem::path repoDir() const;  // the language pack folder
    PocketTtsStateModels stateModels() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    PocketTtsLayerKeys condStepLayerKeys() const;
    PocketTtsLayerKeys flowLMStepLayerKeys() const;

    std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
    bool hasCondPrefill() const;
    // An encoder file already on disk, without downloading; false before loading.
    bool isMimiEncoderAvailable() const;

    // Through the loaded encoder; the shared encoder's conditioning is re-projected when the
    // projection files are there. Not cached.
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);

    PocketTtsLanguage language() const { return language_; }
    PocketTtsPrecision precision() const { return precision_; }
    PocketTtsModelPlacement placement() const { return placement_; }
    const PocketTtsComputeUnits& computeUnits() const { return computeUnits_; }
    const PocketTtsCacheGeometry& geometry() const { return geometry_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    struct Loaded;  // what one successful load stores
    Loaded loadStandardSet(const std::filesystem::path& root) const;
    Loaded loadStatePipeline(const std::filesystem::path& root) const;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjection();
    std::optional<std::vector<float>> loadFloatBin(const std::filesystem::path& file, std::size_t expectedCount) const;

    const AppLogger logger_{"com.sonavel.tts", "PocketTtsModelStore"};
    const PocketTtsLanguage language_;
    const std::optional<std::filesystem::path> directory_;
    const PocketTtsPrecision precision_;
    const PocketTtsModelPlacement placement_;
    const PocketTtsComputeUnits computeUnits_;
    const Effects effects_;
    const PocketTtsCacheGeometry geometry_;

    mutable std::mutex lock_;
    std::mutex loadLock_;  // one load, encoder load at a time; never the state lock across downloads
    std::optional<platform::Model> condStepModel_;
    std::optional<platform::Model> flowlmStepModel_;
    std::optional<platform::Model> flowDecoderModel_;
    std::optional<platform::Model> mimiDecoderModel_;
    std::optional<platform::Model> mimiEncoderModel_;
    bool mimiEncoderIsPackLocal_ = false;
    std::optional<PocketTtsVoiceCloner::SpeakerProjection> speakerProjectionCache_;
    std::optional<PocketTtsStateModels> stateModelsStore_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_;
    std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
};

}  // namespace sonavel
