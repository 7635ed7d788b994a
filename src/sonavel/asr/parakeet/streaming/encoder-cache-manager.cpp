/*
 * Allocates the zeroed starting state of a streaming encoder and picks the updated state out of
 * its output by feature name. The caller supplies the shapes and the keys, and carries the arrays
 * from one step to the next.
 */
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"

#include <stdexcept>

namespace sonavel::EncoderCacheManager {

std::shared_ptr<platform::MultiArray> createZeroArray(const std::vector<std::int64_t>& shape,
                                                      platform::MultiArrayDataType dataType) {
    platform::MultiArray::Shape dimensions;
    dimensions.reserve(shape.size());
    for (auto dimension : shape) {
        // Checked before the cast, which would turn -1 into an enormous unsigned size.
        if (dimension < 0) throw std::invalid_argument("negative dimension in an array shape");
        dimensions.push_back(static_cast<std::size_t>(dimension));
    }
    return platform::MultiArray::make(std::move(dimensions), dataType, true, platform::MultiArrayLayout::dense);
}

Caches createInitialCaches(const CacheConfig& config) {
    // If a later allocation throws, the arrays already made are released with this local, so no
    // partial set gets out.
    Caches caches;
    caches.channel = createZeroArray(config.channelShape, platform::MultiArrayDataType::float32);
    caches.time = createZeroArray(config.timeShape, platform::MultiArrayDataType::float32);
    caches.len = createZeroArray(config.lenShape, platform::MultiArrayDataType::int32);
    return caches;
}

OptionalCaches extractCachesFromOutput(const platform::FeatureProvider& output, std::string_view channelKey,
                                       std::string_view timeKey, std::string_view lenKey) {
    // Shapes and element types are not compared with the initial caches here.
    return {output.featureValue(channelKey), output.featureValue(timeKey), output.featureValue(lenKey)};
}

}  // namespace sonavel::EncoderCacheManager
