#pragma once
// Named model inputs and outputs. Arrays are held by reference: handing a value from
// one provider to another copies nothing.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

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

private:
    Features features_;
};

}  // namespace platform
