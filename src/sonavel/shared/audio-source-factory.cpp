/*
 * Opens an audio file as a mapped sample source, by the cheapest way that its format allows. A
 * .wav file whose layout parses is used in place; otherwise streamConvert pulls the file through a
 * converter block by block into a temporary file, which is flushed, closed, measured and then
 * mapped. Responsibility for that file passes to the source only at the very end, by keep().
 * Failures derived from std::exception leave as AudioSourceError, whichever step raised them.
 */
#include "sonavel/shared/audio-source-factory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "platform/audio/audio-file.hpp"
#include "platform/audio/audio-format-converter.hpp"
#include "platform/files/temporary-file.hpp"
#include "platform/time/elapsed.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

using platform::AudioBuffer;
using platform::AudioFormat;
using platform::AudioFormatConverter;

// Frames read per pull, which bounds the memory for input however long the file is.
constexpr std::uint32_t chunkFrames = 16384;

using platform::secondsSince;

// Converts the whole file into the temporary file as raw floats; returns the samples written.
std::int64_t streamConvert(platform::AudioFile& file, AudioFormatConverter& converter, platform::TemporaryFile& into) {
    const AudioFormat& inputFormat = converter.inputFormat();
    const AudioFormat& outputFormat = converter.outputFormat();
    std::optional<AudioBuffer> input = AudioBuffer::make(inputFormat, chunkFrames);
    if (!input) throw AudioSourceError::processingFailed(fmt::format("Failed to allocate input buffer ({} frames)", chunkFrames));
    // Room for what one full input block becomes, rounded up: 44100 Hz to 16000 Hz gives 16384 *
    // 16000 / 44100 = 5944.3, so 5945 frames. The floor of 1024 below takes over for strong
    // downsampling, such as 192000 Hz to 8000 Hz, where only 683 would be needed.
    const auto outputFrames = static_cast<std::uint32_t>(
        std::ceil(outputFormat.sampleRate() * double(chunkFrames) / inputFormat.sampleRate()));
    std::optional<AudioBuffer> output = AudioBuffer::make(outputFormat, std::max<std::uint32_t>(1024, outputFrames));
    if (!output) {
        throw AudioSourceError::processingFailed(fmt::format("Failed to allocate output buffer ({} frames)", outputFrames));
    }

    bool exhausted = false;
    std::optional<std::string> readError;
    // The converter calls this whenever it wants input. The returned pointer refers to the one
    // input buffer, which the next pull overwrites.
    auto pull = [&](std::uint32_t, AudioFormatConverter::InputStatus& status) -> const AudioBuffer* {
        // Set first so that both null returns below report the end; only a block with frames in it
        // changes the status to haveData.
        status = AudioFormatConverter::InputStatus::endOfStream;
        if (exhausted) return nullptr;
        std::int64_t left = file.length() - file.framePosition();
        // Cleared before the length test, so that when nothing is left the previous block's length
        // cannot pass for new data.
        input->setFrameLength(0);
        if (left > 0) {
            try {
                file.read(*input, static_cast<std::uint32_t>(std::min<std::int64_t>(chunkFrames, left)));
            } catch (const platform::AudioFileError& error) {
                // The error is kept rather than thrown through the converter, which just sees the
                // input end; the loop below raises it once convert() returns.
                readError = error.description();
                // Drops whatever a failed read may have left in the buffer, which leads to the
                // end-of-stream branch.
                input->setFrameLength(0);
            }
        }
        if (input->frameLength() == 0) {
            // Remembered so that further pulls after the end do not touch the file again.
            exhausted = true;
            return nullptr;
        }
        status = AudioFormatConverter::InputStatus::haveData;
        return &*input;
    };

    std::int64_t written = 0;
    for (;;) {
        // The same output buffer serves each round, so its length is reset before the converter
        // fills it.
        output->setFrameLength(0);
        auto outcome = converter.convert(*output, pull);
        if (outcome.status == AudioFormatConverter::OutputStatus::error) {
            throw AudioSourceError::processingFailed("Audio conversion failed: " + outcome.errorDescription);
        }
        // Checked before writing: a read error looks like a normal end to the converter, and
        // without this test a cut-off file would count as a full conversion.
        if (readError) throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
        // The last round can bring frames together with endOfStream, so they are written before
        // the status is tested for the end.
        if (std::uint32_t n = output->frameLength(); n > 0) {
            const float* samples = output->channelData<float>(0);
            if (!samples) throw AudioSourceError::processingFailed("Missing channel data during conversion");
            into.write(samples, std::size_t(n) * sizeof(float));
            written += n;
        }
        if (outcome.status == AudioFormatConverter::OutputStatus::endOfStream) return written;
    }
}

}  // namespace

// description_ is built from the member, not from the moved-from parameter; message_ must
// therefore stay declared before description_.
AudioSourceError::AudioSourceError(std::string message)
    : message_(std::move(message)), description_("Processing failed: " + message_) {}

AudioSourceError AudioSourceError::processingFailed(std::string message) { return AudioSourceError(std::move(message)); }

AudioSourceFactory::MadeSource AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& file,
                                                                        int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    try {
        // Lowercasing lets .WAV and .Wav take the short way too. The extension only decides
        // whether to look; the file's bytes decide whether it is used in place.
        if (platform::lowercased(file.extension().string()) == ".wav") {
            // An exception from the mapping ends the call and does not fall back to conversion;
            // only a layout that does not parse goes on below.
            auto mapped = std::make_shared<const platform::MappedFile>(file);
            if (auto layout = PcmWavLayout::parse(mapped->bytes(), targetSampleRate)) {
                logger_.debug(fmt::format("Mapped PCM wav in place: {} samples", layout->sampleCount));
                // The layout holds an offset and no pointer, so it stays valid when the mapping
                // moves into the source. No path is passed, so cleanup() will not delete the
                // user's file.
                DiskBackedAudioSampleSource source(std::move(mapped), {layout->dataOffset}, layout->sampleCount);
                return {std::move(source), secondsSince(start)};
            }
        }

        platform::AudioFile audio(file);
        const AudioFormat& inputFormat = audio.processingFormat();
        auto outputFormat = AudioFormat::monoFloat32(targetSampleRate);
        std::optional<AudioFormatConverter> converter;
        if (outputFormat) converter = AudioFormatConverter::make(inputFormat, *outputFormat);
        // Also reached when no output format could be made for the target rate, since converter
        // then stays empty.
        if (!converter) {
            throw AudioSourceError::processingFailed("Unsupported audio format " + inputFormat.description() +
                                                     "; failed to create converter");
        }

        const std::filesystem::path temporaryPath = platform::TemporaryFile::uniquePath("sonavel-streaming-", ".raw");
        // Declared outside the inner try so that the file object outlives it, while a failed
        // creation still gets a message with the path.
        std::optional<platform::TemporaryFile> temporary;
        try {
            temporary.emplace(temporaryPath);
        } catch (const platform::FileError&) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " + temporaryPath.string());
        }

        logger_.debug(fmt::format("Streaming conversion {}Hz×{}ch → {}Hz×{}ch", doubleText(inputFormat.sampleRate()),
                                  inputFormat.channelCount(), doubleText(outputFormat->sampleRate()),
                                  outputFormat->channelCount()));
        std::int64_t written = 0;
        try {
            written = streamConvert(audio, *converter, *temporary);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            // Rethrown unchanged after logging: the outer handlers pass on an AudioSourceError and
            // wrap other standard exceptions, such as a failed write.
            throw;
        }

        // The size query and the mapping below open the file by its path, so buffered samples have
        // to reach it first.
        temporary->flushToDisk();
        temporary->close();
        std::error_code sizeError;
        auto size = std::filesystem::file_size(temporaryPath, sizeError);
        if (sizeError) throw platform::FileError("read the attributes of", temporaryPath, sizeError.value());
        logger_.debug(fmt::format("Streaming audio temp file size={} bytes", size));
        logger_.debug(fmt::format("Streaming audio total samples={}", written));

        auto mapped = std::make_shared<const platform::MappedFile>(temporaryPath);
        DiskBackedAudioSampleSource source(std::move(mapped), temporaryPath);
        // The source counts samples from the file's size, 4 bytes each, and that count is the one
        // that holds; a difference from the tally is only logged.
        if (source.sampleCount() != written) {
            logger_.warning(fmt::format("Mapped sample count mismatch (reported={}, tracked={}); continuing",
                                        source.sampleCount(), written));
        }
        temporary->keep();  // from here on the source's cleanup() removes it
        return {std::move(source), secondsSince(start)};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        std::string message = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(message);
        throw AudioSourceError::processingFailed(message);
    }
}

}  // namespace sonavel
