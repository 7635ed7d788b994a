#pragma once
// A long-lived PocketTTS synthesis: texts enqueued one after another, their audio delivered
// in order through one frame stream as it is made. The voice was conditioned once into a
// snapshot of the key-value cache; every chunk starts from a fresh copy of it, so whatever a
// failed chunk left half-written never reaches the next. The Mimi state and the noise
// generator run on across chunks and texts. The generation loop runs on a thread of its
// own; releasing the session, or the last reader of its frames, cancels it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/concurrency/channel.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-state-engine.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-synthesizer.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"

namespace sonavel {

class PocketTtsSession {
public:
    // What an IO session runs on; the builder fills it.
    struct IOModels {
        PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
        PocketTtsSynthesizer::MimiState mimiState;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        PocketTtsSynthesizer::ConditioningModels conditioning;
        PocketTtsSynthesizer::FrameModels frameModels;  // step, flow and Mimi models, keys, BOS, temperature
    };

    // What a session of the stateful placement runs on: the engine is made by its first chunk.
    struct StateModels {
        PocketTtsStateModels stateModels;
        PocketTtsVoiceData voiceData;
        PocketTtsSynthesizer::MimiState mimiState;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        platform::Model mimiModel;
        PocketTtsMimiKeys mimiKeys;
        float temperature = 0;
        PocketTtsCacheGeometry geometry;
    };

    // Throws what effectiveMaxTokensPerChunk throws when the voice leaves too little room.
    PocketTtsSession(IOModels models, std::uint64_t seed, PocketTtsLanguage language, std::int64_t maxTokensPerChunk);
    PocketTtsSession(StateModels models, std::uint64_t seed, PocketTtsLanguage language, std::int64_t maxTokensPerChunk);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Starts the generation loop; the builders call it once.
    void start();
    // One consumer reads it; its frames carry the text's utterance index.
    // Releasing it stops the generation, as cancel() does, without waiting.
    PocketTtsSynthesizer::FrameStream frames() const;
    // The same stream, keeping the session alive until it is released.
    static PocketTtsSynthesizer::FrameStream framesKeepingAlive(std::shared_ptr<PocketTtsSession> session);
    // Dropped silently once the text stream is closed.
    void enqueue(std::string text);
    // Texts already enqueued are still spoken, then the frames end.
    void finish();
    // Stops at the next check (a prediction running completes), ends the frames without
    // error, and returns once the loop has ended.
    void cancel();

    // Whether cancel() was called or the frames' reader went away.
    bool isCancelled() const { return stop_.stop_requested(); }
    std::int64_t maxTokensPerChunk() const { return maxTokensPerChunk_; }
    std::int64_t voiceCachePosition() const { return voiceCachePosition_; }

private:
    void generateLoop(const std::stop_token& stop);
    // False when stopped.
    bool generateChunk(const PocketTtsSynthesizer::TextChunk& chunk, std::int64_t chunkIndex, std::int64_t chunkCount,
                       std::int64_t utteranceIndex, const std::stop_token& stop);

    bool generateChunkStateful(const PocketTtsSynthesizer::TextChunk& chunk, std::int64_t chunkIndex, std::int64_t chunkCount,
                               std::int64_t utteranceIndex, const std::stop_token& stop);
    PocketTtsStateEngine& stateEngine();
    const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
    const PocketTtsConstantsBundle& constants() const { return io_ ? *io_->constants : *state_->constants; }

    const AppLogger logger_{"PocketTtsSession"};
    std::optional<IOModels> io_;
    std::optional<StateModels> state_;
    std::unique_ptr<PocketTtsStateEngine> engine_;                    // made by the first stateful chunk
    std::optional<PocketTtsStateEngine::Fp16Snapshot> voiceSnapshot_;  // likewise
    PocketTtsLanguage language_;
    std::int64_t voiceCachePosition_ = 0;
    std::int64_t maxTokensPerChunk_ = 0;
    SeededRNG rng_;
    std::pair<platform::ChannelSender<std::string>, platform::ChannelReceiver<std::string>> texts_;
    std::pair<platform::ChannelSender<PocketTtsSynthesizer::AudioFrame>, platform::ChannelReceiver<PocketTtsSynthesizer::AudioFrame>> frameChannel_;
    std::stop_source stop_;
    std::mutex lock_;  // start and cancel
    std::jthread generation_;
};

namespace PocketTtsSynthesizer {

// A started session for the voice of the bound store: the voice conditioned once into the
// snapshot; a missing temperature is the language's default, a missing seed a random one.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language);
// The stateful placement's session.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                   std::int64_t maxTokensPerChunk);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
