#pragma once
// The public face of one small PocketTTS pack: places its files in the model cache (one
// download from the hub, or a folder the caller names), loads its constants and models once,
// keeps prepared voices, and speaks text as a frame stream, float samples, WAV bytes or a WAV
// file. Every synthesis is one streaming session with an engine of its own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-model.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-session.hpp"

namespace sonavel {

class PocketTtsSmallManager {
public:
    // A running synthesis: its frames, and the session that makes them (dropping both stops it).
    struct FrameStream {
        platform::ChannelReceiver<PocketTtsSmallSession::AudioFrame> frames;
        std::shared_ptr<PocketTtsSmallSession> session;
    };

    // No default voice: the pack's own.
    explicit PocketTtsSmallManager(PocketTtsSmallModel model, std::optional<std::string> defaultVoice = std::nullopt,
                                   platform::ComputeUnits computeUnits = platform::ComputeUnits::all,
                                   PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused);

    PocketTtsSmallModel model() const { return model_; }
    platform::ComputeUnits computeUnits() const { return computeUnits_; }
    PocketTtsSmallMimiPrecision mimiPrecision() const { return mimiPrecision_; }
    bool isInitialized() const;
    std::optional<PocketTtsSmallArch> arch() const;
    std::string defaultVoice() const;
    void setDefaultVoice(std::string voice);

    // The pack below directory (or the speech-synthesis cache), downloaded when incomplete, then loaded.
    void initialize(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // A pack folder as it is. A failure keeps what was loaded before.
    void load(const std::filesystem::path& packDirectory);
    std::vector<std::string> availableVoices() const;

    // A started session; voice, temperature and seed default to the manager's voice, the pack's
    // temperature and 64 random bits.
    std::shared_ptr<PocketTtsSmallSession> makeSession(const std::optional<std::string>& voice = std::nullopt,
                                                       std::optional<float> temperature = std::nullopt,
                                                       std::optional<std::uint64_t> seed = std::nullopt);
    FrameStream synthesizeStreaming(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                    std::optional<float> temperature = std::nullopt, std::optional<std::uint64_t> seed = std::nullopt);
    // Mono 24 kHz samples, frames joined as they come; deEss removes rumble and softens sibilants.
    std::vector<float> synthesizeSamples(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt, bool deEss = true);
    // Peak-normalised mono 16-bit WAV bytes.
    std::string synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                           std::optional<float> temperature = std::nullopt, std::optional<std::uint64_t> seed = std::nullopt,
                           bool deEss = true);
    // synthesize with deEss, written through a temporary file and a rename.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt, std::optional<float> temperature = std::nullopt,
                          std::optional<std::uint64_t> seed = std::nullopt);

private:
    struct Loaded {
        std::shared_ptr<const PocketTtsSmallConstants> constants;
        std::shared_ptr<const PocketTtsSmallModels> models;
        std::filesystem::path packDirectory;
        std::map<std::string, PocketTtsStateEngine::Fp16Snapshot> voiceCache;
    };

    const PocketTtsSmallModel model_;
    const platform::ComputeUnits computeUnits_;
    const PocketTtsSmallMimiPrecision mimiPrecision_;
    mutable std::mutex lock_;
    std::string defaultVoice_;
    std::optional<Loaded> loaded_;
};

}  // namespace sonavel
