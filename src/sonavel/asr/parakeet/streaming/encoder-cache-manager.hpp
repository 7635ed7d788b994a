#pragma once
// Zero arrays and the three initial caches of a cache-aware streaming encoder (channel
// cache, time cache, cache length), and the updated caches read back from its output.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/multi-array.hpp"

namespace sonavel::EncoderCacheManager {

struct CacheConfig {
    std::vector<std::int64_t> channelShape;  // shape of the channel cache
    std::vector<std::int64_t> timeShape;  // shape of the time cache
    std::vector<std::int64_t> lenShape;  // shape of the cache-length array
};

struct Caches {
    std::shared_ptr<platform::MultiArray> channel;  // float32 zeros
    std::shared_ptr<platform::MultiArray> time;  // float32 zeros
    std::shared_ptr<platform::MultiArray> len;  // int32 zeros
};

struct OptionalCaches {
    std::shared_ptr<platform::MultiArray> channel;  // each null when the output lacks it
    std::shared_ptr<platform::MultiArray> time;
    std::shared_ptr<platform::MultiArray> len;
};

// A densely laid out array of the shape with every element 0. Throws std::invalid_argument
// for a negative or empty shape, std::bad_alloc when memory is short.
std::shared_ptr<platform::MultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      platform::MultiArrayDataType dataType);

// All three or nothing.
Caches createInitialCaches(const CacheConfig& config);

OptionalCaches extractCachesFromOutput(const platform::FeatureProvider& output, std::string_view channelKey,
                                       std::string_view timeKey, std::string_view lenKey);

}  // namespace sonavel::EncoderCacheManager
