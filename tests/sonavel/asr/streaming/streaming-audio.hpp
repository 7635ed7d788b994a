#pragma once
// Audio buffers and sample runs for the live recognisers' tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "platform/audio/audio-buffer.hpp"

namespace sonavel::streamingtests {

// 16 kHz mono float, as the recognisers take it without conversion.
inline platform::AudioBuffer monoBuffer(std::span<const float> samples) {
    auto buffer = *platform::AudioBuffer::make(*platform::AudioFormat::monoFloat32(16000),
                                               static_cast<std::uint32_t>(samples.size()));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.channelData<float>(0));
    return buffer;
}

// A tone that differs from sample to sample.
inline std::vector<float> tone(std::size_t count, float step = 0.013f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.4f * std::sin(step * static_cast<float>(i));
    return samples;
}

// The samples cut into blocks of random sizes (1 to maxBlock), in order.
inline std::vector<std::vector<float>> randomBlocks(const std::vector<float>& samples, std::size_t maxBlock,
                                                    unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, maxBlock);
    std::vector<std::vector<float>> blocks;
    for (std::size_t at = 0; at < samples.size();) {
        auto n = std::min(size(random), samples.size() - at);
        blocks.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(at),
                            samples.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return blocks;
}

}  // namespace sonavel::streamingtests
