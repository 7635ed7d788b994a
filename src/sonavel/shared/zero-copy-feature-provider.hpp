#pragma once
// Model inputs made of feature values that already exist, so that the output of one model
// is handed to the next without a copy: the providers hold the arrays by reference.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/feature-provider.hpp"

namespace sonavel {

class ZeroCopyFeatureProvider : public platform::DictionaryFeatureProvider {
public:
    explicit ZeroCopyFeatureProvider(Features features) : DictionaryFeatureProvider(std::move(features)) {}

    // A provider holding exactly source's outputName under inputName; none when source lacks it.
    static std::optional<ZeroCopyFeatureProvider> chain(const platform::FeatureProvider& source,
                                                        std::string_view outputName, std::string inputName);
};

class ZeroCopyDiarizerFeatureProvider : public platform::DictionaryFeatureProvider {
public:
    explicit ZeroCopyDiarizerFeatureProvider(Features features) : DictionaryFeatureProvider(std::move(features)) {}

    // additionalFeatures with source's outputName stored under inputName (replacing an entry
    // of that name); none when source lacks it.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const platform::FeatureProvider& source,
                                                                std::string_view outputName, std::string inputName,
                                                                Features additionalFeatures);

    // One provider of "waveform" and "mask" per pair, as many as the shorter list has.
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(
        const std::vector<std::shared_ptr<platform::MultiArray>>& waveforms,
        const std::vector<std::shared_ptr<platform::MultiArray>>& masks);
};

}  // namespace sonavel
