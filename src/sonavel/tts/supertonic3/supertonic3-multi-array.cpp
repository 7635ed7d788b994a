/*
 * Builds typed model inputs from flat value lists and reads outputs back as floats. Both makers
 * check the shape against the number of values, create a dense array and then fill it, so a
 * mismatch throws before an array is created.
 */
#include "sonavel/tts/supertonic3/supertonic3-multi-array.hpp"

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"

namespace sonavel::Supertonic3MultiArray {
namespace {

using platform::MultiArray;

void requireCount(const char* stage, std::size_t count, const MultiArray::Shape& shape) {
    std::size_t product = 1;
    // A shape of [1, 144, 15] needs 1 x 144 x 15 = 2160 values; a zero dimension makes the product
    // 0, which only an empty list matches.
    for (const std::size_t dim : shape) product *= dim;
    if (product != count) throw Supertonic3Error::invalidTensorShape(stage, fmt::format("{} (shape {})", product, shapeText(shape)), std::to_string(count));
}

}  // namespace

// The dimensions are unsigned, so they are copied into a signed list for bracketed.
std::string shapeText(const MultiArray::Shape& shape) { return Supertonic3Error::bracketed(std::vector<std::int64_t>(shape.begin(), shape.end())); }

std::shared_ptr<MultiArray> makeFloat32(std::span<const float> values, const MultiArray::Shape& shape) {
    requireCount("makeFloat32", values.size(), shape);
    auto array = MultiArray::make(shape, platform::MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    platform::writeFloats(*array, values);
    return array;
}

std::shared_ptr<MultiArray> makeInt32(std::span<const std::int32_t> values, const MultiArray::Shape& shape) {
    requireCount("makeInt32", values.size(), shape);
    auto array = MultiArray::make(shape, platform::MultiArrayDataType::int32, false, platform::MultiArrayLayout::dense);
    platform::writeInt32s(*array, values);
    return array;
}

std::vector<float> extractFloats(const MultiArray& array) { return platform::readFloats(array); }

}  // namespace sonavel::Supertonic3MultiArray
