/*
 * Looks up arrays by feature name, with a dictionary that reports an absent name as null and a
 * stricter lookup that turns null into a ModelError.
 */
#include "platform/ml/feature-provider.hpp"

#include "platform/ml/model-error.hpp"

namespace platform {

std::shared_ptr<MultiArray> FeatureProvider::requiredFeature(std::string_view name) const {
    auto value = featureValue(name);
    if (!value) throw ModelError(ModelError::Case::missingFeature, std::string(name));
    return value;
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& [name, value] : features_) names.insert(name);
    return names;
}

// A name stored with a null array looks the same to callers as an absent one.
std::shared_ptr<MultiArray> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    auto found = features_.find(name);
    return found == features_.end() ? nullptr : found->second;
}

}  // namespace platform
