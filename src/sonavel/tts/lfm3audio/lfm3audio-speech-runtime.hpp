#pragma once
// Speech output: the backbone reads a prompt asking for speech and yields a hidden row per
// 80 ms frame; the depth decoder draws the frame's 12 codes from it; the frame's embedding
// goes back in as the next row. A frame holding the end-of-audio code switches to text
// tokens, token 125012 back to audio. Frames go through a queue to a codec thread that
// hands each new piece of waveform to the caller while generation goes on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-codec.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-depth.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"

namespace sonavel {

enum class LFM3AudioVoice { female, male };
// "female" or "male".
std::string_view rawValue(LFM3AudioVoice voice);
std::optional<LFM3AudioVoice> lfm3AudioVoiceFromRawValue(std::string_view rawValue);

struct LFM3AudioSynthesis {
    std::vector<float> samples;  // mono at sampleRate
    int sampleRate = 24000;
    int frames = 0;  // audio frames sent to the codec, 1920 samples each
    bool finished = false;  // the model ended the utterance (not a limit)
    double processingTime = 0;  // seconds from the start of the work
    std::optional<double> firstAudioLatency;  // seconds to the first decoded piece, if any came before the flush

    double duration() const { return double(samples.size()) / sampleRate; }
    double rtfx() const { return processingTime > 0 ? duration() / processingTime : 0; }
};

// A depth decoder of another runtime; none is part of this system.
class LFM3AudioDepthModel {
public:
    virtual ~LFM3AudioDepthModel() = default;
    virtual LFM3AudioFrame frame(const std::vector<std::uint16_t>& hidden, const LFM3AudioDepthFrame& draw,
                                 const std::vector<std::uint16_t>& presence) = 0;
};

class LFM3AudioSpeechRuntime {
public:
    static constexpr int maxTextTokens = 256;

    // Throws LFM3AudioError (invalidModel "no depth decoder loaded") and the errors of the
    // depth decoder and codec worker.
    LFM3AudioSpeechRuntime(LFM3AudioSpeechModels models, std::shared_ptr<LFM3AudioDepthModel> coreAIDepth = nullptr);
    ~LFM3AudioSpeechRuntime();

    // One utterance from the prompt's ids. The backbone is reset first. onAudio is called
    // from the codec thread only, in waveform order; the thread is joined before this
    // returns or throws. A codec failure is thrown once generation has ended.
    LFM3AudioSynthesis synthesize(LFM3AudioLanguageModel& languageModel, const std::vector<std::int32_t>& promptIds,
                                  std::optional<std::uint64_t> seed, int maxFrames,
                                  const std::function<void(const std::vector<float>&)>& onAudio);

    const LFM3AudioSpeechSampling& sampling() const { return sampling_; }

private:
    struct Loop;

    LFM3AudioSpeechModels models_;
    LFM3AudioSpeechSampling sampling_;
    std::unique_ptr<LFM3AudioDepthDecoder> coreMLDepth_;
    std::shared_ptr<LFM3AudioDepthModel> coreAIDepth_;
    LFM3AudioCodebookEmbedding codebook_;
    std::unique_ptr<LFM3AudioCodecWorker> codecWorker_;
    std::vector<float> uniforms_;
};

}  // namespace sonavel
