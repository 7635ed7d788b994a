/*
 * Turns reference audio into the conditioning rows of a PocketTtsVoiceData, and moves such rows to
 * and from disk. Both cloneVoice overloads end in the one that takes samples: it checks the
 * length, fills a fixed-size encoder input, runs the model, keeps the rows that cover real audio
 * and, given a projection, passes them through reproject. The row count travels with a cloned
 * voice as promptLength, but saveVoice writes the floats alone, so loadVoice works the count out
 * from the file size. Apart from the logger the functions share no state; failed checks surface as
 * PocketTTSError::processingFailed.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

#include <algorithm>
#include <cstring>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"

namespace sonavel::PocketTtsVoiceCloner {
namespace {

constexpr std::int64_t embeddingDim = PocketTtsConstants::embeddingDim;
constexpr std::int64_t latentWidth = 32;

// Built on first use; C++ makes that initialisation happen once even when threads race to it.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsVoiceCloner");
    return instance;
}

// Tries the two project error types first, since their description() carries the text wanted in a
// wrapped message; other exceptions fall back to what().
std::string descriptionOf(const std::exception& error) {
    if (const auto* converter = dynamic_cast<const AudioConverterError*>(&error)) return converter->description();
    if (const auto* tts = dynamic_cast<const PocketTTSError*>(&error)) return tts->description();
    return error.what();
}

// Any std::exception raised while decoding or resampling leaves as one processingFailed error with
// a common prefix, so callers have a single error type to handle.
std::vector<float> loadAudio(const std::filesystem::path& file) {
    try {
        const AudioConverter converter(static_cast<double>(sampleRate), false);
        auto samples = converter.resampleAudioFile(file);
        if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
        return samples;
    } catch (const std::exception& error) {
        throw PocketTTSError::processingFailed("Failed to load audio file: " + descriptionOf(error));
    }
}

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    // The temporary vector lives until the full expression ends, so the span taken from it stays
    // valid throughout the call.
    return cloneVoice(loadAudio(audioFile), encoder, projection);
}

PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection) {
    const auto count = static_cast<std::int64_t>(samples.size());
    const double duration = static_cast<double>(count) / static_cast<double>(sampleRate);
    // At 24000 Hz the minimum is 24000 samples, so the copy and the frame count below never see
    // empty input.
    if (duration < minDurationSeconds)
        throw PocketTTSError::processingFailed(
            fmt::format("Audio too short for voice cloning: {:.1f}s (minimum {:.1f}s required)", duration, minDurationSeconds));
    const std::int64_t used = std::min(count, encoderInputSamples);
    logger().info(fmt::format("Encoding {} samples ({:.1f}s) padded/truncated to {}", used, duration, encoderInputSamples));

    auto audio = platform::MultiArray::make({1, 1, static_cast<std::size_t>(encoderInputSamples)}, platform::MultiArrayDataType::float32,
                                            true, platform::MultiArrayLayout::dense);
    // Copies only the samples in use; capping the count at encoderInputSamples keeps longer audio
    // from overrunning the array.
    std::memcpy(audio->data<float>(), samples.data(), static_cast<std::size_t>(used) * sizeof(float));
    const auto outputs = encoder.prediction(platform::DictionaryFeatureProvider({{"audio", std::move(audio)}}));
    const auto conditioning = outputs.featureValue("conditioning");
    if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
    const auto& shape = conditioning->shape();
    // The rank must be known before shape[1] and shape[2] are read.
    if (shape.size() < 3)
        throw PocketTTSError::processingFailed(
            fmt::format("Encoder conditioning output has shape {}, not [1, frames, width]", platform::shapeText(shape)));
    const auto encoded = static_cast<std::int64_t>(shape[1]);
    const auto width = static_cast<std::int64_t>(shape[2]);
    // Rounds up so a partly filled last frame is kept: 24000 samples are 12.5 frames and give 13,
    // while the full 240000 give exactly 125. The minimum with encoded stops the read below from
    // passing the encoder's output.
    const std::int64_t frames = std::min((used + frameSize - 1) / frameSize, encoded);
    logger().info(fmt::format("Encoded to {} frames, using {}", encoded, frames));

    auto rows = extractConditioning(*conditioning, frames, width);
    if (projection) {
        // reproject maps its input as embeddingDim columns without checking, so another width
        // would misread the rows.
        if (width != embeddingDim)
            throw PocketTTSError::processingFailed(
                fmt::format("Encoder conditioning is {} wide; the speaker projection takes {}", width, embeddingDim));
        rows = reproject(rows, frames, *projection);
    }
    PocketTtsVoiceData voice;
    voice.audioPrompt = std::move(rows);
    voice.promptLength = frames;
    return voice;
}

// Taking a flat prefix yields whole rows only while embDim equals the array's last dimension: 13
// frames of 1024 are the first 13312 values.
std::vector<float> extractConditioning(const platform::MultiArray& conditioning, std::int64_t frames, std::int64_t embDim) {
    // Logical order reads batch 0's rows through whatever strides the encoder gave them.
    return platform::readFloats(conditioning, static_cast<std::size_t>(frames * embDim));
}

// The maps view the caller's memory without copying or checking sizes, so conditioning needs
// frames x embeddingDim floats and each projection matrix embeddingDim x latentWidth. Multiplying
// by P first keeps the intermediate at frames x 32 instead of forming a 1024 x 1024 matrix.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames, const SpeakerProjection& projection) {
    if (frames <= 0) return {};
    const Eigen::Map<const RowMajor> c(conditioning.data(), frames, embeddingDim);
    const Eigen::Map<const RowMajor> p(projection.encoderRecoverPinv.data(), embeddingDim, latentWidth);
    const Eigen::Map<const RowMajor> t(projection.targetProj.data(), embeddingDim, latentWidth);
    const RowMajor latent = c * p;
    const RowMajor result = latent * t.transpose();
    // The result is row-major and contiguous, so copying it flat keeps one conditioning row after
    // another.
    return {result.data(), result.data() + result.size()};
}

void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    std::string bytes(voice.audioPrompt.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), voice.audioPrompt.data(), bytes.size());  // little-endian, as this platform
    platform::writeFileAtomically(file, bytes);
    logger().info(fmt::format("Saved voice to {} ({} KB)", file.filename().string(), bytes.size() / 1024));
}

PocketTtsVoiceData loadVoice(const std::filesystem::path& file) {
    const auto bytes = platform::readFileContents(file);
    const std::size_t size = bytes.size();
    const auto width = static_cast<std::size_t>(embeddingDim);
    // The size < 4 test is needed because 0 to 3 bytes make zero floats, which would pass the
    // remainder test as an empty voice.
    if (size < 4 || (size / 4) % width != 0)
        throw PocketTTSError::processingFailed(
            fmt::format("Invalid voice file size: {} bytes (not divisible by embedding dim {})", size, embeddingDim));
    // For example, 53248 bytes are 13312 floats, or 13 frames.
    const std::size_t frames = size / 4 / width;
    if (frames > static_cast<std::size_t>(maxVoiceFrames))
        throw PocketTTSError::processingFailed(fmt::format("Voice file too large: {} frames (max {})", frames, maxVoiceFrames));
    PocketTtsVoiceData voice;
    voice.audioPrompt = PocketTtsConstantsLoader::floatsOf(bytes);
    voice.promptLength = static_cast<std::int64_t>(frames);
    logger().info(fmt::format("Loaded voice from {}: {} frames ({} KB)", file.filename().string(), frames, size / 1024));
    return voice;
}

}  // namespace sonavel::PocketTtsVoiceCloner
