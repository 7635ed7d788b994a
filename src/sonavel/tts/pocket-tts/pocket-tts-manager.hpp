#pragma once
// The public face of the PocketTTS synthesiser: one manager per language pack owns its model
// store, keeps a default voice and whether it was initialised, and offers one-shot, detailed,
// streaming and file synthesis, sessions and voice cloning. Its lock covers only a call's
// prologue (the flag, the default voice, the temperature); the work then runs outside it with
// the store bound, so several syntheses share one store at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-synthesizer.hpp"

namespace sonavel {

class PocketTtsManager {
public:
    // No I/O. geometry: the language's production one unless a test gives another.
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              PocketTtsLanguage language = PocketTtsLanguage::english,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu, PocketTtsComputeUnits computeUnits = {},
                              PocketTtsModelStore::Effects effects = PocketTtsModelStore::Effects::live(),
                              std::optional<PocketTtsCacheGeometry> geometry = std::nullopt);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;

    // Downloads what the pack lacks and loads it; every call loads (at once when loaded) and logs.
    void initialize();
    // Synthesis fails with PocketTTSError::modelNotFound("PocketTTS model not initialized")
    // before initialize() and after cleanup(). An absent voice is the default voice, an absent
    // temperature the language's default; one-shot and streaming calls are seeded at random.
    std::string synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                           std::optional<float> temperature = std::nullopt, bool deEss = false,
                           std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    std::string synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature = std::nullopt,
                           bool deEss = false, std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                                             std::optional<float> temperature = std::nullopt, bool deEss = false,
                                                             std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                                          std::optional<float> temperature = std::nullopt,
                                                          std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                          std::optional<float> temperature = std::nullopt,
                                                          std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);
    // Sessions alone take a caller's seed.
    std::shared_ptr<PocketTtsSession> makeSession(std::optional<std::string> voice = std::nullopt, std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, std::optional<float> temperature = std::nullopt,
                                                  std::optional<std::uint64_t> seed = std::nullopt);
    // Written atomically once synthesis succeeded: a failed call leaves the file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile, std::optional<std::string> voice = std::nullopt,
                          std::optional<float> temperature = std::nullopt, bool deEss = false,
                          std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk);

    void setDefaultVoice(std::string voice);
    // Unavailable until the next initialize(); the store keeps what it loaded.
    void cleanup();

    // Voice cloning works whether or not the manager was initialised.
    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile);
    static void saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadClonedVoice(const std::filesystem::path& file);

private:
    struct Prologue {
        float temperature;
        std::string voice;
    };
    Prologue prologue(std::optional<float> temperature, const std::optional<std::string>& voice) const;

    const AppLogger logger_{"PocketTtsManager"};
    const PocketTtsLanguage language_;
    const std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex lock_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonavel
