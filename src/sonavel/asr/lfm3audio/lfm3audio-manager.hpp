#pragma once
// The public entry of the LFM3-Audio audio-language model: offline transcription of 16 kHz
// samples or audio files, a live transcription session, and speech output. Transcription
// is a chat: audio rows from the encoder stand in the prompt for placeholder ids and the
// staged language model writes the transcript greedily. Whole requests go one at a time,
// in the order they came, through a first-come-first-served gate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/concurrency/operation-gate.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-config.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-encoder.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-log-mel.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-tokenizer.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-runtime.hpp"

namespace sonavel {

struct LFM3AudioTranscription {
    std::string text;  // the segments' trimmed texts, empty ones dropped, joined by one blank
    double audioDuration = 0;  // seconds of audio
    double processingTime = 0;  // seconds from taking the gate to the end of the last segment
    int tokenCount = 0;  // generated ids, end ids not counted

    double rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

class LFM3AudioManager {
public:
    static constexpr int maxSegmentTokens = 1024;

    // Throws LFM3AudioError (unsupportedPlatform for the other runtime's models) and the
    // errors of the tokenizer, backbone, encoder and speech runtime.
    explicit LFM3AudioManager(LFM3AudioModels models);
    ~LFM3AudioManager();

    // Fetches and loads the bundle (without speech the recognition models only).
    static std::unique_ptr<LFM3AudioManager> downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                             const LFM3AudioComputeUnits& computeUnits = {},
                                                             const DownloadProgressHandler& progressHandler = {},
                                                             const LFM3AudioLoadEffects& effects = LFM3AudioLoadEffects::live());

    LFM3AudioBackend backend() const { return backend_; }
    bool includesSpeech() const { return includesSpeech_; }

    // 16 kHz mono samples; audio longer than 40 s goes in segments of at most 30 s. A
    // language, even an empty one, is named in the prompt. Throws LFM3AudioError
    // (liveSessionActive) at once while a live session exists.
    LFM3AudioTranscription transcribe(std::span<const float> samples, const std::optional<std::string>& language = {});
    // The file converted to 16 kHz mono first; a conversion error comes before the gate.
    LFM3AudioTranscription transcribe(const std::filesystem::path& file, const std::optional<std::string>& language = {});

    // The live session. start, cancel and liveTranscript do not wait for the gate.
    void startLiveTranscription();
    // The transcript so far, untrimmed.
    std::string appendLiveAudio(std::span<const float> samples);
    // The final transcript, trimmed; the session ends whatever happens.
    std::string finishLiveTranscription();
    // Drops the session at once; an append in flight does not bring it back.
    void cancelLiveTranscription();
    std::string liveTranscript() const;

    // Speaks text as 24 kHz audio. Without a seed the system's random source seeds it.
    // onAudio gets every new piece of waveform in order, from another thread. Throws
    // LFM3AudioError: liveSessionActive, speechNotLoaded, before the gate.
    LFM3AudioSynthesis synthesize(const std::string& text, LFM3AudioVoice voice, const std::string& language,
                                  std::optional<std::uint64_t> seed, int maxFrames,
                                  const std::function<void(const std::vector<float>&)>& onAudio = {});

private:
    struct LiveState {
        explicit LiveState(const LFM3AudioLogMel& mel) : melStream(mel) {}
        LFM3AudioMelStream melStream;
        LFM3AudioEncoderPlanner planner{12};
        LFM3AudioMelBuffer melBuffer;
        std::vector<std::int32_t> pendingIds;  // go before the next audio rows
        bool fresh = true;  // the context is not set up for this session yet
        int chunks = 0;
        std::vector<std::int32_t> tokens;  // every id of the transcript so far
    };

    std::vector<std::int32_t> transcribeSegment(std::span<const float> samples, const std::optional<std::string>& language);
    void transcribeLiveChunk(const LFM3AudioMelBuffer& mel, bool isFinal, LiveState& state);
    void refuseDuringLiveSession() const;

    LFM3AudioBackend backend_;
    bool includesSpeech_;
    std::unique_ptr<LFM3AudioTokenizer> tokenizer_;  // encode only under the gate
    std::unique_ptr<LFM3AudioLanguageModel> languageModel_;
    std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
    LFM3AudioLogMel mel_;
    std::vector<std::int32_t> livePrompt_;
    std::unique_ptr<LFM3AudioSpeechRuntime> speech_;
    platform::OperationGate gate_;

    mutable std::mutex lock_;  // over live_ and liveGeneration_; never held across a model call
    std::optional<LiveState> live_;
    std::uint64_t liveGeneration_ = 0;  // changes whenever a session starts or ends
};

}  // namespace sonavel
