#pragma once
// The StyleTTS2 engine's eight Core ML stages, loaded once from the model cache, and the BERT
// and sampler stages of the 64-, 128- and 256-token buckets, fetched and loaded on first need
// and kept. Each stage has its own compute units; a cpuOnly setting puts every stage on the
// CPU. Operations are serialised by the store's lock.

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class StyleTTS2ModelStore {
public:
    // In load order.
    enum class Stage { textEncoder, bert, refEncoder, fusedDiffusionSampler, durationPredictor, fusedF0nHarSource, decoderPre, decoderUpsample };
    static constexpr std::size_t stageCount = 8;

    // The stage's file in the styletts2 folder.
    static std::string_view fileName(Stage stage);
    // The units a stage loads with under the engine's setting.
    static platform::ComputeUnits stageComputeUnits(Stage stage, platform::ComputeUnits engineUnits);

    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                        platform::FolderEnvironment folders = platform::FolderEnvironment::live());

    // Downloads what is missing and loads the default stages, unless the text encoder is
    // loaded. Stops at the first stage missing (StyleTTS2Error::modelFileNotFound) or failing
    // to load (corruptedModel), keeping the stages before it; download errors pass unchanged.
    void loadIfNeeded();

    // The loaded default stage; StyleTTS2Error::notInitialized when absent.
    platform::Model stage(Stage stage) const;
    // The stage for a token count: the default up to 57 tokens, else the smallest bucket that
    // holds it, fetched and loaded on first need. StyleTTS2Error::noBucketAvailable above 256.
    platform::Model bertModel(long long tokenCount);
    platform::Model samplerModel(long long tokenCount);
    // The first of 64, 128, 256 not below the count; StyleTTS2Error::noBucketAvailable above.
    static int resolveBucket(long long tokenCount);
    // The styletts2 folder of the last successful download check; notInitialized before it.
    std::filesystem::path repoDir() const;
    // Drops every loaded stage; the folder stays known.
    void unload();

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    platform::ComputeUnits computeUnits() const { return computeUnits_; }

private:
    platform::Model bucketModel(Stage stage, long long tokenCount, std::map<int, platform::Model>& loaded);
    platform::Model load(const std::filesystem::path& folder, const std::string& file, platform::ComputeUnits units) const;

    const AppLogger logger_{"StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const platform::FolderEnvironment folders_;

    mutable std::mutex lock_;
    std::array<std::optional<platform::Model>, stageCount> stages_;
    std::map<int, platform::Model> bucketBertModels_;
    std::map<int, platform::Model> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonavel
