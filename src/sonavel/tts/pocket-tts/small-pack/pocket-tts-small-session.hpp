#pragma once
// Turns a sequence of texts into a stream of audio frames for one small pack and one voice.
// One thread per session normalises and chunks each text (one utterance each), restores the
// voice into the engine's cache for every chunk, prefills the chunk, then runs frames with
// seeded noise until end of speech, a frame budget or the cache's end. Texts in and frames out
// are unbounded channels; enqueue and finish may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/concurrency/channel.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-context.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-engine.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"

namespace sonavel {

class PocketTtsSmallSession {
public:
    using AudioFrame = PocketTtsSynthesizer::AudioFrame;
    using TextNormalizer = std::function<std::string(std::string_view)>;

    struct Configuration {
        std::shared_ptr<const PocketTtsSmallConstants> constants;
        PocketTtsStateEngine::Fp16Snapshot voiceSnapshot;
        std::int64_t voicePosition = 0;  // cache positions the voice takes
        float temperature = 0;
        SeededRNG rng{0};
        TextNormalizer textNormalizer;  // none: the built-in dash and quote replacements
    };

    static std::shared_ptr<PocketTtsSmallSession> make(std::unique_ptr<PocketTtsSmallEngine> engine, Configuration configuration);
    // Cancels and waits for the generation thread.
    ~PocketTtsSmallSession();

    // The frame stream, handed over once (later calls give none): when its last reader goes,
    // generation stops.
    std::optional<platform::ChannelReceiver<AudioFrame>> frames();
    // One text, one utterance; ignored once the input is finished.
    void enqueue(std::string text);
    // The frames end after every queued text has been spoken.
    void finish();
    // Stops generation, finishes the input and returns once the generation thread has ended.
    void cancel();
    // Starts the generation thread; once, before the session is handed out.
    void start();

private:
    PocketTtsSmallSession(std::unique_ptr<PocketTtsSmallEngine> engine, Configuration configuration,
                          std::pair<platform::ChannelSender<AudioFrame>, platform::ChannelReceiver<AudioFrame>> frames);
    void generateLoop(std::stop_token stop);
    void generateChunk(const std::string& text, bool isMidSentence, std::int64_t chunkIndex, std::int64_t chunkCount,
                       std::int64_t utteranceIndex, const std::stop_token& stop);
    std::string normalized(std::string_view text) const;

    std::unique_ptr<PocketTtsSmallEngine> engine_;
    Configuration configuration_;
    std::pair<platform::ChannelSender<std::string>, platform::ChannelReceiver<std::string>> texts_ =
        platform::makeChannel<std::string>();
    platform::ChannelSender<AudioFrame> frameOutput_;
    std::mutex lock_;
    std::optional<platform::ChannelReceiver<AudioFrame>> frames_;
    std::jthread generation_;
};

}  // namespace sonavel
