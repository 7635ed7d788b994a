/*
 * Hands out arrays for model input, filling them from float samples or laying them as views over
 * existing storage. Pooled arrays are kept by key and handed out again while shape and data type
 * stay the same. The pool is the one piece of shared state and is reached under bufferLock_; the
 * plain allocation, copy and view methods take no lock. Allocation and view layout come from
 * ANEMemoryUtils, and errors are partly renamed on the way out.
 */
#include "sonavel/shared/ane-memory-optimizer.hpp"

#include <algorithm>
#include <cstring>

namespace sonavel {

using platform::MultiArray;
using platform::MultiArrayDataType;
using ANEMemoryUtils::ANEMemoryError;

std::shared_ptr<MultiArray> ANEMemoryOptimizer::createAlignedArray(const MultiArray::Shape& shape,
                                                                   MultiArrayDataType dataType) const {
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    } catch (const ANEMemoryError&) {
        // Rethrown as it is, so that the catch-all below does not replace its case.
        throw;
    } catch (...) {
        // A std::invalid_argument for a refused shape also ends here and reaches the caller as
        // allocationFailed.
        throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    }
}

std::shared_ptr<MultiArray> ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const MultiArray::Shape& shape,
                                                                MultiArrayDataType dataType) {
    std::lock_guard guard(bufferLock_);
    auto pooled = bufferPool_.find(key);
    // A key last used for {1, 80} and now asked for {1, 160} does not match and gets a new array.
    if (pooled != bufferPool_.end() && pooled->second->shape() == shape && pooled->second->dataType() == dataType) {
        return pooled->second;
    }
    // Allocated before the map is changed, so a throw leaves the old entry in place.
    auto replacement = createAlignedArray(shape, dataType);
    // The pool gives up its own reference only; a caller still holding the old array can go on
    // using it.
    bufferPool_.insert_or_assign(key, replacement);
    return replacement;
}

void ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const MultiArray::Shape& shape,
                                                MultiArrayDataType dataType) {
    std::lock_guard guard(bufferLock_);
    bufferPool_.insert_or_assign(key, createAlignedArray(shape, dataType));
}

void ANEMemoryOptimizer::clearBufferPool() {
    std::lock_guard guard(bufferLock_);
    bufferPool_.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, MultiArray& destination, std::size_t offset,
                                       bool pad) const {
    if (destination.dataType() != MultiArrayDataType::float32) return;
    const std::size_t count = destination.count();
    // Also keeps the unsigned count - offset below from wrapping around.
    if (offset >= count) return;
    // With 10 elements and offset 4, a source of 8 has 6 copied and leaves nothing to pad; a
    // source of 3 fills elements 4 to 6, and pad clears 7 to 9.
    const std::size_t copied = std::min(count - offset, source.size());
    if (destination.isContiguous()) {
        float* data = destination.data<float>();
        std::memcpy(data + offset, source.data(), copied * sizeof(float));
        if (pad) std::fill(data + offset + copied, data + count, 0.0f);
        return;
    }
    // Goes through logical indices, because a single memcpy would ignore the gaps between rows.
    for (std::size_t i = 0; i < copied; ++i) destination.setValue(offset + i, source[i]);
    if (pad) {
        for (std::size_t i = offset + copied; i < count; ++i) destination.setValue(i, 0.0);
    }
}

std::shared_ptr<MultiArray> ANEMemoryOptimizer::createZeroCopyView(const std::shared_ptr<MultiArray>& source,
                                                                   const MultiArray::Shape& shape,
                                                                   std::size_t offset) const {
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryError& error) {
        if (error.errorCase() == ANEMemoryError::Case::invalidShape) {
            // The utility reports a view that reaches too far as invalidShape; callers of this
            // class get invalidArrayBounds instead.
            throw ANEMemoryError(ANEMemoryError::Case::invalidArrayBounds);
        }
        throw;
    }
}

}  // namespace sonavel
