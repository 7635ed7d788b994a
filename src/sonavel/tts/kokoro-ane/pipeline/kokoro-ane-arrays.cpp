/*
 * Allocates the arrays that go into the models and converts between them and plain float lists.
 * The builders check the element count, get a zeroed block from makeArray and fill it. Copies and
 * reads walk raw memory only when isContiguous allows it and the types suit; otherwise they go
 * through the slower element accessors, which respect strides.
 */
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-arrays.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <numeric>
#include <stdexcept>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace sonavel::KokoroAneArrays {
namespace {

// An empty shape counts as one element, and a dimension of 0 makes the count 0. The size_t seed
// keeps the product in size_t.
std::size_t elementCount(const MultiArray::Shape& shape) {
    return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
}

// The builders copy by the length of the values, not of the target, so this check is what keeps
// the copy within the array.
void requireCount(const MultiArray::Shape& shape, std::size_t count) {
    if (elementCount(shape) != count) throw std::invalid_argument("Kokoro array values do not match the shape");
}

// The first count elements, element by element through the logical accessors.
void genericCopy(const MultiArray& source, MultiArray& target, std::size_t count) {
    const auto values = platform::readFloats(source, count);
    platform::writeFloats(target, values);
}

// Only the counts must agree, not the shapes, so this can also reshape: 128 values may go into {1,
// 128}. Elements keep their logical order.
std::shared_ptr<MultiArray> copied(const MultiArray::Shape& shape, const MultiArray& source, MultiArrayDataType type) {
    requireCount(shape, source.count());
    auto target = makeArray(shape, type);
    const std::size_t count = source.count();
    // With padded strides the elements are not adjacent, and a raw copy would take the gaps for
    // values.
    if (!isContiguous(source) || !isContiguous(*target)) {
        genericCopy(source, *target, count);
    } else if (source.dataType() == type) {
        std::memcpy(target->dataPointer(), source.dataPointer(), count * source.elementSize());
    } else if (source.dataType() == MultiArrayDataType::float32 && type == MultiArrayDataType::float16) {
        platform::convertFloatsToFloat16(static_cast<const float*>(source.dataPointer()), static_cast<std::uint16_t*>(target->dataPointer()), count);
    } else if (source.dataType() == MultiArrayDataType::float16 && type == MultiArrayDataType::float32) {
        platform::convertFloat16ToFloats(static_cast<const std::uint16_t*>(source.dataPointer()), static_cast<float*>(target->dataPointer()), count);
    } else {
        genericCopy(source, *target, count);
    }
    return target;
}

}  // namespace

// The array owns its block through the release callback and frees it with the last shared_ptr.
std::shared_ptr<MultiArray> makeArray(const MultiArray::Shape& shape, MultiArrayDataType dataType) {
    const std::size_t bytes = platform::elementSize(dataType) * elementCount(shape) + spareBytes;
    // Rounds up because aligned_alloc wants a size that is a multiple of the alignment. With
    // 64-byte alignment, three int32 values need 12 + 16384 = 16396 bytes and get 16448.
    const std::size_t rounded = (bytes + MultiArray::storageAlignment - 1) / MultiArray::storageAlignment * MultiArray::storageAlignment;
    void* data = std::aligned_alloc(MultiArray::storageAlignment, rounded);
    if (data == nullptr) throw std::bad_alloc();
    // Clears the spare room as well as the elements.
    std::memset(data, 0, rounded);
    try {
        return MultiArray::borrowing(data, rounded, shape, dataType, MultiArray::denseStrides(shape), [data] { std::free(data); });
    } catch (...) {
        std::free(data);
        throw;
    }
}

std::shared_ptr<MultiArray> int32Array(const MultiArray::Shape& shape, std::span<const std::int32_t> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MultiArrayDataType::int32);
    std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::shared_ptr<MultiArray> float16Array(const MultiArray::Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MultiArrayDataType::float16);
    platform::convertFloatsToFloat16(values.data(), static_cast<std::uint16_t*>(array->dataPointer()), values.size());
    return array;
}

std::shared_ptr<MultiArray> float32Array(const MultiArray::Shape& shape, std::span<const float> values) {
    requireCount(shape, values.size());
    auto array = makeArray(shape, MultiArrayDataType::float32);
    std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

std::shared_ptr<MultiArray> float16Array(const MultiArray::Shape& shape, const MultiArray& source) {
    return copied(shape, source, MultiArrayDataType::float16);
}

std::shared_ptr<MultiArray> float32Array(const MultiArray::Shape& shape, const MultiArray& source) {
    return copied(shape, source, MultiArrayDataType::float32);
}

// Works on float copies and then points the caller's two pointers at new arrays, so the arrays
// passed in, which may be a model's outputs, stay unchanged for other holders. Without frames the
// pointers keep their arrays and element type, so a caller cannot count on float32 afterwards.
void silencePauses(std::shared_ptr<MultiArray>& f0, std::shared_ptr<MultiArray>& n, const std::vector<KokoroAnePauses::Range>& frames,
                   const std::vector<std::int32_t>& durations) {
    if (frames.empty()) return;
    auto f0Values = KokoroAneArrays::readFloats(*f0);
    auto nValues = KokoroAneArrays::readFloats(*n);
    KokoroAnePauses::silence(f0Values, nValues, frames, durations);
    f0 = float32Array(f0->shape(), f0Values);
    n = float32Array(n->shape(), nValues);
}

std::vector<float> readFloats(const MultiArray& array) {
    const std::size_t count = array.count();
    if (isContiguous(array) && array.dataType() == MultiArrayDataType::float32) {
        const auto* data = static_cast<const float*>(array.dataPointer());
        return std::vector<float>(data, data + count);
    }
    if (isContiguous(array) && array.dataType() == MultiArrayDataType::float16) {
        std::vector<float> out(count);
        platform::convertFloat16ToFloats(static_cast<const std::uint16_t*>(array.dataPointer()), out.data(), count);
        return out;
    }
    // Padded strides and other element types end here.
    return platform::readFloats(array);
}

// Walks from the last dimension, tracking the stride a dense layout would have. Shape {2, 1, 3}
// with strides {3, 99, 1} passes, as a dimension of size 1 is never stepped along; {2, 3} with
// strides {32, 1} fails because 3 was expected.
bool isContiguous(const MultiArray& array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (shape.size() != strides.size()) return false;
    std::size_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (shape[k] > 1 && strides[k] != expected) return false;
        // Taking at least 1 keeps a dimension of size 0 from turning the expected stride into 0
        // for the outer dimensions.
        expected *= std::max<std::size_t>(shape[k], 1);
    }
    return true;
}

}  // namespace sonavel::KokoroAneArrays
