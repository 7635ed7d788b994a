/*
 * Wraps existing feature values in dictionaries that can be fed to the next model, passing on
 * shared pointers rather than the numbers behind them.
 */
#include "sonavel/shared/zero-copy-feature-provider.hpp"

#include <algorithm>

namespace sonavel {

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const platform::FeatureProvider& source,
                                                                      std::string_view outputName, std::string inputName) {
    // The value is looked up before anything is built, so a missing output ends in nullopt and not
    // in a provider with a null entry.
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    return ZeroCopyFeatureProvider({{std::move(inputName), std::move(value)}});
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const platform::FeatureProvider& source, std::string_view outputName, std::string inputName,
    Features additionalFeatures) {
    auto value = source.featureValue(outputName);
    if (!value) return std::nullopt;
    // The map was taken by value, so this insertion changes only this call's own map.
    additionalFeatures.insert_or_assign(std::move(inputName), std::move(value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<std::shared_ptr<platform::MultiArray>>& waveforms,
    const std::vector<std::shared_ptr<platform::MultiArray>>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Surplus entries of the longer list are dropped without an error: three waveforms and two
    // masks give two providers.
    const std::size_t count = std::min(waveforms.size(), masks.size());
    providers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) providers.emplace_back(Features{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    return providers;
}

}  // namespace sonavel
