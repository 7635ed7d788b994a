#pragma once
// The public face of the multilingual Chatterbox engine: downloads and loads its models once,
// then speaks text in one of its 18 languages as 24 kHz mono samples, with guidance,
// sampling controls and a seed that fixes the result. Each synthesis has a synthesizer,
// decoder state and generator of its own, so calls may overlap; the models are shared.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/folders/folders.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/chatterbox/chatterbox-models.hpp"
#include "sonavel/tts/chatterbox/chatterbox-synthesizer.hpp"

namespace sonavel {

class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;  // mono
        std::int64_t sampleRate = ChatterboxConstants::sampleRate;
    };

    // Where the models are and what they are; the default is the synthesis cache and the
    // published family.
    struct Configuration {
        std::optional<std::filesystem::path> directory{};  // none: the synthesis cache's "Models"
        ChatterboxDimensions dimensions{};
        platform::FolderEnvironment environment = platform::FolderEnvironment::live();
    };

    ChatterboxManager();
    explicit ChatterboxManager(Configuration configuration);

    // Downloads when needed and loads; does nothing once loaded. A failure leaves the manager
    // empty, so that the next call tries again.
    void initialize(const DownloadProgressHandler& progressHandler = {});
    bool isInitialized() const;

    // Loads first when needed.
    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     const ChatterboxSamplingSettings& settings = {}, std::uint64_t seed = 0);

    // The info line of one synthesis.
    static std::string timingLine(const ChatterboxSynthesizer::Result& result);

private:
    Configuration configuration_;
    mutable std::mutex lock_;
    std::shared_ptr<const ChatterboxModels> models_;
};

}  // namespace sonavel
