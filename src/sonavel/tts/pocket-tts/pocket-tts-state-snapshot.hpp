#pragma once
// A saved key/value cache of a stateful PocketTTS model, as half-precision bit patterns per
// layer, and the density test its block copies need.

#include <cstdint>
#include <span>
#include <vector>

namespace sonavel::PocketTtsStateEngine {

struct Fp16Snapshot {
    std::vector<std::vector<std::uint16_t>> kBuffers;  // one per layer, in layer order
    std::vector<std::vector<std::uint16_t>> vBuffers;
    float position = 0;  // cache positions filled
    bool operator==(const Fp16Snapshot&) const = default;
};

// Whether strides are the dense row-major strides of shape (an empty shape with empty
// strides is dense).
bool isContiguous(std::span<const std::size_t> shape, std::span<const std::size_t> strides);

}  // namespace sonavel::PocketTtsStateEngine
