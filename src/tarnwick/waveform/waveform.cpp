/*
 * Turns an audio file into a short row of loudness bars, and the bars into text and back. Audio
 * enters through monoSamples, which pulls blocks through a converter until the stream ends; the
 * span form of peaks reduces those samples to one maximum per bucket, and encode writes each bar
 * as a digit pair that decode reverses. A file that cannot be opened as audio or gives no samples
 * travels down this chain as nullopt or an empty list, so callers test the result.
 */
#include "tarnwick/waveform/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/audio/audio-file.hpp"
#include "platform/audio/audio-format-converter.hpp"

namespace tarnwick::Waveform {
namespace {

constexpr double outputRate = 8000;
constexpr std::uint32_t inputBlockFrames = 32768;
constexpr std::uint32_t outputBlockFrames = 16384;
// Room reserved beyond the expected length, for the resampler's rounding.
constexpr double reserveSlack = 8192;
// The reservation trusts the file's header only this far (about 35 minutes): a header
// that claims an absurd length must not take the memory up front. Longer audio grows
// the list as it is converted.
constexpr double maximumReservedSamples = 1 << 24;

}  // namespace

std::optional<std::vector<std::int16_t>> monoSamples(const std::filesystem::path& file) {
    std::optional<platform::AudioFile> audio;
    try {
        audio.emplace(file);
    } catch (const platform::AudioFileError&) {
        return std::nullopt;
    }
    const platform::AudioFormat& processing = audio->processingFormat();
    // The rate is a divisor below, and the negated comparison refuses a NaN rate as well as zero
    // and negative ones.
    if (processing.channelCount() == 0 || !(processing.sampleRate() > 0) || audio->length() < 1) return std::nullopt;

    // The converter mixes to mono by summing the channels in order and scaling by
    // 1 / channel count in single precision, then resamples at its highest quality.
    auto output = platform::AudioFormat::make(platform::AudioCommonFormat::int16, outputRate, 1, true);
    auto converter = output ? platform::AudioFormatConverter::make(processing, *output) : std::nullopt;
    auto input = platform::AudioBuffer::make(processing, inputBlockFrames);
    auto block = output ? platform::AudioBuffer::make(*output, outputBlockFrames) : std::nullopt;
    if (!converter || !input || !block) return std::nullopt;

    std::vector<std::int16_t> samples;
    // Ten seconds at 44100 Hz are 441000 frames, so 80000 samples are expected and 88192 reserved.
    double expected = std::floor(double(audio->length()) * outputRate / processing.sampleRate()) + reserveSlack;
    samples.reserve(static_cast<std::size_t>(std::clamp(expected, 0.0, maximumReservedSamples)));

    bool finished = false;
    // The converter calls this when it wants input. Every call refills the same buffer, and once
    // finished is set the file is not read again: each later call answers endOfStream.
    auto pull = [&](std::uint32_t, platform::AudioFormatConverter::InputStatus& status) -> const platform::AudioBuffer* {
        if (!finished) {
            try {
                audio->read(*input, inputBlockFrames);
            } catch (const platform::AudioFileError&) {
                // An empty block makes a failed read look like the normal end of the file, which
                // is how the samples converted so far survive it.
                input->setFrameLength(0);
            }
            if (input->frameLength() > 0) {
                status = platform::AudioFormatConverter::InputStatus::haveData;
                return &*input;
            }
            finished = true;
        }
        status = platform::AudioFormatConverter::InputStatus::endOfStream;
        return nullptr;
    };
    for (;;) {
        auto outcome = converter->convert(*block, pull);
        const std::int16_t* converted = block->channelData<std::int16_t>(0);
        // The block is appended before the status is examined, because the call that reports the
        // end can still deliver frames.
        samples.insert(samples.end(), converted, converted + block->frameLength());
        using Status = platform::AudioFormatConverter::OutputStatus;
        if (outcome.status == Status::endOfStream || outcome.status == Status::error) break;
    }
    if (samples.empty()) return std::nullopt;
    return samples;
}

std::vector<int> peaks(std::span<const std::int16_t> samples, int bucketCount) {
    if (samples.size() < 2) return {};
    const std::size_t count = samples.size();
    // Integer division leaves a tail out: 100 samples in 32 buckets give a step of 3, so the last
    // 4 samples count for no bar. With 10 samples the step is raised to 1, and bars 10 to 31 have
    // no samples and become 0.
    const std::size_t step = std::max<std::size_t>(count / static_cast<std::size_t>(bucketCount), 1);
    std::vector<int> bars;
    bars.reserve(static_cast<std::size_t>(bucketCount));
    for (std::size_t i = 0; i < static_cast<std::size_t>(bucketCount); ++i) {
        const std::size_t start = i * step;
        const std::size_t end = std::min(count, (i + 1) * step);
        int peak = 0;
        // Widening to int comes before abs, since the magnitude of -32768 does not fit in 16 bits.
        for (std::size_t j = start; j < end; ++j) peak = std::max(peak, std::abs(int(samples[j])));
        // Halves round to even under the default rounding mode; 32768 gives 100.003.
        bars.push_back(start < end ? int(std::nearbyint(double(peak) / 32767.0 * 100.0)) : 0);
    }
    return bars;
}

std::vector<int> peaks(const std::filesystem::path& file, int bucketCount) {
    auto samples = monoSamples(file);
    return samples ? peaks(*samples, bucketCount) : std::vector<int>{};
}

std::string encode(std::span<const int> values) {
    std::string text;
    text.reserve(2 * values.size());
    for (int value : values) {
        int clamped = std::clamp(value, 0, 100);
        // The clamp keeps both indexes inside the alphabet. For example, 75 is 2 * 36 + 3 and
        // becomes "23".
        text += digits[static_cast<std::size_t>(clamped / 36)];
        text += digits[static_cast<std::size_t>(clamped % 36)];
    }
    return text;
}

std::optional<std::string> encoded(const std::filesystem::path& file) {
    auto samples = monoSamples(file);
    if (!samples) return std::nullopt;
    auto bars = peaks(*samples, buckets);
    // A single sample gets past monoSamples but gives no bars; it ends as nullopt here, not as an
    // empty text.
    if (bars.empty()) return std::nullopt;
    return encode(bars);
}

std::vector<int> decode(std::string_view text) {
    std::vector<int> bars;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        auto high = digits.find(text[i]);
        auto low = digits.find(text[i + 1]);
        if (high == std::string_view::npos || low == std::string_view::npos) break;
        // Two valid digits can spell up to 1295 ("zz"), hence the cap.
        bars.push_back(std::min(100, int(36 * high + low)));
    }
    return bars;
}

}  // namespace tarnwick::Waveform
