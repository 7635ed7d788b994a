/*
 * Obtains a model for a configuration and runs whole recordings through it. Each process overload
 * ends in the one taking two spans, which makes a stream, enhances the signal, flushes the stream
 * and joins both results. The recurrent state lives in that stream and goes with it, so the
 * manager keeps only the configuration, the model, the converter and the logger between calls.
 */
#include "sonavel/enhancement/localvqe/local-vqe-manager.hpp"

#include <chrono>

#include <fmt/format.h>

#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {

LocalVqeManager::LocalVqeManager(LocalVqeConfig config) : config_(config) {}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, platform::Model model) : config_(config) {
    model_.emplace(std::move(model));
}

LocalVqeManager::LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory) : config_(config) {
    const auto url = modelDirectory / ModelNames::LocalVQE::modelFile(config.variant, config.chunk);
    platform::ModelConfiguration configuration;
    configuration.computeUnits = config.computeUnits;
    try {
        model_.emplace(platform::Model::load(url, configuration));
    } catch (const std::exception& error) {
        // The path is put before the cause because the loader's own message need not name the
        // file.
        throw LocalVqeError::modelLoadingFailed(url.string() + ": " + error.what());
    }
}

LocalVqeManager LocalVqeManager::load(LocalVqeConfig config, const DownloadProgressHandler& progressHandler,
                                      const std::optional<std::filesystem::path>& modelsDirectory,
                                      const TransferContext& context) {
    // A steady clock, so a change of the system time cannot distort the logged duration, which
    // includes any download.
    const auto start = std::chrono::steady_clock::now();
    const std::string file = ModelNames::LocalVQE::modelFile(config.variant, config.chunk);
    const std::string variant = ModelNames::LocalVQE::variantKey(config.variant, config.chunk);
    const auto directory = modelsDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    auto loaded = ModelHub::loadModels(Repo::localVqe, {file}, directory, config.computeUnits, variant, DownloadConfig{},
                                       progressHandler, context);
    const auto model = loaded.find(file);
    // The result is looked up under the same file name that was requested, so the two must come
    // from one modelFile call.
    if (model == loaded.end()) throw LocalVqeError::modelLoadingFailed(file + " missing after download");
    LocalVqeManager manager(config, model->second);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    manager.logger_.info(fmt::format("LocalVQE {}/{} loaded in {:.2f}s", rawValue(config.variant), rawValue(config.chunk),
                                     seconds));
    return manager;
}

std::unique_ptr<LocalVqeStream> LocalVqeManager::makeStream() const {
    // The stream needs a loaded model, so the check comes before model_ is dereferenced.
    if (!model_) throw LocalVqeError::notInitialized();
    return std::make_unique<LocalVqeStream>(*model_, samplesPerCall(config_.chunk));
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, std::span<const float> reference,
                                            const platform::CancellationToken& token) const {
    auto stream = makeStream();
    auto output = stream->enhance(mic, reference, token);
    // enhance holds back the last partial call and the latency. With 5000 samples and calls of
    // 4096, it returns 4096 - 256 = 3840 and flush gives the other 1160.
    const auto tail = stream->flush(token);
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

std::vector<float> LocalVqeManager::process(std::span<const float> mic, const platform::CancellationToken& token) const {
    const std::vector<float> silence(mic.size(), 0.0f);
    return process(mic, silence, token);
}

std::vector<float> LocalVqeManager::process(const std::filesystem::path& micURL,
                                            const std::optional<std::filesystem::path>& referenceURL,
                                            const platform::CancellationToken& token) const {
    const auto mic = audioConverter_.resampleAudioFile(micURL);
    std::vector<float> reference = referenceURL ? audioConverter_.resampleAudioFile(*referenceURL) : std::vector<float>{};
    // The stream refuses signals of unequal length. Without a reference file the vector starts
    // empty, so this fills it entirely with silence.
    reference.resize(mic.size(), 0.0f);
    return process(mic, reference, token);
}

}  // namespace sonavel
