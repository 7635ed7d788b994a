#pragma once
// The multi-arrays both Kokoro stage chains hand to their models: zero-filled, 64-byte aligned,
// densely strided with room to spare, built from plain lists or copied from model outputs
// into another precision, and read back as floats.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"

namespace sonavel::KokoroAneArrays {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Room kept after the data, in bytes.
inline constexpr std::size_t spareBytes = 16384;

std::shared_ptr<MultiArray> makeArray(const MultiArray::Shape& shape, MultiArrayDataType dataType);

// The list holds as many values as the shape has elements.
std::shared_ptr<MultiArray> int32Array(const MultiArray::Shape& shape, std::span<const std::int32_t> values);
std::shared_ptr<MultiArray> float16Array(const MultiArray::Shape& shape, std::span<const float> values);
std::shared_ptr<MultiArray> float32Array(const MultiArray::Shape& shape, std::span<const float> values);
// The source holds as many elements as the shape.
std::shared_ptr<MultiArray> float16Array(const MultiArray::Shape& shape, const MultiArray& source);
std::shared_ptr<MultiArray> float32Array(const MultiArray::Shape& shape, const MultiArray& source);

// The prosody curves F0 and N with the pause frames silenced (KokoroAnePauses::silence), each
// rebuilt as a float32 array of its shape; left as they are without frames.
void silencePauses(std::shared_ptr<MultiArray>& f0, std::shared_ptr<MultiArray>& n, const std::vector<KokoroAnePauses::Range>& frames,
                   const std::vector<std::int32_t>& durations);

// Every element in logical order.
std::vector<float> readFloats(const MultiArray& array);

// Dense row-major strides, dimensions of size 0 and 1 aside.
bool isContiguous(const MultiArray& array);

}  // namespace sonavel::KokoroAneArrays
