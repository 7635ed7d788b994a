#pragma once
// The entry point of echo removal: gets the model (from the hub's cache, a folder or the
// caller), enhances whole signals with a fresh stream per call, and hands out streams that
// share its model. Calls share no audio state; one manager may serve several threads.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-config.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-stream.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

class LocalVqeManager {
public:
    static constexpr std::int64_t sampleRate = LocalVqeTiming::sampleRate;
    static constexpr std::int64_t hopSize = LocalVqeTiming::hopSize;
    static constexpr std::int64_t outputDelaySamples = LocalVqeTiming::outputDelaySamples;

    // The configuration's model file from <models>/localvqe, downloading it when missing.
    // Throws LocalVqeError modelLoadingFailed when the hub gives no such model, and the
    // hub's errors. modelsDirectory: none for the default models folder.
    static LocalVqeManager load(LocalVqeConfig config, const DownloadProgressHandler& progressHandler = {},
                                const std::optional<std::filesystem::path>& modelsDirectory = std::nullopt,
                                const TransferContext& context = {});
    // The compiled model file named for the configuration in the folder; a model that does
    // not load is modelLoadingFailed with its path and the reason.
    LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory);
    // A model loaded by the caller; the stream checks it when one is made.
    LocalVqeManager(LocalVqeConfig config, platform::Model model);

    const LocalVqeConfig& config() const { return config_; }
    bool isAvailable() const { return model_.has_value(); }

    // The enhanced microphone signal, as long as mic. Throws LocalVqeError lengthMismatch
    // for a reference of another length (before any work), the stream's errors and
    // platform::CancellationError.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference,
                               const platform::CancellationToken& token = {}) const;
    // A reference of silence.
    std::vector<float> process(std::span<const float> mic, const platform::CancellationToken& token = {}) const;
    // Files in any format the converter reads; the reference is padded with silence or cut
    // to the microphone's length.
    std::vector<float> process(const std::filesystem::path& micURL, const std::optional<std::filesystem::path>& referenceURL,
                               const platform::CancellationToken& token = {}) const;
    // Throws LocalVqeError notInitialized without a model, and the stream's contract errors.
    std::unique_ptr<LocalVqeStream> makeStream() const;

private:
    explicit LocalVqeManager(LocalVqeConfig config);

    AppLogger logger_{"LocalVqeManager"};
    LocalVqeConfig config_;
    AudioConverter audioConverter_{double(LocalVqeTiming::sampleRate)};
    std::optional<platform::Model> model_;
};

}  // namespace sonavel
