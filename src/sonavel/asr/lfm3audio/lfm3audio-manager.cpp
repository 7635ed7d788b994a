/*
 * Runs whole-recording transcription and speech synthesis on the loaded models, which it owns.
 * Audio is cut into segments; each goes through log-mel and encoder, and its rows are fed inside a
 * prompt to a freshly reset language model that continues token by token. Synthesis uses the same
 * language model, so both hold gate_ for their whole run. Both also refuse to start while a live
 * session is active, whose state is guarded by lock_.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-manager.hpp"

#include <chrono>

#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

// Encoded once in the constructor; the live session puts these ids in front of its audio each time
// it rebuilds the context.
constexpr const char* livePromptText =
    "<|startoftext|><|im_start|>system\nPerform live ASR.<|im_end|>\n<|im_start|>assistant\n";

// Starts from a copy of the placeholder ids. Ordinary live chunks bar the same two extra ids and
// three more.
std::set<std::int32_t> offlineSuppressed() {
    auto suppressed = LFM3AudioConfig::Token::placeholders();
    suppressed.insert({125012, 125015});
    return suppressed;
}

}  // namespace

LFM3AudioManager::LFM3AudioManager(LFM3AudioModels models)
    : backend_(models.backend), includesSpeech_(models.includesSpeech) {
    tokenizer_ = std::make_unique<LFM3AudioTokenizer>(models.tokenizerURL);
    const auto* language = std::get_if<LFM3AudioModels::CoreMLLanguageModel>(&models.languageModel);
    // Only the Core ML alternative of the variant can run here, so any other one ends construction
    // with an error.
    if (!language) throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::coreAIUnsupportedText());
    languageModel_ = std::make_unique<LFM3AudioCoreMLBackbone>(models.config, models.embedding, language->stages, language->head);
    encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder);
    livePrompt_ = tokenizer_->encode(livePromptText);
    if (models.speech) {
        // Has to be tested before the speech models are moved into the runtime.
        if (std::holds_alternative<LFM3AudioSpeechModels::CoreAIDepth>(models.speech->depth)) {
            throw LFM3AudioError::unsupportedPlatform(LFM3AudioError::coreAIUnsupportedText());
        }
        speech_ = std::make_unique<LFM3AudioSpeechRuntime>(std::move(*models.speech));
    }
}

LFM3AudioManager::~LFM3AudioManager() = default;

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                                    const LFM3AudioComputeUnits& computeUnits,
                                                                    const DownloadProgressHandler& progressHandler,
                                                                    const LFM3AudioLoadEffects& effects) {
    return std::make_unique<LFM3AudioManager>(
        LFM3AudioModels::downloadAndLoad(backend, includeSpeech, computeUnits, progressHandler, effects));
}

// The gate alone would not protect a live session: it is released between appends, while the
// encoder's caches and the language model's context must survive until the next one. Callers check
// this before taking the gate, so they get the error at once instead of waiting behind a running
// append.
void LFM3AudioManager::refuseDuringLiveSession() const {
    std::lock_guard guard(lock_);
    if (live_) throw LFM3AudioError::liveSessionActive();
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& file,
                                                    const std::optional<std::string>& language) {
    const auto samples = AudioConverter(16000.0, false).resampleAudioFile(file);
    // The span only borrows the samples, so the local vector must live until the call returns.
    return transcribe(std::span<const float>(samples), language);
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples, const std::optional<std::string>& language) {
    refuseDuringLiveSession();
    platform::OperationGate::Hold hold(gate_, {});
    // Taken once the gate is held, so processingTime leaves out the wait for other work and, for a
    // file, the reading and resampling.
    const auto start = Clock::now();
    LFM3AudioTranscription result;
    for (const auto& segment : LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, LFM3AudioConfig::sampleRate)) {
        const auto ids = transcribeSegment(segment, language);
        // Counted before the text is looked at, so a segment whose text turns out blank still adds
        // its tokens.
        result.tokenCount += int(ids.size());
        const std::string text = platform::trimmingWhitespaceAndNewlines(tokenizer_->decode(ids, true));
        // Skipping blank segments avoids doubled spaces: "a", "" and "b" join to "a b".
        if (text.empty()) continue;
        if (!result.text.empty()) result.text += ' ';
        result.text += text;
    }
    result.audioDuration = double(samples.size()) / LFM3AudioConfig::sampleRate;
    result.processingTime = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(std::span<const float> samples,
                                                              const std::optional<std::string>& language) {
    auto rows = encoder_->encode(mel_(samples));
    // The rows arrive as one flat array, so its size over the row width gives their number: 1000
    // mel frames make 125 rows and need 125 placeholders between prefix and suffix.
    const std::size_t audioRows = rows.size() / LFM3AudioConfig::hiddenSize;
    const auto prompt = LFM3AudioConfig::asrPrompt(language);
    auto ids = tokenizer_->encode(prompt.prefix);
    ids.insert(ids.end(), audioRows, LFM3AudioConfig::audioPlaceholder);
    const auto suffix = tokenizer_->encode(prompt.suffix);
    ids.insert(ids.end(), suffix.begin(), suffix.end());
    const auto want = LFM3AudioWant::nextToken(offlineSuppressed());

    // Each segment starts from an empty context, so nothing of the segment before it influences
    // the text.
    languageModel_->reset();
    std::int32_t token = languageModel_->feed(
        LFM3AudioRows::tokenIdsWithAudio(std::move(ids), std::move(rows), LFM3AudioConfig::audioPlaceholder), want).nextToken;
    std::vector<std::int32_t> generated;
    // The end token is tested before it is stored, so it never reaches the result; if it comes
    // first, the segment is empty. The size test bounds a segment for which the model never ends.
    while (!LFM3AudioConfig::Token::eos().contains(token) && generated.size() < std::size_t(maxSegmentTokens)) {
        generated.push_back(token);
        token = languageModel_->feed(LFM3AudioRows::tokenIds({token}), want).nextToken;
    }
    return generated;
}

LFM3AudioSynthesis LFM3AudioManager::synthesize(const std::string& text, LFM3AudioVoice voice, const std::string& language,
                                                std::optional<std::uint64_t> seed, int maxFrames,
                                                const std::function<void(const std::vector<float>&)>& onAudio) {
    refuseDuringLiveSession();
    // Tested before the gate is taken, so a manager loaded without speech fails without waiting.
    if (!speech_) throw LFM3AudioError::speechNotLoaded();
    platform::OperationGate::Hold hold(gate_, {});
    const auto ids = tokenizer_->encode(LFM3AudioConfig::ttsPrompt(text, language, rawValue(voice)));
    // The runtime borrows the manager's language model for the call, which is why the gate must
    // stay held until it returns.
    return speech_->synthesize(*languageModel_, ids, seed, maxFrames, onAudio);
}

}  // namespace sonavel
