/*
 * Loads a pack's constants and models, then turns text into audio by building a fresh engine and
 * session for each request. Sample, WAV and file synthesis are layers over synthesizeStreaming,
 * which itself goes through makeSession, so voice choice, snapshot caching and seeding are settled
 * in one place. A load has to succeed before makeSession or availableVoices, which otherwise
 * throw. One mutex guards the default voice and the loaded pack with its voice cache; model
 * loading and voice preparation run outside it.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-manager.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/random/random-bytes.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-normalizer.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-downloader.hpp"
#include "sonavel/tts/shared/audio-post-processor.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Built on first use; the language makes that initialisation thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSmallManager");
    return instance;
}

using platform::secondsSince;

}  // namespace

// An absent voice falls back to the pack's own, while an empty string counts as given and is kept.
// The sonavel:: prefix is needed because the member defaultVoice hides the free function of that
// name.
PocketTtsSmallManager::PocketTtsSmallManager(PocketTtsSmallModel model, std::optional<std::string> defaultVoice,
                                             platform::ComputeUnits computeUnits, PocketTtsSmallMimiPrecision mimiPrecision)
    : model_(model),
      computeUnits_(computeUnits),
      mimiPrecision_(mimiPrecision),
      defaultVoice_(defaultVoice.value_or(std::string(sonavel::defaultVoice(model)))) {}

bool PocketTtsSmallManager::isInitialized() const {
    std::lock_guard guard(lock_);
    return loaded_.has_value();
}

// Returns a copy, so the result stays valid if load replaces the pack afterwards.
std::optional<PocketTtsSmallArch> PocketTtsSmallManager::arch() const {
    std::lock_guard guard(lock_);
    if (!loaded_) return std::nullopt;
    return loaded_->constants->arch;
}

std::string PocketTtsSmallManager::defaultVoice() const {
    std::lock_guard guard(lock_);
    return defaultVoice_;
}

// Affects later makeSession calls that name no voice; sessions already made keep theirs.
void PocketTtsSmallManager::setDefaultVoice(std::string voice) {
    std::lock_guard guard(lock_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsSmallManager::initialize(const std::optional<fs::path>& directory, const DownloadProgressHandler& progressHandler) {
    load(PocketTtsSmallDownloader::ensurePack(model_, directory, progressHandler));
}

// Both parts are read before the lock is taken, so other callers can go on using the current pack
// while the new models load.
void PocketTtsSmallManager::load(const fs::path& packDirectory) {
    auto constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(packDirectory));
    // Started after the constants are read, so the logged time covers the models alone.
    const auto started = Clock::now();
    auto models = std::make_shared<const PocketTtsSmallModels>(PocketTtsSmallModels::load(packDirectory, computeUnits_, mimiPrecision_));
    logger().info(fmt::format("Loaded PocketTTS {} ({}-d, {}L, mimi {}) in {:.2f}s", rawValue(model_), constants->arch.dModel,
                              constants->arch.numLayers, rawValue(mimiPrecision_), secondsSince(started)));
    std::lock_guard guard(lock_);
    // The voice cache starts empty because a snapshot is sized to one pack's cache. Sessions made
    // earlier hold their own reference to the old constants.
    loaded_ = Loaded{std::move(constants), std::move(models), packDirectory, {}};
}

std::vector<std::string> PocketTtsSmallManager::availableVoices() const {
    std::lock_guard guard(lock_);
    if (!loaded_) throw PocketTTSError::modelNotFound("PocketTTS small model not initialized");
    return loaded_->constants->voiceNames();
}

// Takes constants and models from loaded_ under one lock, then works on its own references, so a
// concurrent load cannot pair the constants of one pack with the models of another.
std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallManager::makeSession(const std::optional<std::string>& voice,
                                                                          std::optional<float> temperature,
                                                                          std::optional<std::uint64_t> seed) {
    std::shared_ptr<const PocketTtsSmallConstants> constants;
    std::shared_ptr<const PocketTtsSmallModels> models;
    std::optional<PocketTtsStateEngine::Fp16Snapshot> cached;
    std::string voiceName;
    {
        std::lock_guard guard(lock_);
        if (!loaded_) throw PocketTTSError::modelNotFound("PocketTTS small model not initialized");
        constants = loaded_->constants;
        models = loaded_->models;
        voiceName = voice.value_or(defaultVoice_);
        // Copied out, since a concurrent load may discard the map entry once the lock is released.
        if (const auto found = loaded_->voiceCache.find(voiceName); found != loaded_->voiceCache.end()) cached = found->second;
    }
    auto engine = std::make_unique<PocketTtsSmallEngine>(*models, constants);

    // Prepared off the lock: two sessions of one new voice both prepare it, the later store wins.
    PocketTtsStateEngine::Fp16Snapshot snapshot;
    if (cached) {
        snapshot = std::move(*cached);
    } else {
        // A voice comes either as a stored cache snapshot, which only needs converting, or as
        // conditioning rows, which have to be run through the model.
        if (constants->hasKVSnapshot(voiceName)) {
            snapshot = engine->fp16Snapshot(constants->loadVoice(voiceName));
        } else {
            const auto conditioning = constants->loadVoiceConditioning(voiceName);
            // prefill writes at the current position, so the engine is zeroed first and the
            // captured snapshot holds this voice alone.
            engine->resetToZero();
            engine->prefill(conditioning.rows, conditioning.count);
            snapshot = engine->captureSnapshot();
        }
        std::lock_guard guard(lock_);
        // A load meanwhile made this snapshot another pack's: keep it out of the new cache.
        if (loaded_ && loaded_->constants == constants) loaded_->voiceCache[voiceName] = snapshot;
    }

    PocketTtsSmallSession::Configuration configuration;
    configuration.constants = constants;
    // Has to be read before the next line moves the snapshot away.
    configuration.voicePosition = static_cast<std::int64_t>(snapshot.position);
    configuration.voiceSnapshot = std::move(snapshot);
    configuration.temperature = temperature.value_or(constants->arch.temperature);
    // Tests whether a seed was given, not its value, so 0 is a usable seed.
    configuration.rng = SeededRNG(seed ? *seed : platform::randomUInt64());
    if (model_ == PocketTtsSmallModel::phonon31m)
        configuration.textNormalizer = [](std::string_view text) { return PhononTextNormalizer::normalize(text); };
    auto session = PocketTtsSmallSession::make(std::move(engine), std::move(configuration));
    session->start();
    return session;
}

// Queues the whole text and closes the input before handing out the frames. The session is
// returned beside the receiver so that it outlives this call.
PocketTtsSmallManager::FrameStream PocketTtsSmallManager::synthesizeStreaming(const std::string& text,
                                                                              const std::optional<std::string>& voice,
                                                                              std::optional<float> temperature,
                                                                              std::optional<std::uint64_t> seed) {
    auto session = makeSession(voice, temperature, seed);
    session->enqueue(text);
    session->finish();
    auto frames = session->frames();
    return FrameStream{std::move(*frames), std::move(session)};
}

std::vector<float> PocketTtsSmallManager::synthesizeSamples(const std::string& text, const std::optional<std::string>& voice,
                                                            std::optional<float> temperature, std::optional<std::uint64_t> seed,
                                                            bool deEss) {
    const auto started = Clock::now();
    const auto stream = synthesizeStreaming(text, voice, temperature, seed);
    std::vector<float> samples;
    std::size_t frames = 0;
    // The loop ends when next returns no frame; a stream without frames gives an empty vector.
    while (auto frame = stream.frames.next()) {
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
        ++frames;
    }
    // The filters run once over the joined audio, so callers of synthesizeStreaming get frames
    // without them.
    if (deEss) {
        AudioPostProcessor::removeRumble(samples, 24000, 80);
        AudioPostProcessor::deEss(samples, 24000, 6000, -3);
    }
    const double elapsed = secondsSince(started);
    // 48000 samples make 2.00 s of audio; finished in 0.5 s, that logs RTFx 4.0. The time includes
    // making the session and filtering, and its floor of 0.000001 keeps the division from hitting
    // zero.
    const double audio = static_cast<double>(samples.size()) / 24000.0;
    logger().info(fmt::format("{}: {} frames, {:.2f}s audio in {:.0f}ms (RTFx {:.1f})", rawValue(model_), frames, audio, elapsed * 1000,
                              audio / std::max(elapsed, 0.000001)));
    return samples;
}

std::string PocketTtsSmallManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                              std::optional<float> temperature, std::optional<std::uint64_t> seed, bool deEss) {
    return AudioWAV::data(synthesizeSamples(text, voice, temperature, seed, deEss), 24000, true);
}

// The audio is complete in memory before the write begins, so a synthesis that throws never
// touches the output file.
void PocketTtsSmallManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                             const std::optional<std::string>& voice, std::optional<float> temperature,
                                             std::optional<std::uint64_t> seed) {
    // A failed write leaves the earlier file whole rather than truncated.
    platform::writeFileAtomically(outputURL, synthesize(text, voice, temperature, seed, true));
}

}  // namespace sonavel
