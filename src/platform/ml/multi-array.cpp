/*
 * Computes the strides and storage size of n-dimensional arrays, allocates or borrows that
 * storage, and maps logical indices to storage offsets. make() picks strides, sizes the memory
 * with extent() and hands the result to borrowing(), so owned and borrowed arrays pass the same
 * layout checks before the private constructor runs. Element count, reach and contiguity are
 * worked out once there and rely on shape and strides staying fixed. value() and setValue() then
 * go through offsetOf(), which checks bounds and leaves the outer dimensions to rowOffset().
 */
#include "platform/ml/multi-array.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"

namespace platform {
namespace {

// Sizes are multiplied with a check because a wrapped product would look small and slip past the
// comparison with the available storage.
std::size_t checkedMultiply(std::size_t a, std::size_t b) {
    std::size_t product;
    if (__builtin_mul_overflow(a, b, &product)) throw std::invalid_argument("multi-array size overflows");
    return product;
}

std::size_t checkedAdd(std::size_t a, std::size_t b) {
    std::size_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw std::invalid_argument("multi-array size overflows");
    return sum;
}

std::size_t elementCount(const MultiArray::Shape& shape) {
    // An empty product is 1, so an empty shape would count one element; extent() rejects such
    // shapes before an array is built.
    std::size_t count = 1;
    for (std::size_t dimension : shape) count = checkedMultiply(count, dimension);
    return count;
}

// Dimensions of size 1 may have any stride: they never move to another element.
bool isRowMajorDense(const MultiArray::Shape& shape, const MultiArray::Strides& strides) {
    std::size_t expected = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        // A dimension of 0 means there are no elements, so no gap can lie between them.
        if (shape[k] == 0) return true;
        // Strides [16, 1] for shape [2, 3] fail here, since the outer stride would have to be 3;
        // for shape [1, 3] they pass.
        if (shape[k] != 1 && strides[k] != expected) return false;
        expected *= shape[k];
    }
    return true;
}

}  // namespace

std::int32_t int32FromNumber(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // Double holds both int32 limits exactly, so after these two clamps, which also catch the
    // infinities, the truncated value is sure to fit and the cast is defined.
    if (value <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (value >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

std::size_t elementSize(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float32: return 4;
        case MultiArrayDataType::float64: return 8;
        case MultiArrayDataType::int32: return 4;
    }
    // Reached for a code outside the enum. Since make() and borrowing() both size their storage
    // through this function, no array with such a type gets built.
    throw std::invalid_argument(fmt::format("unknown multi-array data type {}", static_cast<std::int32_t>(dataType)));
}

std::string_view dataTypeName(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::float16: return "float16";
        case MultiArrayDataType::float32: return "float32";
        case MultiArrayDataType::float64: return "float64";
        case MultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

MultiArray::Strides MultiArray::paddedStrides(const Shape& shape) {
    Strides strides(shape.size());
    if (shape.empty()) return strides;
    const std::size_t last = shape.size() - 1;
    strides[last] = 1;
    if (shape.size() >= 2) {
        // Rounds the row length up to whole tiles. Shape [2, 3, 20] gives (20 + 15) / 16 = 2
        // tiles, a stride of 32, and the loop then makes the outermost stride 32 * 3 = 96. A
        // one-dimensional shape has no next row and gets no padding.
        strides[last - 1] = checkedMultiply((checkedAdd(shape[last], rowTile - 1)) / rowTile, rowTile);
        for (std::size_t k = last - 1; k-- > 0;) strides[k] = checkedMultiply(strides[k + 1], shape[k + 1]);
    }
    return strides;
}

MultiArray::Strides MultiArray::denseStrides(const Shape& shape) {
    Strides strides(shape.size());
    std::size_t step = 1;
    for (std::size_t k = shape.size(); k-- > 0;) {
        strides[k] = step;
        // A dimension of 0 counts as 1, so the strides outside it do not collapse to 0. Shape [2,
        // 3, 20] gives strides [60, 20, 1].
        step = checkedMultiply(step, std::max<std::size_t>(shape[k], 1));
    }
    return strides;
}

std::size_t MultiArray::extent(const Shape& shape, const Strides& strides) {
    if (shape.empty()) throw std::invalid_argument("a multi-array needs at least one dimension");
    if (strides.size() != shape.size()) {
        throw std::invalid_argument(
            fmt::format("a multi-array of {} dimensions was given {} strides", shape.size(), strides.size()));
    }
    // Must come before the loop, where shape[k] - 1 would wrap around for a dimension of 0.
    if (elementCount(shape) == 0) return 0;
    // One past the furthest element: its offset is the sum of (dimension - 1) * stride.
    std::size_t reach = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) reach = checkedAdd(reach, checkedMultiply(shape[k] - 1, strides[k]));
    // Takes in the padding after the last row. Shape [2, 3] with strides [16, 1] reaches 1 + 16 +
    // 2 = 19 elements but spans 32; with strides [1, 2] the reach of 6 exceeds 1 * 2 and wins.
    return std::max(reach, checkedMultiply(strides[0], shape[0]));
}

std::shared_ptr<MultiArray> MultiArray::make(Shape shape, MultiArrayDataType dataType, bool zeroFill,
                                             MultiArrayLayout layout) {
    Strides strides = layout == MultiArrayLayout::dense ? denseStrides(shape) : paddedStrides(shape);
    const std::size_t bytes = checkedMultiply(extent(shape, strides), platform::elementSize(dataType));
    // std::aligned_alloc wants a size that is a multiple of the alignment, so 24 bytes become 64.
    // An array without elements still gets one 64-byte unit and thus a real pointer.
    const std::size_t storage =
        bytes == 0 ? storageAlignment : checkedMultiply(checkedAdd(bytes, storageAlignment - 1) / storageAlignment, storageAlignment);
    void* data = std::aligned_alloc(storageAlignment, storage);
    if (data == nullptr) throw std::bad_alloc();
    // Owned by the deallocator's capture, so that it is freed exactly once whatever fails.
    std::shared_ptr<void> owner(data, std::free);
    if (zeroFill) std::memset(data, 0, storage);
    // The lambda does nothing when called; the memory is freed when the deallocator, and with it
    // the last copy of owner, is destroyed.
    auto array = borrowing(data, storage, std::move(shape), dataType, std::move(strides), [owner] {});
    array->ownsStorage_ = true;
    return array;
}

std::shared_ptr<MultiArray> MultiArray::borrowing(void* data, std::size_t availableBytes, Shape shape,
                                                  MultiArrayDataType dataType, Strides strides,
                                                  std::function<void()> deallocator) {
    const std::size_t reach = extent(shape, strides);
    const std::size_t bytes = checkedMultiply(reach, platform::elementSize(dataType));
    // When a check here throws, the deallocator is destroyed without having been called, so
    // borrowed memory remains the caller's to release.
    if (bytes > availableBytes) {
        throw std::invalid_argument(
            fmt::format("a multi-array layout of {} bytes does not fit in {} bytes of storage", bytes, availableBytes));
    }
    if (data == nullptr && bytes > 0) throw std::invalid_argument("a multi-array needs storage");
    return std::shared_ptr<MultiArray>(
        new MultiArray(data, std::move(shape), dataType, std::move(strides), reach, std::move(deallocator)));
}

// count_ and contiguous_ are computed from the members, as the parameters have been moved from by
// then. This depends on shape_ and strides_ being declared before them in the class.
MultiArray::MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Strides strides, std::size_t extent,
                       std::function<void()> deallocator)
    : data_(data),
      shape_(std::move(shape)),
      dataType_(dataType),
      strides_(std::move(strides)),
      count_(elementCount(shape_)),
      extent_(extent),
      contiguous_(isRowMajorDense(shape_, strides_)),
      deallocator_(std::move(deallocator)) {}

MultiArray::~MultiArray() {
    // Calling an empty std::function would throw, and borrowing() allows one by default.
    if (deallocator_) deallocator_();
}

void MultiArray::requireType(MultiArrayDataType expected) const {
    if (dataType_ != expected) {
        throw std::logic_error(fmt::format("multi-array holds data type {:#x}, not {:#x}",
                                           static_cast<std::int32_t>(dataType_), static_cast<std::int32_t>(expected)));
    }
}

std::size_t MultiArray::rowOffset(std::size_t row) const {
    std::size_t offset = 0;
    // Splits the row number into one index per outer dimension, innermost of them first. For shape
    // [2, 3, 20] with strides [96, 32, 1], row 4 gives 4 % 3 = 1, adding 32, then 1 % 2 = 1,
    // adding 96: offset 128. The row must be below rowCount(), as a larger one wraps around
    // unnoticed.
    for (std::size_t k = shape_.size() - 1; k-- > 0;) {
        offset += (row % shape_[k]) * strides_[k];
        row /= shape_[k];
    }
    return offset;
}

std::size_t MultiArray::offsetOf(std::size_t index) const {
    // The bounds check also rules out arrays with a dimension of 0, so the divisions below never
    // divide by zero.
    if (index >= count_) throw std::out_of_range(fmt::format("index {} of a multi-array of {} elements", index, count_));
    return rowOffset(index / rowLength()) + (index % rowLength()) * strides_.back();
}

// Double represents all values of the four element types exactly, so reading loses nothing;
// rounding or clamping can happen in setValue().
double MultiArray::value(std::size_t index) const {
    const std::size_t offset = offsetOf(index);
    switch (dataType_) {
        case MultiArrayDataType::float16: return floatFromFloat16(static_cast<const std::uint16_t*>(data_)[offset]);
        case MultiArrayDataType::float32: return static_cast<const float*>(data_)[offset];
        case MultiArrayDataType::float64: return static_cast<const double*>(data_)[offset];
        case MultiArrayDataType::int32: return static_cast<const std::int32_t*>(data_)[offset];
    }
    return 0;
}

void MultiArray::setValue(std::size_t index, double value) {
    const std::size_t offset = offsetOf(index);
    switch (dataType_) {
        case MultiArrayDataType::float16:
            static_cast<std::uint16_t*>(data_)[offset] = float16FromFloat(static_cast<float>(value));
            break;
        case MultiArrayDataType::float32: static_cast<float*>(data_)[offset] = static_cast<float>(value); break;
        case MultiArrayDataType::float64: static_cast<double*>(data_)[offset] = value; break;
        case MultiArrayDataType::int32: static_cast<std::int32_t*>(data_)[offset] = int32FromNumber(value); break;
    }
}

}  // namespace platform
