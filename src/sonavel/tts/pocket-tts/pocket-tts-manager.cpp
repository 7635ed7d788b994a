/*
 * Turns calls for speech, sessions and cloned voices into calls on one shared model store. Each
 * speech or session call first takes a Prologue, a settled temperature and voice name, and passes
 * those copies to the PocketTtsSynthesizer functions through withModelStore. Cloning skips the
 * prologue: it has the store load its encoder on demand and then run it. Saving and loading cloned
 * voices touches neither the store nor the manager's own state.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-manager.hpp"

#include "platform/files/files.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

namespace sonavel {

using namespace PocketTtsSynthesizer;

// Builds the store at once but loads no model; that waits for initialize() or the first clone. An
// absent geometry is passed on as it is, and the store resolves it from the language.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits,
                                   PocketTtsModelStore::Effects effects, std::optional<PocketTtsCacheGeometry> geometry)
    : language_(language),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory), precision, placement, computeUnits,
                                                        std::move(effects), geometry)),
      defaultVoice_(std::move(defaultVoice)) {}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard guard(lock_);
    return isInitialized_;
}

// The flag is set only after the load has returned, so a load that throws leaves isInitialized_ as
// it was. The load runs outside lock_, which keeps isAvailable() and setDefaultVoice() from
// waiting on a download.
void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    {
        std::lock_guard guard(lock_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// Settles a call's inputs while lock_ is held and returns copies, so a later setDefaultVoice() or
// cleanup() does not reach a call already past this point. Only an absent value is replaced: a
// temperature of 0 is passed on as 0, and an empty voice name stays empty.
PocketTtsManager::Prologue PocketTtsManager::prologue(std::optional<float> temperature, const std::optional<std::string>& voice) const {
    std::lock_guard guard(lock_);
    const float resolved = temperature.value_or(defaultTemperature(language_));
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    return {resolved, voice.value_or(defaultVoice_)};
}

std::string PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice, std::optional<float> temperature,
                                         bool deEss, std::int64_t maxTokensPerChunk) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::string PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                         bool deEss, std::int64_t maxTokensPerChunk) {
    // The caller's voice data takes the place of a named voice, so here the prologue serves for
    // its flag check and temperature; the voice it returns goes unused. The other overloads taking
    // voice data do the same.
    const auto settled = prologue(temperature, std::nullopt);
    return withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesize(text, voiceData, settled.temperature, std::nullopt, deEss, maxTokensPerChunk, language_).audio;
    });
}

SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text, std::optional<std::string> voice, std::optional<float> temperature,
                                                     bool deEss, std::int64_t maxTokensPerChunk) {
    const auto settled = prologue(temperature, voice);
    return withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesize(text, settled.voice, settled.temperature, std::nullopt, deEss, maxTokensPerChunk, language_);
    });
}

FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, std::optional<std::string> voice, std::optional<float> temperature,
                                                  std::int64_t maxTokensPerChunk) {
    const auto settled = prologue(temperature, voice);
    return withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, settled.voice, settled.temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

FrameStream PocketTtsManager::synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                  std::optional<float> temperature, std::int64_t maxTokensPerChunk) {
    const auto settled = prologue(temperature, std::nullopt);
    return withModelStore(modelStore_, [&] {
        return PocketTtsSynthesizer::synthesizeStreaming(text, voiceData, settled.temperature, std::nullopt, maxTokensPerChunk, language_);
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice, std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const auto settled = prologue(temperature, voice);
    // The synthesis calls pass on a voice name, but a session is built from voice data, so the
    // store fetches it first. A fetch that throws ends the call before a session is made.
    const auto voiceData = modelStore_->voiceData(settled.voice);
    return withModelStore(modelStore_, [&] { return PocketTtsSynthesizer::makeSession(voiceData, settled.temperature, seed, language_); });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const auto settled = prologue(temperature, std::nullopt);
    return withModelStore(modelStore_, [&] { return PocketTtsSynthesizer::makeSession(voiceData, settled.temperature, seed, language_); });
}

void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputFile, std::optional<std::string> voice,
                                        std::optional<float> temperature, bool deEss, std::int64_t maxTokensPerChunk) {
    const auto audio = synthesize(text, std::move(voice), temperature, deEss, maxTokensPerChunk);
    platform::writeFileAtomically(outputFile, audio);
    logger_.notice("Saved synthesized audio to: " + outputFile.filename().string());
}

// The name is stored unchecked, so an unusable one shows up only in a later call that falls back
// to it. Calls already past prologue() keep the earlier name.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard guard(lock_);
    defaultVoice_ = std::move(voice);
}

// Clears the flag alone, so calls already past prologue() run on, and a following initialize()
// finds the models still in the store and skips the load.
void PocketTtsManager::cleanup() {
    std::lock_guard guard(lock_);
    isInitialized_ = false;
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// The load has to come first, because the store's cloneVoice() throws modelNotFound while it has
// no encoder. Once the encoder is there, the load step returns early.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

// The file is written before the voice is returned, so a save that throws also costs the caller
// the cloned voice.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& voiceFile) {
    auto voice = cloneVoice(audioFile);
    PocketTtsVoiceCloner::saveVoice(voice, voiceFile);
    return voice;
}

void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) { return PocketTtsVoiceCloner::loadVoice(file); }

}  // namespace sonavel
