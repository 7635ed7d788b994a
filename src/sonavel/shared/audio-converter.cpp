/*
 * Turns audio from files, buffers, raw samples and platform sample buffers into a vector of floats
 * at the target rate. Whole buffers go through convertBuffer, which passes those with three or
 * more channels to linearResample. Files and spans are cut into mono chunks that streamResample
 * pulls through a converter. The require helpers turn a failed creation into an
 * AudioConverterError, so the code after them can use the result directly. Conversion loops run
 * until the converter reports the end of the stream, because one call need not deliver all the
 * output.
 */
#include "sonavel/shared/audio-converter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/audio/audio-file.hpp"
#include "platform/audio/audio-format-converter.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {

using platform::AudioBuffer;
using platform::AudioCommonFormat;
using platform::AudioFormat;
using platform::AudioFormatConverter;
using Status = AudioFormatConverter::InputStatus;
using Output = AudioFormatConverter::OutputStatus;

namespace {

// Serves both as the smallest output capacity in convertBuffer and as headroom on top of computed
// frame counts. At 16 kHz it is 0.256 seconds.
constexpr std::uint32_t minimumOutputFrames = 4096;

std::string converterErrorText(AudioConverterError::Case errorCase, const std::optional<std::string>& underlying,
                     std::int32_t status) {
    using Case = AudioConverterError::Case;
    switch (errorCase) {
        case Case::conversionFailed: return "Audio conversion failed: " + underlying.value_or("Unknown error");
        case Case::sampleBufferCopyFailed:
            return fmt::format("Failed to copy samples from CMSampleBuffer (status: {})", status);
        case Case::failedToCreateConverter: return "Failed to create audio converter";
        case Case::failedToCreateBuffer: return "Failed to create conversion buffer";
        case Case::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
        case Case::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return {};
}

AudioFormat requireFormat(std::optional<AudioFormat> format) {
    if (!format) throw AudioConverterError(AudioConverterError::Case::failedToCreateSourceFormat);
    return *format;
}

AudioFormatConverter requireConverter(const AudioFormat& from, const AudioFormat& to) {
    auto converter = AudioFormatConverter::make(from, to);
    if (!converter) throw AudioConverterError(AudioConverterError::Case::failedToCreateConverter);
    return std::move(*converter);
}

AudioBuffer requireBuffer(const AudioFormat& format, double frames) {
    // Written as a negated range so that NaN, for which each comparison is false, is refused as
    // well. The upper bound keeps the cast to 32 bits defined; a fraction is cut off, so 4096.7
    // asks for 4096 frames.
    if (!(frames >= 0 && frames <= double(UINT32_MAX))) {
        throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
    }
    auto buffer = AudioBuffer::make(format, static_cast<std::uint32_t>(frames));
    if (!buffer) throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
    return std::move(*buffer);
}

// Appends without clearing, so callers can collect several passes in one vector. Channels after
// the first are ignored, and a null sample pointer or an empty buffer adds nothing.
void appendChannel0(const AudioBuffer& buffer, std::vector<float>& into) {
    const float* samples = buffer.channelData<float>(0);
    if (!samples || buffer.frameLength() == 0) return;
    std::size_t stride = buffer.stride();
    if (stride == 1) {
        into.insert(into.end(), samples, samples + buffer.frameLength());
        return;
    }
    // The stride is the distance between samples of one channel: with a stride of 2, three frames
    // are read from positions 0, 2 and 4.
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) into.push_back(samples[i * stride]);
}

// An input block that hands over one buffer once, then reports the end of the stream.
AudioFormatConverter::InputBlock handOverOnce(const AudioBuffer& buffer, bool& handedOver) {
    // Holds references to both the buffer and the flag, so they must outlive the block.
    return [&buffer, &handedOver](std::uint32_t, Status& status) -> const AudioBuffer* {
        if (handedOver) {
            status = Status::endOfStream;
            return nullptr;
        }
        handedOver = true;
        status = Status::haveData;
        return &buffer;
    };
}

// Turns buffers into mono float32 at their own rate, keeping its converter and output
// buffer from one buffer to the next of the same format.
class MonoExtractor {
public:
    void extract(const AudioBuffer& buffer, std::vector<float>& into) {
        // Cleared before the early return, so an empty buffer cannot leave the samples of the
        // previous one in the vector.
        into.clear();
        if (buffer.frameLength() == 0) return;
        const AudioFormat& format = buffer.format();
        // Already in the wanted form, so the samples are copied and no converter is needed.
        if (format.channelCount() == 1 && format.commonFormat() == AudioCommonFormat::float32 && !format.isInterleaved()) {
            appendChannel0(buffer, into);
            return;
        }
        // Input and output have the same rate, so an output with at least the capacity of the
        // input can hold all its frames. A different format or a larger buffer makes both objects
        // anew.
        if (converter_ && converter_->inputFormat() == format && output_->frameCapacity() >= buffer.frameCapacity()) {
            // The previous buffer was fed as a complete stream, so the converter is reset before
            // it takes another.
            converter_->reset();
        } else {
            AudioFormat mono = requireFormat(AudioFormat::monoFloat32(format.sampleRate()));
            converter_.emplace(requireConverter(format, mono));
            output_.emplace(requireBuffer(mono, buffer.frameCapacity()));
        }
        // One call: the output has room for the whole buffer.
        bool handedOver = false;
        output_->setFrameLength(0);
        auto outcome = converter_->convert(*output_, handOverOnce(buffer, handedOver));
        if (outcome.status == Output::error) throw AudioConverterError::conversionFailed(outcome.errorDescription);
        appendChannel0(*output_, into);
    }

private:
    std::optional<AudioFormatConverter> converter_;
    std::optional<AudioBuffer> output_;
};

}  // namespace

AudioConverterError::AudioConverterError(Case errorCase) : AudioConverterError(errorCase, std::nullopt, 0) {}

AudioConverterError::AudioConverterError(Case errorCase, std::optional<std::string> underlying, std::int32_t status)
    : case_(errorCase), underlying_(std::move(underlying)), status_(status), description_(converterErrorText(case_, underlying_, status_)) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<std::string> underlyingDescription) {
    return AudioConverterError(Case::conversionFailed, std::move(underlyingDescription), 0);
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Case::sampleBufferCopyFailed, std::nullopt, status);
}

// The format is checked inside the initialiser list, so a refused rate throws before the object
// exists.
AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_([sampleRate] {
          auto format = AudioFormat::monoFloat32(sampleRate);
          if (!format) throw std::invalid_argument("a converter needs a positive sample rate");
          return *format;
      }()),
      debug_(debug) {}

// Falls back to mono float32 at 16 kHz when no format is given; a given format is used as it is.
AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : *AudioFormat::monoFloat32(16000)), debug_(debug) {}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const { return format == targetFormat_; }

// Audio already in the target format skips the converter, so its samples come back unchanged.
std::vector<float> AudioConverter::resampleBuffer(const AudioBuffer& buffer) const {
    if (!isTargetFormat(buffer.format())) return convertBuffer(buffer, targetFormat_, bufferSliceFrames);
    std::vector<float> samples;
    appendChannel0(buffer, samples);
    return samples;
}

std::vector<float> AudioConverter::convertBuffer(const AudioBuffer& buffer, const AudioFormat& destination,
                                                 std::uint32_t outputSliceFrames) const {
    // Three or more channels are averaged by linearResample; mono and stereo are left to the
    // platform converter.
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, destination);

    AudioFormatConverter converter = requireConverter(buffer.format(), destination);
    // The frame count after the rate change, rounded up: 48,000 frames from 48 kHz to 16 kHz give
    // 16,000.
    double expected = std::ceil(destination.sampleRate() / buffer.format().sampleRate() * double(buffer.frameLength()));
    // The slice limit keeps long audio from needing one huge buffer. With 16,000 frames expected
    // the capacity is 20,096, or the slice limit if that is lower, but at least 4,096.
    AudioBuffer output = requireBuffer(
        destination, std::max<double>(minimumOutputFrames, std::min<double>(outputSliceFrames, expected + minimumOutputFrames)));
    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(std::max(expected, 0.0)));

    // Lives outside the loop because the input block must remember across passes that the buffer
    // was given; otherwise the same audio would be fed again and the end never reported.
    bool handedOver = false;
    auto input = handOverOnce(buffer, handedOver);
    for (;;) {
        // Empties the buffer for each pass, so frames of the pass before are not appended twice.
        output.setFrameLength(0);
        auto outcome = converter.convert(output, input);
        if (outcome.status == Output::error) throw AudioConverterError::conversionFailed(outcome.errorDescription);
        // Comes before the end test because the pass that reports the end may still carry samples.
        appendChannel0(output, result);
        if (outcome.status == Output::endOfStream) break;
    }
    if (debug_) {
        logger_.debug(fmt::format("Audio conversion: {} samples → {} samples, ratio: {}", buffer.frameLength(),
                                  result.size(), doubleText(double(result.size()) / double(buffer.frameLength()))));
    }
    return result;
}

// Averages the channels into one, then interpolates linearly between neighbouring samples. Other
// sample types than float32 are refused with failedToCreateBuffer, since the loops read the
// channels as floats.
std::vector<float> AudioConverter::linearResample(const AudioBuffer& buffer, const AudioFormat& destination) const {
    if (buffer.format().commonFormat() != AudioCommonFormat::float32) {
        throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
    }
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t frames = buffer.frameLength();
    const std::size_t stride = buffer.stride();

    // Sum in channel order from channel 0, then scale, all in single precision.
    const float scale = 1.0f / float(channels);
    std::vector<float> mono(frames, 0.0f);
    const float* first = buffer.channelData<float>(0);
    for (std::size_t i = 0; i < frames; ++i) mono[i] = first[i * stride];
    // Float addition depends on order, so summing the channels differently could change the last
    // bits of the result.
    for (std::uint32_t channel = 1; channel < channels; ++channel) {
        const float* samples = buffer.channelData<float>(channel);
        for (std::size_t i = 0; i < frames; ++i) mono[i] += samples[i * stride];
    }
    for (float& sample : mono) sample = scale * sample;

    const double inputRate = buffer.format().sampleRate();
    const double outputRate = destination.sampleRate();
    if (inputRate == outputRate) return mono;

    // Input frames per output sample. From 44.1 kHz to 16 kHz it is 2.75625, so output 1 lies at
    // 2.75625 and mixes 0.24375 of frame 2 with 0.75625 of frame 3.
    const double ratio = inputRate / outputRate;
    // Rounds down: 10 frames at a ratio of 3 give 3 samples, taken at positions 0, 3 and 6.
    const auto count = static_cast<std::size_t>(double(frames) / ratio);
    std::vector<float> resampled(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        double position = ratio * double(i);
        auto j = static_cast<std::size_t>(position);
        float fraction = static_cast<float>(position - double(j));
        // The last frame has no right neighbour and is used alone. Doubling the rate of 4 frames
        // puts output 7 at 3.5, which takes the value of frame 3. A position past the end would
        // keep the initial zero.
        if (j + 1 < frames) {
            resampled[i] = (1.0f - fraction) * mono[j] + mono[j + 1] * fraction;
        } else if (j + 1 == frames) {
            resampled[i] = mono[j];
        }
    }
    if (debug_) {
        logger_.debug(fmt::format("Manual resampling: {} channels → mono, {}Hz → {}Hz", channels, doubleText(inputRate),
                                  doubleText(outputRate)));
    }
    return resampled;
}

// Calls next until it returns false; each chunk is mono audio at inputRate. expectedFrames only
// sizes the reservation and feeds the debug line, so a wrong estimate does not cut the output.
// When the rates differ, a chunk may hold at most chunkFrames samples, or one if that is zero.
std::vector<float> AudioConverter::streamResample(double inputRate, double outputRate, std::int64_t expectedFrames,
                                                  std::uint32_t chunkFrames, const NextChunk& next) const {
    std::vector<float> result;
    // For 320,000 frames from 32 kHz to 16 kHz this is 160,000 plus 4,096. The clamp on the next
    // line keeps a negative estimate from becoming a huge size.
    double reserve = std::ceil(outputRate / inputRate * double(expectedFrames)) + minimumOutputFrames;
    result.reserve(static_cast<std::size_t>(std::max(reserve, 0.0)));

    std::vector<float> chunk;
    // Equal rates need no converter: the chunks are joined unchanged.
    if (inputRate == outputRate) {
        while (next(chunk)) result.insert(result.end(), chunk.begin(), chunk.end());
    } else {
        AudioFormat inputFormat = requireFormat(AudioFormat::monoFloat32(inputRate));
        AudioFormat outputFormat = requireFormat(AudioFormat::monoFloat32(outputRate));
        AudioFormatConverter converter = requireConverter(inputFormat, outputFormat);
        std::uint32_t inputCapacity = std::max<std::uint32_t>(1, chunkFrames);
        AudioBuffer input = requireBuffer(inputFormat, inputCapacity);
        // Room for one full input chunk after the rate change, plus headroom.
        AudioBuffer output = requireBuffer(outputFormat, std::ceil(outputRate / inputRate * inputCapacity) + minimumOutputFrames);

        bool exhausted = false;
        // Holds an exception thrown while fetching a chunk, so that it does not have to pass
        // through the converter; the loop below rethrows it.
        std::exception_ptr captured;
        auto pull = [&](std::uint32_t, Status& status) -> const AudioBuffer* {
            // Set first so that each null return below reports the end; only a filled buffer
            // changes it.
            status = Status::endOfStream;
            if (exhausted) return nullptr;
            try {
                while (next(chunk)) {
                    // An empty chunk is not the end of the input, so the next one is asked for.
                    if (chunk.empty()) continue;
                    // Guards the copy below, which would otherwise write past the input buffer.
                    if (chunk.size() > input.frameCapacity()) {
                        throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
                    }
                    std::copy(chunk.begin(), chunk.end(), input.channelData<float>(0));
                    input.setFrameLength(static_cast<std::uint32_t>(chunk.size()));
                    status = Status::haveData;
                    // The same buffer is refilled at the next request, so its contents are valid
                    // only until then.
                    return &input;
                }
            } catch (...) {
                captured = std::current_exception();
            }
            // Reached when next returns false or throws; later requests then report the end
            // without calling next again.
            exhausted = true;
            return nullptr;
        };
        for (;;) {
            output.setFrameLength(0);
            auto outcome = converter.convert(output, pull);
            // Tested before the converter's status, so the caller gets the original error and not
            // one that followed from it. The samples collected so far are dropped.
            if (captured) std::rethrow_exception(captured);
            if (outcome.status == Output::error) throw AudioConverterError::conversionFailed(outcome.errorDescription);
            appendChannel0(output, result);
            if (outcome.status == Output::endOfStream) break;
        }
    }
    if (debug_) {
        logger_.debug(fmt::format("Audio resample: {} samples → {} samples, ratio: {}", expectedFrames, result.size(),
                                  doubleText(double(result.size()) / double(std::max<std::int64_t>(1, expectedFrames)))));
    }
    return result;
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    platform::AudioFile file(path);
    const AudioFormat& format = file.processingFormat();
    const double rate = format.sampleRate();
    // Has to precede the cast below, which is undefined for a rate beyond 32 bits.
    if (rate > double(UINT32_MAX)) throw AudioConverterError(AudioConverterError::Case::failedToCreateBuffer);
    // About one second per read: 44,100 frames at 44.1 kHz, but no fewer than 4,096 for very low
    // rates.
    const std::uint32_t chunkFrames = std::max<std::uint32_t>(4096, static_cast<std::uint32_t>(rate));
    AudioBuffer readBuffer = requireBuffer(format, chunkFrames);

    // Tells a file that cannot be read at all, whose error goes to the caller, from one that fails
    // part way and yields the audio before the failure.
    bool readAny = false;
    MonoExtractor mono;
    auto next = [&](std::vector<float>& chunk) {
        // Limits each read to the frames left, so the last one may be shorter than a chunk.
        std::int64_t remaining = file.length() - file.framePosition();
        if (remaining <= 0) return false;
        try {
            file.read(readBuffer, static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, chunkFrames)));
        } catch (const platform::AudioFileError& error) {
            if (!readAny) throw;
            // What was read stands, but the caller must not take it for the whole file.
            logger_.warning(fmt::format("Audio file read failed after {} of {} frames; using the audio read before the "
                                        "failure: {}",
                                        file.framePosition(), file.length(), error.description()));
            return false;
        }
        // Ends the input when a read brings no frames, as the position might not advance and the
        // loop could go on forever.
        if (readBuffer.frameLength() == 0) return false;
        readAny = true;
        // Channels are reduced to one at the file's own rate, so streamResample only has to change
        // the rate.
        mono.extract(readBuffer, chunk);
        return true;
    };
    return streamResample(rate, targetFormat_.sampleRate(), file.length(), chunkFrames, next);
}

// Takes the samples as one channel. At the target rate they are copied unchanged.
std::vector<float> AudioConverter::resample(std::span<const float> samples, double sampleRate) const {
    if (samples.empty()) return {};
    if (sampleRate == targetFormat_.sampleRate()) return {samples.begin(), samples.end()};
    // At least 1, because empty input has already returned, so each chunk moves the position
    // forward.
    const std::size_t slice = std::min<std::size_t>(samples.size(), bufferSliceFrames);
    std::size_t position = 0;
    auto next = [&](std::vector<float>& chunk) {
        if (position >= samples.size()) return false;
        // The last chunk takes what is left: 10 samples in slices of 4 give chunks of 4, 4 and 2.
        std::size_t count = std::min(slice, samples.size() - position);
        chunk.assign(samples.begin() + std::ptrdiff_t(position), samples.begin() + std::ptrdiff_t(position + count));
        position += count;
        return true;
    };
    return streamResample(sampleRate, targetFormat_.sampleRate(), static_cast<std::int64_t>(samples.size()),
                          static_cast<std::uint32_t>(slice), next);
}

AudioBuffer AudioConverter::extractAudioBuffer(const platform::SampleBuffer& sampleBuffer) const {
    if (!sampleBuffer.formatDescription()) throw AudioConverterError(AudioConverterError::Case::sampleBufferFormatMissing);
    AudioFormat format = requireFormat(AudioFormat::fromStreamDescription(*sampleBuffer.formatDescription()));
    const std::int64_t frames = sampleBuffer.sampleCount();
    // Refuses a negative count or one beyond 32 bits, which keeps the cast below in range.
    AudioBuffer buffer = requireBuffer(format, double(frames));
    buffer.setFrameLength(static_cast<std::uint32_t>(frames));
    // A sample buffer without samples gives an empty audio buffer, and no copy is attempted.
    if (frames > 0) {
        std::int32_t status = sampleBuffer.copyPcmData(0, frames, buffer);
        if (status != platform::SampleBuffer::copySucceeded) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(const platform::SampleBuffer& sampleBuffer) const {
    // Goes straight to convertBuffer, without the shortcut in resampleBuffer, so audio already in
    // the target format also passes through a converter.
    return convertBuffer(extractAudioBuffer(sampleBuffer), targetFormat_, bufferSliceFrames);
}

}  // namespace sonavel
