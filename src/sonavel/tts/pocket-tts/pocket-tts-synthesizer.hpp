#pragma once
// Text to audio with the PocketTTS models of the model store bound by withModelStore: each
// chunk of the text conditioned on the voice afresh, then one flow-LM step, one flow decode
// and one Mimi decode per frame until end of speech and its tail. The Mimi state and the noise
// generator run on across chunks. Streams deliver frames while later ones are generated, on a
// thread of their own; releasing a stream cancels its generation cooperatively.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/concurrency/channel.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-context.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-kv-cache.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"

namespace sonavel {

class PocketTtsModelStore;
struct PocketTtsVoiceData;

namespace PocketTtsSynthesizer {

// Frames in the order they were made, ending normally or with the error that ended generation.
class FrameStream {
public:
    // worker, when given, is stopped and joined once the last copy goes away; onRelease runs then.
    FrameStream(platform::ChannelReceiver<AudioFrame> frames, std::shared_ptr<std::jthread> worker,
                std::function<void()> onRelease = {});
    // The next frame, or none once the stream ended; rethrows a generation error.
    std::optional<AudioFrame> next() const;
    // Every remaining frame (a failure is thrown, the frames before it dropped).
    std::vector<AudioFrame> drain() const;

private:
    struct Holder;
    std::shared_ptr<Holder> holder_;
};

struct SynthesisResult {
    std::string audio;               // a 16-bit mono WAV file of samples at 24 kHz, normalised
    std::vector<float> samples;      // the whole text, after the optional de-essing
    std::int64_t frameCount = 0;
    std::optional<std::int64_t> eosStep;  // always absent here
};

// What the frame loop of one chunk runs on.
struct FrameModels {
    platform::Model stepModel;
    platform::Model flowModel;
    platform::Model mimiModel;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    ArrayRef bosEmb;                   // [32] tensor of the constants' BOS embedding
    std::vector<float> bosEmbedding;   // its values, the split layout's first sequence
    float temperature = 0;
    PocketTtsCacheGeometry geometry;
};

// The text-conditioning models and their cache keys; condPrefillModel is condModel when the
// pack has no usable prefill model.
struct ConditioningModels {
    platform::Model condModel;
    platform::Model condPrefillModel;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
};

// What the IO placement runs, read from a loaded store.
ConditioningModels conditioningModels(const PocketTtsModelStore& store);
FrameModels frameModels(const PocketTtsModelStore& store, float temperature);

// Steps one chunk on a prefilled cache until end of speech plus framesAfterEos + 2 steps, or
// the budget (the cache's room, or estimateMaxFrames of text); deliver gets each frame's
// samples and step. Returns false when stop was requested. Throws processingFailed when the
// cache's room ran out before end of speech and its tail.
bool runChunkFrames(KVCacheState& state, std::string_view text, std::int64_t framesAfterEos, const FrameModels& models,
                    MimiState& mimiState, SeededRNG& rng, const std::stop_token& stop,
                    const std::function<void(std::vector<float> samples, std::int64_t step)>& deliver,
                    const std::function<void(std::int64_t step)>& onEndOfSpeech);

// 64 bits from the system's random source.
std::uint64_t randomSeed();

// Streaming synthesis of a known text. Throws the setup errors (no bound store, voice,
// room beside the voice, missing models); generation errors end the stream.
FrameStream synthesizeStreaming(std::string_view text, const std::string& voice, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);

// The whole stream drained, optionally de-essed, and encoded as WAV.
SynthesisResult synthesize(std::string_view text, const std::string& voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);
SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
