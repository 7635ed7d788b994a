#pragma once
// An array's elements as plain numbers, in row-major order of its shape whatever its
// strides: the way model wrappers read outputs and fill inputs. A model may hand back
// padded rows, a view with unusual strides or half-precision values; reading the storage
// as one run of floats would take padding for data, so read through these instead.
//
// Element i is the one at logical index i (MultiArray::offsetOf): for shape [1, T, V] the
// row of frame t is elements t * V ... t * V + V - 1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace platform {

// Elements first ... first + destination.size() - 1 as 32-bit floats: float16 widened
// exactly, float64 rounded to nearest, int32 converted. Throws std::out_of_range, reading
// nothing, when the array holds fewer elements than that range needs.
void readFloats(const MultiArray& array, std::span<float> destination, std::size_t first = 0);
// Every element, or the first count of them (std::out_of_range when there are fewer).
std::vector<float> readFloats(const MultiArray& array);
std::vector<float> readFloats(const MultiArray& array, std::size_t count);

// The same as 32-bit integers: int32 copied, floating-point values truncated toward zero
// and saturated (NaN gives 0).
void readInt32s(const MultiArray& array, std::span<std::int32_t> destination, std::size_t first = 0);
std::vector<std::int32_t> readInt32s(const MultiArray& array);

// Stores values at elements first ...: float16 rounded to nearest even, int32 truncated
// toward zero and saturated. Padding is never written. Throws std::out_of_range, writing
// nothing, when the array holds fewer elements than that range needs.
void writeFloats(MultiArray& array, std::span<const float> values, std::size_t first = 0);
void writeInt32s(MultiArray& array, std::span<const std::int32_t> values, std::size_t first = 0);

// A new array of source's shape in the padded layout holding its values as type: float16
// rounded to nearest even, int32 truncated and saturated, the rest exact where type allows.
std::shared_ptr<MultiArray> convertedCopy(const MultiArray& source, MultiArrayDataType type);

// Copies every element of source to the same position of destination, along each
// array's strides (padding is neither read nor written). Throws std::invalid_argument
// unless the two have one shape and one data type.
void copyElements(const MultiArray& source, MultiArray& destination);

}  // namespace platform
