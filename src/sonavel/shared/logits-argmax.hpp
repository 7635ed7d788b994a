#pragma once
// Per-frame decisions over a logits array of shape [batch, frames, vocabulary].

#include <cstddef>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace sonavel {

struct LogitsArgmax {
    // The index of the largest value of each of the first frames frames (the lowest index
    // among equal maxima), read through the array's strides. Frames beyond the array's
    // second dimension are not read.
    static std::vector<int> argmaxPerFrame(const platform::MultiArray& logits, std::size_t frames);
    // Copies of the vocabulary values of the first min(count, frames of the array) frames.
    static std::vector<std::vector<float>> leadingRows(const platform::MultiArray& logits, std::size_t count);
};

}  // namespace sonavel
