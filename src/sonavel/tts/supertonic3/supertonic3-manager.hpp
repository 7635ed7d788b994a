#pragma once
// The Supertonic-3 engine: text in one of 32 languages, spoken in a voice style, to mono 44.1 kHz
// samples. A synthesis cuts the text into chunks (57 characters for "ko" and "ja", 70 for the
// rest), voices them one after another with fresh noise and joins them with silence between
// neighbours. Voice styles belong to the caller (Supertonic3ResourceDownloader::loadVoiceStyle).
// Operations may be called from any thread; the manager's lock is never held across a load or
// a synthesis, so a cleanup() during a synthesis makes its next model stage fail with
// notInitialized.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/supertonic3/supertonic3-synthesizer.hpp"

namespace sonavel {

class Supertonic3Manager {
public:
    struct Effects {
        UniformSource uniform;               // the latent noise's draws
        platform::FolderEnvironment folders;  // places the default cache root
        static Effects live() { return {systemUniform, platform::FolderEnvironment::live()}; }
    };

    // Loads nothing.
    Supertonic3Manager(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                       Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue(), Effects effects = Effects::live());
    // Initialised; initialize()'s error passes on unchanged.
    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                                 platform::ComputeUnits computeUnits,
                                                                 Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue(),
                                                                 Effects effects = Effects::live());

    // A fresh store's models and the folder's unicode_indexer.json (Supertonic3Error::
    // unicodeIndexerLoadFailed when it cannot be read as an array of integers); the store's
    // errors pass unchanged. Does nothing when ready; a failure leaves the manager as it was.
    void initialize();
    bool isAvailable() const;
    // Releases the models; initialize() may run again.
    void cleanup();

    // Throws Supertonic3Error: notInitialized; invalidTensorShape for a negative totalSteps or a
    // silenceDuration that is not finite (or too long to count in samples), before any model
    // runs; emptyText when the text holds no chunk; then the synthesizer's errors, ending the
    // call without audio. The duration is the chunks' own plus silenceDuration per gap.
    Supertonic3SynthesisResult synthesize(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                                          int totalSteps = Supertonic3Constants::defaultTotalSteps,
                                          float speed = Supertonic3Constants::defaultSpeed,
                                          float silenceDuration = Supertonic3Constants::defaultSilenceDuration) const;

private:
    const AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const Effects effects_;

    mutable std::mutex lock_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonavel
