#pragma once
// One channel of a saved audio file as mono float samples at the rate the speech models
// take (or any other).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace transcription::DiarizerAudio {

inline constexpr double modelSampleRate = 16000;  // samples per second of the speech models

// The whole channel (from 0) resampled to rate; none when the file cannot be read, the
// channel does not exist or the conversion fails. Never a partial result.
std::optional<std::vector<float>> monoSamples(std::int64_t channel, const std::filesystem::path& file, double rate);

}  // namespace transcription::DiarizerAudio
