/*
 * Fills, copies and touches whole arrays. The fill and the copy each look first for a layout they
 * can treat as one block of memory, and otherwise go element by element through logical indices,
 * which also serves arrays whose strides or data types differ.
 */
#include "sonavel/shared/ml-multi-array-extensions.hpp"

#include <algorithm>
#include <cstring>

namespace sonavel {

using platform::MultiArrayDataType;

namespace {

// Repeats the first element over the rest of a contiguous array.
template <typename T>
void fillFromFirst(const platform::MultiArray& array) {
    T* data = array.data<T>();
    // The array must not be empty, since the first element is read unchecked; resetData returns
    // early for that case.
    std::fill(data + 1, data + array.count(), data[0]);
}

}  // namespace

void resetData(platform::MultiArray& array, double value) {
    if (array.count() == 0) return;
    if (array.isContiguous()) {
        // One conversion into the element type, then a plain fill.
        array.setValue(0, value);
        switch (array.dataType()) {
            // Half floats are repeated as 16-bit patterns, as setValue has already converted the
            // value.
            case MultiArrayDataType::float16: fillFromFirst<std::uint16_t>(array); return;
            case MultiArrayDataType::float32: fillFromFirst<float>(array); return;
            case MultiArrayDataType::float64: fillFromFirst<double>(array); return;
            case MultiArrayDataType::int32: fillFromFirst<std::int32_t>(array); return;
        }
    }
    for (std::size_t i = 0; i < array.count(); ++i) array.setValue(i, value);
}

void copyData(platform::MultiArray& destination, const platform::MultiArray& source) {
    // Equal strides and a contiguous destination mean that both arrays lie without gaps in the
    // same order, so one block covers them; memmove also allows them to overlap.
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() && destination.isContiguous()) {
        std::memmove(destination.dataPointer(), source.dataPointer(), destination.count() * destination.elementSize());
        return;
    }
    const std::size_t count = std::min(destination.count(), source.count());
    for (std::size_t i = 0; i < count; ++i) destination.setValue(i, source.value(i));
}

void prefetchToNeuralEngine(const platform::MultiArray& array) {
    if (array.count() == 0) return;
    // volatile keeps the compiler from dropping reads whose results go unused.
    volatile double first = array.value(0);
    volatile double last = array.value(array.count() - 1);
    (void)first;
    (void)last;
}

}  // namespace sonavel
