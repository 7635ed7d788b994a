// Whole buffers: one window, or the chunk processor for longer audio.

#include <chrono>
#include <cmath>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-file.hpp"
#include "sonavel/shared/audio-source-factory.hpp"

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    if (std::int64_t(samples.size()) < std::int64_t(double(config_.sampleRate) * 0.3)) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();
    const auto count = std::int64_t(samples.size());
    if (count > maximumWindowSamples) {
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(samples.begin(), samples.end())),
                                       count);
        return processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language,
                                 cancellation);
    }
    // Aligned to whole frames only where that stays within one window, so that no model
    // input passes 240,000 samples and the real length never passes the window.
    auto [window, originalLength] = frameAlignedAudio(samples, true);
    window.resize(std::size_t(maximumWindowSamples), 0.0f);
    TdtDecodeWindow settings;
    settings.isLastChunk = true;
    settings.language = language;
    auto inference = executeMLInferenceWithTimings(window, originalLength, std::nullopt, decoderState, settings, cancellation);
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& h = inference.hypothesis;
    const auto lists = droppingUnknownTokens({h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations});
    ASRResult result;
    result.text = convertTokensToText(lists.tokenIds);
    result.tokenTimings = createTokenTimings(lists.tokenIds, lists.timestamps, lists.confidences, lists.tokenDurations);
    result.confidence = calculateConfidence(lists.tokenIds.size(), platform::trimmingWhitespaceAndNewlines(result.text).empty(),
                                            lists.confidences);
    result.duration = double(count) / double(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState, std::optional<Language> language,
                                 const platform::CancellationToken& cancellation) {
    const bool longAudio = std::int64_t(samples.size()) > maximumWindowSamples;
    if (!longAudio) return transcribeWithState(samples, decoderState, language, cancellation);
    progressEmitter_.ensureSession();
    try {
        auto result = transcribeWithState(samples, decoderState, language, cancellation);
        progressEmitter_.finishSession();
        return result;
    } catch (...) {
        progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::AudioBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, cancellation);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    if (config_.streamingEnabled) {
        const platform::AudioFile audio(file);
        const double estimate =
            std::ceil(double(config_.sampleRate) / audio.processingFormat().sampleRate() * double(audio.length()));
        if (double(config_.streamingThreshold) < estimate) return transcribeDiskBacked(file, decoderState, language, cancellation);
    }
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, cancellation);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&, std::optional<Language> language,
                                           const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    auto made = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    // The temporary file goes whatever happens below.
    struct Cleanup {
        std::shared_ptr<const DiskBackedAudioSampleSource> source;
        ~Cleanup() { source->cleanup(); }
    } cleanup{source};
    const std::int64_t count = source->sampleCount();
    if (count < std::int64_t(double(config_.sampleRate) * 0.3)) throw ASRError::invalidAudioData();
    const bool longAudio = count > maximumWindowSamples;
    if (longAudio) progressEmitter_.ensureSession();
    try {
        const ChunkProcessor processor(source, count);
        auto result = processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language,
                                        cancellation);
        source->cleanup();
        if (longAudio) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        source->cleanup();
        if (longAudio) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

}  // namespace sonavel
