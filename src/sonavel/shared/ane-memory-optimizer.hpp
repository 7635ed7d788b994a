#pragma once
// Named reusable aligned buffers, padded copies of float samples and views for model inputs.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/ml/multi-array.hpp"
#include "sonavel/shared/ane-memory-utils.hpp"

namespace sonavel {

class ANEMemoryOptimizer {
public:
    static constexpr std::size_t aneAlignment = ANEMemoryUtils::aneAlignment;
    static constexpr std::size_t aneTileSize = ANEMemoryUtils::aneTileSize;

    // A zero-filled aligned array; every failure is ANEMemoryError (allocationFailed or its own).
    std::shared_ptr<platform::MultiArray> createAlignedArray(const platform::MultiArray::Shape& shape,
                                                             platform::MultiArrayDataType dataType) const;

    // The array pooled under key when it has this shape and data type, holding what its last
    // user left; otherwise a new zero-filled one that replaces it in the pool. Callers that
    // run at the same time use different keys.
    std::shared_ptr<platform::MultiArray> getPooledBuffer(const std::string& key, const platform::MultiArray::Shape& shape,
                                                          platform::MultiArrayDataType dataType);
    // Pools a new zero-filled array under key, replacing any.
    void initializePooledBuffer(const std::string& key, const platform::MultiArray::Shape& shape,
                                platform::MultiArrayDataType dataType);
    void clearBufferPool();

    // Writes source to the destination's logical elements from offset on, as many as fit;
    // with pad, the elements after them are set to 0. Elements before offset stay.
    // A destination that is not float32 is left alone.
    void optimizedCopy(std::span<const float> source, platform::MultiArray& destination, std::size_t offset,
                       bool pad) const;

    // A view with the optimal strides of shape from offset (elements of the source's storage).
    // Throws ANEMemoryError (invalidArrayBounds) when it reaches beyond the source.
    std::shared_ptr<platform::MultiArray> createZeroCopyView(const std::shared_ptr<platform::MultiArray>& source,
                                                             const platform::MultiArray::Shape& shape,
                                                             std::size_t offset) const;

private:
    std::mutex bufferLock_;
    std::map<std::string, std::shared_ptr<platform::MultiArray>> bufferPool_;
};

}  // namespace sonavel
