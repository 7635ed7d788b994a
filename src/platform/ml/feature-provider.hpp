#pragma once
// Named model inputs and outputs, and batches of them. Arrays are held by reference:
// handing a value from one provider to another copies nothing.

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace platform {

class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    virtual std::set<std::string> featureNames() const = 0;
    // The value under a name, or null.
    virtual std::shared_ptr<MultiArray> featureValue(std::string_view name) const = 0;
    // The value under a name; throws ModelError (missingFeature) when there is none.
    std::shared_ptr<MultiArray> requiredFeature(std::string_view name) const;
};

// A provider over a fixed map of values, as models give their outputs.
class DictionaryFeatureProvider : public FeatureProvider {
public:
    using Features = std::map<std::string, std::shared_ptr<MultiArray>, std::less<>>;

    explicit DictionaryFeatureProvider(Features features) : features_(std::move(features)) {}

    std::set<std::string> featureNames() const override;
    std::shared_ptr<MultiArray> featureValue(std::string_view name) const override;
    const Features& features() const { return features_; }

private:
    Features features_;
};

// The inputs of a batch prediction, in order.
class BatchProvider {
public:
    virtual ~BatchProvider() = default;
    virtual std::size_t count() const = 0;
    // index < count().
    virtual const FeatureProvider& features(std::size_t index) const = 0;
};

class ArrayBatchProvider : public BatchProvider {
public:
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
        : providers_(std::move(providers)) {}
    // Over providers of one kind, such as the diarizer's waveform and mask pairs.
    template <std::derived_from<FeatureProvider> Provider>
    explicit ArrayBatchProvider(std::vector<Provider> providers) {
        providers_.reserve(providers.size());
        for (auto& provider : providers) providers_.push_back(std::make_shared<const Provider>(std::move(provider)));
    }

    std::size_t count() const override { return providers_.size(); }
    const FeatureProvider& features(std::size_t index) const override { return *providers_.at(index); }

private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace platform
