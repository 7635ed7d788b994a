#pragma once
// Mono buffers made from multi-channel ones (one channel, an average, or a peak-normalised
// sum for playback) and multi-channel buffers made from sample lists. Buffers hold 32-bit
// float samples; every result is in separate planes.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format.hpp"

namespace platform::ChannelMath {

inline constexpr float playbackPeak = 0.9f;  // loudest sample of a playback mix, of full scale
inline constexpr float playbackMaxGain = 4;  // most amplification of a playback mix

// None when the buffer holds no float samples, index is not one of its channels, or no
// mono format exists at its rate.
std::optional<platform::AudioBuffer> channel(int index, const platform::AudioBuffer& buffer);
// The average of all channels.
std::optional<platform::AudioBuffer> downmix(const platform::AudioBuffer& buffer);
// The smaller of playbackPeak / peak and playbackMaxGain; 1 for a peak that is not
// positive and finite.
float playbackGain(float peak);
// The sum of all channels, scaled so that its loudest sample is at playbackPeak.
std::optional<platform::AudioBuffer> playbackMix(const platform::AudioBuffer& buffer);
// The steps of the playback mix, for a mix gathered a part at a time: the buffer's frames
// summed into out (frameLength samples), which gives the largest magnitude written (not
// a number when a sample is one); the peaks of the parts combined, a not-a-number one
// winning; then the whole sum scaled by the gain of its peak, and left as it is for a
// peak of 0, infinity or not a number.
float sumChannels(const platform::AudioBuffer& source, float* out);
float largerPeak(float a, float b);
void applyPlaybackGain(float* samples, std::size_t count, float peak);
// Both at once, for samples already summed.
void scaleToPlaybackPeak(float* samples, std::size_t count);
// One channel per list, each as long as the first.
std::optional<platform::AudioBuffer> makeBuffer(double sampleRate, const std::vector<std::vector<float>>& channels);
// One-channel float format at the rate; the common rates come from a cache made once.
std::optional<platform::AudioFormat> monoFormat(double sampleRate);

}  // namespace platform::ChannelMath
