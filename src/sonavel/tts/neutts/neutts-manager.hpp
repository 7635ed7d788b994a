#pragma once
// The public entry of NeuTTS: loads the model set once (on request or at the first
// synthesis) and speaks one text at a time with a built-in reference speaker and an
// emotion, logging a summary of each synthesis's timings.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/neutts/neutts-models.hpp"
#include "sonavel/tts/neutts/neutts-synthesizer.hpp"

namespace sonavel {

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = NeuTtsConstants::sampleRate;
    };

    // directory: the cache root holding "neutts-2e"; none: the synthesis cache of the environment.
    explicit NeuTtsManager(std::optional<std::filesystem::path> directory = std::nullopt, NeuTtsDimensions dimensions = {},
                           platform::FolderEnvironment environment = platform::FolderEnvironment::live(),
                           NeuTtsSynthesizer::Clock clock = NeuTtsSynthesizer::steadyClock());

    // Loads unless loaded; a failure leaves the manager without models, to try again.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isInitialized() const;
    // Loads first when needed (without progress). Failures pass unchanged; models stay loaded.
    Audio synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature, int topK,
                     std::uint64_t seed);

    // "Synthesized 2.50s (125 codes): prefill 12ms, decode 3.4ms/token, codec 56ms".
    static std::string summaryLine(const NeuTtsSynthesizer::Result& result);

private:
    void initializeLocked(const DownloadProgressHandler& progressHandler);

    mutable std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
    std::optional<std::filesystem::path> directory_;
    NeuTtsDimensions dimensions_;
    platform::FolderEnvironment environment_;
    NeuTtsSynthesizer::Clock clock_;
};

}  // namespace sonavel
