#pragma once
// The loudness picture of a note's audio: 32 bars of 0 to 100, stored under the note's
// `waveform` key as two base-36 digits per bar ("00" to "2s").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::Waveform {

// Bars of every waveform the store computes.
constexpr int buckets = 32;
// The digit alphabet; a digit's value is its position.
constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";

// The file mixed to mono (mean of the channels) at 8000 samples per second as signed
// 16-bit samples; none when it cannot be read as audio or yields nothing. A read failure
// part-way keeps what was converted before it.
std::optional<std::vector<std::int16_t>> monoSamples(const std::filesystem::path& file);

// Exactly bucketCount (at least 1) bars, each the largest magnitude of its stretch of
// sample count / bucketCount samples scaled to 0...100; empty for fewer than two samples.
std::vector<int> peaks(std::span<const std::int16_t> samples, int bucketCount);
// monoSamples, then the bars; empty when the file cannot be read.
std::vector<int> peaks(const std::filesystem::path& file, int bucketCount);

// Two digits per value, each value clamped to 0...100 first.
std::string encode(std::span<const int> values);
// The waveform text of the file's 32 bars; none when it yields no bars. The store's
// default waveform provider.
std::optional<std::string> encoded(const std::filesystem::path& file);

// The bars of a waveform text, at most 100 each; decoding stops at the first pair that
// is not two digits, and an odd last character is ignored.
std::vector<int> decode(std::string_view text);

}  // namespace tarnwick::Waveform
