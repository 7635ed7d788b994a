#pragma once
// The public entry of Chatterbox Nano for one output capacity: loads the models once (on
// request or at the first synthesis), speaks one text at a time and logs each synthesis's
// timings.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-models.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-synthesizer.hpp"

namespace sonavel {

class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        int sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    // What the manager is built on; the defaults are the published model in the live cache.
    struct Setup {
        std::optional<std::filesystem::path> directory{};  // cache root holding "chatterbox-nano"; none: the default
        platform::FolderEnvironment environment = platform::FolderEnvironment::live();
        ChatterboxNanoTableLimits limits{};
        ChatterboxNanoDimensions dimensions{};
        ChatterboxNanoSynthesizer::Clock clock = ChatterboxNanoSynthesizer::steadyClock();
    };

    explicit ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity);
    ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Setup setup);

    // Loads unless loaded; a failure leaves the manager without models, to try again.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isInitialized() const;
    ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }
    // Loads first when needed (without progress). Failures pass unchanged; the manager stays usable.
    Audio synthesize(std::string_view text, float temperature = ChatterboxNanoConstants::temperature,
                     int topK = ChatterboxNanoConstants::topK, float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty, std::uint64_t seed = 0);

    // "Synthesized 2.50s (65 tokens): prefill 123ms, decode 15.9ms/token, flow 250ms, vocoder 99ms".
    static std::string summaryLine(const ChatterboxNanoSynthesizer::Result& result);

private:
    void initializeLocked(const DownloadProgressHandler& progressHandler);

    mutable std::mutex mutex_;
    std::optional<ChatterboxNanoModels> models_;
    ChatterboxNanoOutputCapacity outputCapacity_;
    Setup setup_;
};

}  // namespace sonavel
