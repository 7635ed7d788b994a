/*
 * Puts the neural engine's layout rules and error type on top of platform::MultiArray. New arrays
 * and converted copies report a shortage of memory as ANEMemoryError. Views take the padded
 * strides of their shape unless the caller gives others, and are checked against the source's
 * extent before a pointer into its storage is formed. The two copying functions check data types
 * first and then leave the element loop to the platform layer.
 */
#include "sonavel/shared/ane-memory-utils.hpp"

#include <new>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::ANEMemoryUtils {

using platform::MultiArray;
using platform::MultiArrayDataType;

const char* ANEMemoryError::description() const {
    switch (case_) {
        case Case::allocationFailed: return "Failed to allocate ANE-aligned memory.";
        case Case::invalidShape: return "Invalid shape for ANE-aligned array.";
        case Case::unsupportedDataType: return "Unsupported MLMultiArray data type for ANE memory operation.";
        case Case::invalidArrayBounds: return "Array bounds exceeded for zero-copy view.";
    }
    // Reached only when case_ holds none of the four named values.
    return "";
}

std::shared_ptr<MultiArray> createAlignedArray(const MultiArray::Shape& shape, MultiArrayDataType dataType,
                                               bool zeroClear) {
    try {
        return MultiArray::make(shape, dataType, zeroClear);
    } catch (const std::bad_alloc&) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
}

MultiArray::Strides calculateOptimalStrides(const MultiArray::Shape& shape) { return MultiArray::paddedStrides(shape); }

std::size_t getElementSize(MultiArrayDataType dataType) { return platform::elementSize(dataType); }

// source must not be null: its shape and strides are read before anything else is known about it.
std::shared_ptr<MultiArray> createZeroCopyView(const std::shared_ptr<MultiArray>& source, std::size_t offset,
                                               const MultiArray::Shape& shape,
                                               std::optional<MultiArray::Strides> strides) {
    MultiArray::Strides layout = strides ? std::move(*strides) : calculateOptimalStrides(shape);
    // The view's real reach, so that strides other than the optimal ones cannot slip past the end.
    const std::size_t required = MultiArray::extent(shape, layout);
    // Measured from the source's own strides, so row padding inside the source counts as storage a
    // view may cover.
    const std::size_t available = MultiArray::extent(source->shape(), source->strides());
    // The offset is tested first so that available - offset cannot wrap. With 100 elements
    // available and offset 40, a view needing 60 passes and one needing 61 throws.
    if (offset > available || required > available - offset) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    const std::size_t size = source->elementSize();
    // Extents and offset count elements while the pointer counts bytes, hence the factor: offset
    // 40 in a float32 source starts 160 bytes in. The release callback frees nothing; its capture
    // holds the reference that keeps the source's storage alive.
    return MultiArray::borrowing(static_cast<std::byte*>(source->dataPointer()) + offset * size,
                                 (available - offset) * size, shape, source->dataType(), std::move(layout),
                                 [keepAlive = source] {});
}

void strideAwareCopy(const MultiArray& source, MultiArray& destination) {
    // Outer strides may differ: rows of 10 elements can lie 10 apart in one array and 16 apart in
    // the other.
    if (source.shape() != destination.shape() || source.dataType() != destination.dataType() ||
        source.strides().back() != 1 || destination.strides().back() != 1) {
        throw std::invalid_argument("strideAwareCopy needs arrays of one shape and data type with innermost stride 1");
    }
    platform::copyElements(source, destination);
}

std::shared_ptr<MultiArray> convertToFloat16(const MultiArray& source) {
    if (source.dataType() != MultiArrayDataType::float32) {
        throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    }
    try {
        // The result is allocated inside this call, so a shortage of memory surfaces here and is
        // translated like the one in createAlignedArray.
        return platform::convertedCopy(source, MultiArrayDataType::float16);
    } catch (const std::bad_alloc&) {
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
}

}  // namespace sonavel::ANEMemoryUtils
