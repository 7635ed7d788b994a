#pragma once
// Dense model inputs from value lists, and any numeric output back as floats.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace sonavel::Supertonic3MultiArray {

// A new dense row-major array of the shape holding the values in order. Throws
// Supertonic3Error::invalidTensorShape (stage "makeFloat32" or "makeInt32") when the shape's
// product (1 for an empty shape) is not the number of values; the array's own creation errors
// pass unchanged.
std::shared_ptr<platform::MultiArray> makeFloat32(std::span<const float> values, const platform::MultiArray::Shape& shape);
std::shared_ptr<platform::MultiArray> makeInt32(std::span<const std::int32_t> values, const platform::MultiArray::Shape& shape);

// Every element in row-major order whatever the array's strides and numeric type.
std::vector<float> extractFloats(const platform::MultiArray& array);

// A shape as the messages print it: [1, 144, 15].
std::string shapeText(const platform::MultiArray::Shape& shape);

}  // namespace sonavel::Supertonic3MultiArray
