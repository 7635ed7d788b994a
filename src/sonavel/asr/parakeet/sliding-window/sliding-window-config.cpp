/*
 * Turns window lengths in seconds into sample counts, holds them against the longest model input,
 * and builds the errors that callers receive. validate() relies on windowSamples(), which converts
 * each part through wholeSamples(), so a length without a sample count ends in std::logic_error
 * before the limit is looked at. The presets and applying() return new values and check nothing,
 * so a configuration has to go through validate() separately.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-config.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/errors/domain-error.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

// Truncates toward zero: 2.00005 s is 32000.8 samples and becomes 32000. A negative length passes
// and gives a negative count. NaN, infinities and values out of range must be refused before the
// cast, whose result would otherwise be undefined.
std::int64_t wholeSamples(double seconds) {
    const double product = seconds * double(SlidingWindowAsrConfig::sampleRate);
    // 2^63 itself is past the range; every double below it converts.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        throw std::logic_error("A window length of " + doubleText(seconds) + " s has no sample count");
    }
    return std::int64_t(product);
}

}  // namespace

SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.8;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    SlidingWindowAsrConfig config;
    // Both contexts keep their default of 2 s, so a centre above 11 s fails validate(): 12 s makes
    // 32000 + 192000 + 32000 = 256000 samples.
    config.chunkSeconds = chunkDuration;
    const double half = chunkDuration / 2;
    // std::min would hand back a NaN given as its first argument, hence the separate test. A
    // centre of 11 s gives min(5.5, 1.0) = 1.0, one of 1.5 s gives 0.75.
    config.hypothesisChunkSeconds = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    config.confirmationThreshold = confirmationThreshold;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig settings) const {
    auto copy = *this;
    copy.tdtConfig = std::move(settings);
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> hint) const {
    auto copy = *this;
    copy.language = hint;
    return copy;
}

std::int64_t SlidingWindowAsrConfig::windowSamples() const {
    std::int64_t sum = 0;
    for (const double seconds : {leftContextSeconds, chunkSeconds, rightContextSeconds}) {
        // The defaults add up as 32000 + 176000 + 32000 = 240000. The builtin reports signed
        // overflow, which a plain addition would leave undefined.
        if (__builtin_add_overflow(sum, wholeSamples(seconds), &sum)) throw std::logic_error("The window's sample count overflows");
    }
    return sum;
}

ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config;
    config.sampleRate = int(sampleRate);
    config.tdtConfig = tdtConfig.value_or(TdtConfig{});
    return config;
}

void SlidingWindowAsrConfig::validate() const {
    const std::int64_t samples = windowSamples();
    // The limit is inclusive, and the default window fills it exactly.
    if (samples <= maximumWindowSamples) return;
    throw SlidingWindowAsrError::invalidConfiguration("leftContextSeconds + chunkSeconds + rightContextSeconds = " +
                                                      doubleText(leftContextSeconds + chunkSeconds + rightContextSeconds) + "s (" +
                                                      std::to_string(samples) +
                                                      " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
}

std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> texts;
    for (const auto& timing : tokenTimings) texts.push_back(timing.token);
    return texts;
}

SlidingWindowAsrError SlidingWindowAsrError::streamAlreadyExists(AudioSource source) {
    // Every source other than the microphone is reported as "system".
    return {Case::streamAlreadyExists,
            std::string("A stream already exists for source: ") + (source == AudioSource::microphone ? "microphone" : "system")};
}

// The cause is kept twice: as text inside the description, and as the exception pointer, from
// which a handler can rethrow it.
SlidingWindowAsrError SlidingWindowAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
    return {Case::audioBufferProcessingFailed, "Audio buffer processing failed: " + platform::errorDescription(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::audioConversionFailed(std::exception_ptr underlying) {
    return {Case::audioConversionFailed, "Audio conversion failed: " + platform::errorDescription(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::modelProcessingFailed(std::exception_ptr underlying) {
    return {Case::modelProcessingFailed, "Model processing failed: " + platform::errorDescription(underlying), underlying};
}

SlidingWindowAsrError SlidingWindowAsrError::invalidConfiguration(std::string message) {
    return {Case::invalidConfiguration, "Invalid configuration: " + message};
}

SlidingWindowAsrError SlidingWindowAsrError::modelsNotLoaded() { return {Case::modelsNotLoaded, "ASR models have not been loaded"}; }

SlidingWindowAsrError SlidingWindowAsrError::bufferOverflow() { return {Case::bufferOverflow, "Audio buffer overflow occurred"}; }

const char* SlidingWindowTokenStreamError::what() const noexcept {
    switch (case_) {
    case Case::multipleSubscribers: return "multipleSubscribers";
    case Case::unavailableJob: return "unavailableJob";
    case Case::invalidNativeUpdate: return "invalidNativeUpdate";
    case Case::invalidLineage: return "invalidLineage";
    }
    // Reached only by a value outside the enumerators. Returning literals allocates nothing, so
    // nothing can throw out of this noexcept function.
    return "";
}

}  // namespace sonavel
