#pragma once
// Aligned arrays handed out by shape and data type and taken back for reuse, so that
// model calls need not allocate their inputs each time.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace sonavel {

class MLArrayCache {
public:
    struct CacheKey {
        platform::MultiArray::Shape shape;
        platform::MultiArrayDataType dataType;
        auto operator<=>(const CacheKey&) const = default;
    };

    explicit MLArrayCache(std::size_t maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    // A cached array of the key, zero-filled again, or a new zero-filled aligned one.
    // Throws what ANEMemoryUtils::createAlignedArray throws.
    std::shared_ptr<platform::MultiArray> getArray(const platform::MultiArray::Shape& shape,
                                                   platform::MultiArrayDataType dataType);
    // Keeps the array for reuse while its key has room (the budget shared evenly among the
    // keys). Views and borrowed arrays are dropped: only arrays of the aligned layout that
    // own their storage are handed out again.
    void returnArray(std::shared_ptr<platform::MultiArray> array);
    // Replaces each key's list by up to five new zero-filled arrays, fewer when the budget
    // is shared by many keys; a pair that cannot be allocated is skipped.
    void prewarm(const std::vector<std::pair<platform::MultiArray::Shape, platform::MultiArrayDataType>>& shapes);

    // Replaces the whole pool by an empty one.
    void clear();
    std::size_t cachedArrayCount(const platform::MultiArray::Shape& shape, platform::MultiArrayDataType dataType) const;

private:
    const std::size_t maxCacheSize_;  // arrays kept in all, shared among the keys
    mutable std::mutex lock_;
    std::map<CacheKey, std::vector<std::shared_ptr<platform::MultiArray>>> cache_;
};

// The one cache of the process.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonavel
