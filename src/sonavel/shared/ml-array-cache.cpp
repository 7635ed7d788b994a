/*
 * Lends arrays from lists keyed by shape and data type and takes them back when their users return
 * them. One mutex guards the map, while allocation and zero-filling happen outside it so that they
 * do not hold up other callers. A lent array leaves its list, so one that is never returned costs
 * only a later allocation.
 */
#include "sonavel/shared/ml-array-cache.hpp"

#include <algorithm>
#include <cstring>

#include "sonavel/shared/ane-memory-utils.hpp"

namespace sonavel {

using platform::MultiArray;
using platform::MultiArrayDataType;

std::shared_ptr<MultiArray> MLArrayCache::getArray(const MultiArray::Shape& shape, MultiArrayDataType dataType) {
    std::shared_ptr<MultiArray> reused;
    {
        std::lock_guard guard(lock_);
        auto found = cache_.find(CacheKey{shape, dataType});
        if (found != cache_.end() && !found->second.empty()) {
            reused = std::move(found->second.back());
            // The move left a null pointer at the back, which must go before the lock is released
            // or a later call would take it.
            found->second.pop_back();
        }
    }
    if (!reused) return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
    // A reused array must not carry its last user's values into the next model call.
    std::memset(reused->dataPointer(), 0, reused->storageByteCount());
    return reused;
}

void MLArrayCache::returnArray(std::shared_ptr<MultiArray> array) {
    // Only arrays of their own aligned storage: a view would share memory with its source.
    if (!array || !array->ownsStorage()) return;
    CacheKey key{array->shape(), array->dataType()};
    std::lock_guard guard(lock_);
    // With a budget of 100 and four keys, each may hold 25. Keys whose lists have been emptied
    // still count, and a new key is not yet counted here; max avoids dividing by zero on an empty
    // map.
    const std::size_t limit = maxCacheSize_ / std::max<std::size_t>(cache_.size(), 1);
    auto found = cache_.find(key);
    const std::size_t held = found == cache_.end() ? 0 : found->second.size();
    if (held >= limit) return;
    if (found == cache_.end()) found = cache_.emplace(std::move(key), std::vector<std::shared_ptr<MultiArray>>{}).first;
    found->second.push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<MultiArray::Shape, MultiArrayDataType>>& shapes) {
    if (shapes.empty()) return;
    // Integer division, capped at 5: a budget of 100 over 30 shapes gives 3 each, over 4 shapes 5
    // each, and over more than 100 shapes none.
    const std::size_t count = std::min<std::size_t>(maxCacheSize_ / shapes.size(), 5);
    for (const auto& [shape, dataType] : shapes) {
        std::vector<std::shared_ptr<MultiArray>> arrays;
        try {
            for (std::size_t i = 0; i < count; ++i) arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, dataType, true));
        } catch (...) {
            continue;  // warming is best effort: getArray allocates what is missing
        }
        std::lock_guard guard(lock_);
        cache_.insert_or_assign(CacheKey{shape, dataType}, std::move(arrays));
    }
}

void MLArrayCache::clear() {
    std::lock_guard guard(lock_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedArrayCount(const MultiArray::Shape& shape, MultiArrayDataType dataType) const {
    std::lock_guard guard(lock_);
    auto found = cache_.find(CacheKey{shape, dataType});
    return found == cache_.end() ? 0 : found->second.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

}  // namespace sonavel
