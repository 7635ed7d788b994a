/*
 * Moves numbers between a MultiArray's strided storage and packed buffers, converting the element
 * type on the way. A read or write first checks its range, then forEachRun cuts the logical range
 * into strided runs, and a switch on the data type picks the conversion that convertRun or
 * storeRun applies to a run. Because the check comes before the first run, a bad range throws with
 * nothing moved. convertedCopy builds on these when the type changes, and on copyElements, which
 * moves raw bytes without looking at values, when it stays the same.
 */
#include "platform/ml/multi-array-values.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"

namespace platform {
namespace {

void requireRange(const MultiArray& array, std::size_t first, std::size_t count) {
    // Compares by subtraction because first + count could wrap around and pass. The first test
    // must come first: it keeps array.count() - first from going below zero. An empty range at
    // first == array.count() is accepted.
    if (first > array.count() || count > array.count() - first) {
        throw std::out_of_range(fmt::format("a multi-array of {} elements has no elements {} to {}", array.count(), first,
                                            first + count));
    }
}

// Calls visit(storage offset, stride, count, position) for the runs that make up elements
// first ... first + count - 1: each run lies in one row, its elements stride apart in
// storage; position is the index within the range of the run's first element.
template <class Visit>
void forEachRun(const MultiArray& array, std::size_t first, std::size_t count, Visit visit) {
    // An empty range visits nothing, so the pointer of an empty span, which may be null, never
    // reaches memcpy.
    if (count == 0) return;
    // Without gaps the storage offset equals the logical index, so the whole range is one run even
    // when it crosses rows.
    if (array.isContiguous()) {
        visit(first, std::size_t{1}, count, std::size_t{0});
        return;
    }
    const std::size_t length = array.rowLength();
    const std::size_t inner = array.strides().back();
    std::size_t row = first / length;
    std::size_t column = first % length;
    // Only the first run can start in the middle of a row; later ones start at column 0. With
    // shape [2, 3], strides [16, 1], first 2 and count 3, the visits are (2, 1, 1, 0) for the last
    // element of row 0 and then (16, 1, 2, 1) for two elements of row 1.
    for (std::size_t done = 0; done < count; ++row, column = 0) {
        const std::size_t take = std::min(length - column, count - done);
        visit(array.rowOffset(row) + column * inner, inner, take, done);
        done += take;
    }
}

// Gathers a strided run into packed output. When both types match and the stride is 1, the bytes
// are copied and convert is not called, so a convert between equal types must be the identity.
template <class From, class To, class Convert>
void convertRun(const From* from, std::size_t stride, std::size_t count, To* to, Convert convert) {
    if constexpr (std::is_same_v<From, To>) {
        if (stride == 1) {
            std::memcpy(to, from, count * sizeof(To));
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) to[i] = convert(from[i * stride]);
}

// The mirror of convertRun: packed input is scattered to storage, stride elements apart, and
// whatever lies between those positions is left untouched. The same rule holds that a convert
// between equal types must be the identity.
template <class To, class From, class Convert>
void storeRun(const From* from, std::size_t count, To* to, std::size_t stride, Convert convert) {
    if constexpr (std::is_same_v<From, To>) {
        if (stride == 1) {
            std::memcpy(to, from, count * sizeof(To));
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) to[i * stride] = convert(from[i]);
}

}  // namespace

void readFloats(const MultiArray& array, std::span<float> destination, std::size_t first) {
    requireRange(array, first, destination.size());
    float* out = destination.data();
    forEachRun(array, first, destination.size(), [&](std::size_t offset, std::size_t stride, std::size_t count, std::size_t at) {
        // The switch sits inside the visit, so it costs one branch per run and not per element.
        // Each case must ask data<T>() for the matching T, since that call throws std::logic_error
        // on any other type.
        switch (array.dataType()) {
            case MultiArrayDataType::float32:
                convertRun(array.data<float>() + offset, stride, count, out + at, [](float v) { return v; });
                break;
            case MultiArrayDataType::float16:
                // The bulk conversion takes no stride, so it serves packed runs alone; spread-out
                // elements are converted one at a time.
                if (stride == 1) {
                    convertFloat16ToFloats(array.data<std::uint16_t>() + offset, out + at, count);
                } else {
                    convertRun(array.data<std::uint16_t>() + offset, stride, count, out + at, floatFromFloat16);
                }
                break;
            case MultiArrayDataType::float64:
                convertRun(array.data<double>() + offset, stride, count, out + at, [](double v) { return static_cast<float>(v); });
                break;
            case MultiArrayDataType::int32:
                convertRun(array.data<std::int32_t>() + offset, stride, count, out + at,
                           [](std::int32_t v) { return static_cast<float>(v); });
                break;
        }
    });
}

std::vector<float> readFloats(const MultiArray& array) { return readFloats(array, array.count()); }

std::vector<float> readFloats(const MultiArray& array, std::size_t count) {
    // Checked before the vector is allocated, so an oversized count is reported as
    // std::out_of_range instead of first attempting a huge allocation.
    requireRange(array, 0, count);
    std::vector<float> values(count);
    readFloats(array, values);
    return values;
}

void readInt32s(const MultiArray& array, std::span<std::int32_t> destination, std::size_t first) {
    requireRange(array, first, destination.size());
    std::int32_t* out = destination.data();
    forEachRun(array, first, destination.size(), [&](std::size_t offset, std::size_t stride, std::size_t count, std::size_t at) {
        // Floating-point sources all pass through int32FromNumber, which takes a double. Widening
        // float16 or float to double is exact, so the only change is the truncation or clamping
        // there: 2.7 gives 2, -2.7 gives -2 and 3e9 gives 2147483647.
        switch (array.dataType()) {
            case MultiArrayDataType::int32:
                convertRun(array.data<std::int32_t>() + offset, stride, count, out + at, [](std::int32_t v) { return v; });
                break;
            case MultiArrayDataType::float32:
                convertRun(array.data<float>() + offset, stride, count, out + at, [](float v) { return int32FromNumber(v); });
                break;
            case MultiArrayDataType::float16:
                convertRun(array.data<std::uint16_t>() + offset, stride, count, out + at,
                           [](std::uint16_t v) { return int32FromNumber(floatFromFloat16(v)); });
                break;
            case MultiArrayDataType::float64:
                convertRun(array.data<double>() + offset, stride, count, out + at, int32FromNumber);
                break;
        }
    });
}

std::vector<std::int32_t> readInt32s(const MultiArray& array) {
    std::vector<std::int32_t> values(array.count());
    readInt32s(array, values);
    return values;
}

void writeFloats(MultiArray& array, std::span<const float> values, std::size_t first) {
    requireRange(array, first, values.size());
    const float* in = values.data();
    forEachRun(array, first, values.size(), [&](std::size_t offset, std::size_t stride, std::size_t count, std::size_t at) {
        // The range was checked against the array, and offset already includes the strides, so
        // padding between rows is skipped by the runs themselves.
        switch (array.dataType()) {
            case MultiArrayDataType::float32:
                storeRun(in + at, count, array.data<float>() + offset, stride, [](float v) { return v; });
                break;
            case MultiArrayDataType::float16:
                if (stride == 1) {
                    convertFloatsToFloat16(in + at, array.data<std::uint16_t>() + offset, count);
                } else {
                    storeRun(in + at, count, array.data<std::uint16_t>() + offset, stride, float16FromFloat);
                }
                break;
            case MultiArrayDataType::float64:
                storeRun(in + at, count, array.data<double>() + offset, stride, [](float v) { return static_cast<double>(v); });
                break;
            case MultiArrayDataType::int32:
                storeRun(in + at, count, array.data<std::int32_t>() + offset, stride, [](float v) { return int32FromNumber(v); });
                break;
        }
    });
}

void writeInt32s(MultiArray& array, std::span<const std::int32_t> values, std::size_t first) {
    requireRange(array, first, values.size());
    const std::int32_t* in = values.data();
    forEachRun(array, first, values.size(), [&](std::size_t offset, std::size_t stride, std::size_t count, std::size_t at) {
        switch (array.dataType()) {
            case MultiArrayDataType::int32:
                storeRun(in + at, count, array.data<std::int32_t>() + offset, stride, [](std::int32_t v) { return v; });
                break;
            case MultiArrayDataType::float32:
                // A float has 24 significant bits, so larger integers may be rounded: 16777217 is
                // stored as 16777216.
                storeRun(in + at, count, array.data<float>() + offset, stride, [](std::int32_t v) { return static_cast<float>(v); });
                break;
            case MultiArrayDataType::float16:
                // Going through float adds no second rounding that matters: integers within
                // float16's finite range, up to 65504, are exact as floats.
                storeRun(in + at, count, array.data<std::uint16_t>() + offset, stride,
                         [](std::int32_t v) { return float16FromFloat(static_cast<float>(v)); });
                break;
            case MultiArrayDataType::float64:
                storeRun(in + at, count, array.data<double>() + offset, stride, [](std::int32_t v) { return static_cast<double>(v); });
                break;
        }
    });
}

std::shared_ptr<MultiArray> convertedCopy(const MultiArray& source, MultiArrayDataType type) {
    // Zero filling is skipped because each branch below writes every element; the new array's
    // padding stays unset.
    auto converted = MultiArray::make(source.shape(), type, false);
    if (source.dataType() == type) {
        copyElements(source, *converted);
    } else if (type == MultiArrayDataType::float16 || type == MultiArrayDataType::float32 ||
               source.dataType() == MultiArrayDataType::float16) {
        // Through float32, which rounds each value as the target would or carries it exactly.
        writeFloats(*converted, readFloats(source));
    } else {
        // What remains are conversions among float32, float64 and int32 with float64 or int32 as
        // the target. They go through double, which holds all three exactly, whereas float32 would
        // turn an int32 of 16777217 into 16777216. Logical indices line the elements up although
        // the two arrays may have different strides.
        for (std::size_t i = 0; i < source.count(); ++i) converted->setValue(i, source.value(i));
    }
    return converted;
}

void copyElements(const MultiArray& source, MultiArray& destination) {
    // Equal shapes let one row and column index serve both arrays, and equal types let elements be
    // moved as plain bytes.
    if (source.shape() != destination.shape() || source.dataType() != destination.dataType()) {
        throw std::invalid_argument("copying between multi-arrays needs one shape and one data type");
    }
    const std::size_t size = source.elementSize();
    const auto* from = static_cast<const std::byte*>(source.dataPointer());
    auto* to = static_cast<std::byte*>(destination.dataPointer());
    // Arrays without elements may have a null data pointer or a zero outer dimension, which
    // rowOffset cannot divide by, so they leave here.
    if (source.count() == 0) return;
    if (source.isContiguous() && destination.isContiguous()) {
        // memmove lets the two blocks overlap, as views over the same memory may.
        std::memmove(to, from, source.count() * size);
        return;
    }
    const std::size_t length = source.rowLength();
    // Strides count elements, while the pointers here step in bytes. For float32 of shape [2, 3]
    // copied from padded to dense, row 1 moves from byte 16 * 4 = 64 to byte 3 * 4 = 12.
    const std::size_t fromStride = source.strides().back() * size;
    const std::size_t toStride = destination.strides().back() * size;
    for (std::size_t row = 0; row < source.rowCount(); ++row) {
        const std::byte* rowFrom = from + source.rowOffset(row) * size;
        std::byte* rowTo = to + destination.rowOffset(row) * size;
        // Both innermost strides must be 1 for a row to move as one block; otherwise its elements
        // are moved singly.
        if (fromStride == size && toStride == size) {
            std::memmove(rowTo, rowFrom, length * size);
            continue;
        }
        for (std::size_t column = 0; column < length; ++column) {
            std::memmove(rowTo + column * toStride, rowFrom + column * fromStride, size);
        }
    }
}

}  // namespace platform
