#pragma once
// Voices cloned from a short sample of a speaker: the audio at 24 kHz mono, padded or cut to
// 10 s, through the Mimi encoder; the conditioning frames that cover real audio, re-projected
// for another pack's speaker projection when one is given. A cloned voice is saved as its
// conditioning rows of 1024 floats, headerless.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace platform {
class Model;
class MultiArray;
}  // namespace platform

namespace sonavel {

struct PocketTtsVoiceData;

namespace PocketTtsVoiceCloner {

inline constexpr std::int64_t sampleRate = 24000;             // Hz of the encoder's audio
inline constexpr std::int64_t frameSize = 1920;               // samples per conditioning frame
inline constexpr std::int64_t encoderInputSamples = 240000;   // the encoder's fixed input (10 s)
inline constexpr std::int64_t maxVoiceFrames = 125;           // frames of a cloned voice at most
inline constexpr double minDurationSeconds = 1.0;             // shortest accepted reference audio
inline constexpr double maxDurationSeconds = 10.0;            // longer audio is cut, not refused

// P and T, each 1024 rows of 32, row-major: a conditioning row to a speaker latent and back
// into the target pack's conditioning.
struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;
    std::vector<float> targetProj;
};

// Throws PocketTTSError::processingFailed for audio under a second, an encoder without a
// usable "conditioning" output, or a projection the output's width does not fit.
PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::Model& encoder,
                              const std::optional<SpeakerProjection>& projection);

// Written atomically: a failed save leaves any earlier file as it was.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// 1 to 125 rows of 4096 bytes (up to 3 trailing bytes ignored); processingFailed otherwise.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

// The first frames rows of embDim values of a [1, F, D] array, through its strides.
std::vector<float> extractConditioning(const platform::MultiArray& conditioning, std::int64_t frames, std::int64_t embDim);
// C x P x T^T for frames rows of 1024.
std::vector<float> reproject(std::span<const float> conditioning, std::int64_t frames, const SpeakerProjection& projection);

}  // namespace PocketTtsVoiceCloner
}  // namespace sonavel
