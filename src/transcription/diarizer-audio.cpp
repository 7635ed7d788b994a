/*
 * Reads one channel of an audio file and resamples it to a given rate. The converter drives the
 * work: it calls the input lambda whenever it needs more frames, and the lambda reads the next
 * block from the file and copies the wanted channel into a mono buffer. The loop at the end
 * collects the converted frames until the stream ends. Failures along the way all end in none.
 */
#include "transcription/diarizer-audio.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-file.hpp"
#include "platform/audio/audio-format-converter.hpp"
#include "platform/audio/audio-format.hpp"

namespace transcription::DiarizerAudio {
namespace {

constexpr std::uint32_t blockFrames = 16384;

}  // namespace

std::optional<std::vector<float>> monoSamples(std::int64_t channel, const std::filesystem::path& file, double rate) {
    using platform::AudioFormatConverter;
    try {
        platform::AudioFile audio(file);
        const platform::AudioFormat& format = audio.processingFormat();
        // Checked while still signed and 64 bits wide, since the later cast to 32 bits would turn
        // a bad channel into another number.
        if (channel < 0 || channel >= std::int64_t(format.channelCount())) return std::nullopt;
        const double fileRate = format.sampleRate();
        auto monoIn = platform::AudioFormat::monoFloat32(fileRate);
        auto monoOut = platform::AudioFormat::monoFloat32(rate);
        if (!monoIn || !monoOut) return std::nullopt;
        auto converter = AudioFormatConverter::make(*monoIn, *monoOut);
        auto block = platform::AudioBuffer::make(format, blockFrames);
        auto mono = platform::AudioBuffer::make(*monoIn, blockFrames);
        if (!converter || !block || !mono) return std::nullopt;

        // Room for one converted block and some spare: from 48000 to 16000, 16384 frames become
        // 5462, and with 1024 more the capacity is 6486.
        const auto outputCapacity = static_cast<std::uint32_t>(std::ceil(rate * blockFrames / fileRate) + 1024);
        std::vector<float> samples;
        samples.reserve(static_cast<std::size_t>(std::ceil(rate * double(audio.length()) / fileRate)));
        bool readFailed = false;
        const auto input = [&](std::uint32_t, AudioFormatConverter::InputStatus& status) -> const platform::AudioBuffer* {
            const std::int64_t left = audio.length() - audio.framePosition();
            if (left <= 0) {
                status = AudioFormatConverter::InputStatus::endOfStream;
                return nullptr;
            }
            try {
                audio.read(*block, static_cast<std::uint32_t>(std::min<std::int64_t>(blockFrames, left)));
            } catch (const std::exception&) {
                // The exception is kept from passing through the converter; the flag carries the
                // failure out to the check after the loop.
                readFailed = true;
            }
            // Frames were still left, so an empty read counts as a failure and not as the end of
            // the file.
            if (readFailed || block->frameLength() == 0) {
                readFailed = true;
                status = AudioFormatConverter::InputStatus::endOfStream;
                return nullptr;
            }
            const float* source = block->channelData<float>(static_cast<std::uint32_t>(channel));
            std::copy(source, source + block->frameLength(), mono->channelData<float>(0));
            mono->setFrameLength(block->frameLength());
            status = AudioFormatConverter::InputStatus::haveData;
            return &*mono;
        };
        while (true) {
            auto output = platform::AudioBuffer::make(*monoOut, outputCapacity);
            if (!output) return std::nullopt;
            const auto outcome = converter->convert(*output, input);
            if (outcome.status == AudioFormatConverter::OutputStatus::error) return std::nullopt;
            const float* converted = output->channelData<float>(0);
            // Appended before the status is tested, because the call that reports the end may
            // still deliver frames.
            samples.insert(samples.end(), converted, converted + output->frameLength());
            if (outcome.status == AudioFormatConverter::OutputStatus::endOfStream) break;
            if (output->frameLength() == 0) break;
        }
        if (readFailed) return std::nullopt;
        return samples;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace transcription::DiarizerAudio
