#include "platform/ml/model.hpp"

#include <mutex>
#include <vector>

#include "platform/ml/built-in-models.hpp"

namespace platform {
namespace {

struct BackendList {
    std::mutex lock;
    std::vector<std::shared_ptr<const ModelBackend>> backends;
};

BackendList& addedBackends() {
    static BackendList list;
    return list;
}

std::vector<std::shared_ptr<const ModelBackend>> backendsSnapshot() {
    std::lock_guard guard(addedBackends().lock);
    return addedBackends().backends;
}

}  // namespace

void addModelBackend(std::shared_ptr<const ModelBackend> backend) {
    std::lock_guard guard(addedBackends().lock);
    addedBackends().backends.push_back(std::move(backend));
}

ModelState::ModelState(const StateDescription& description)
    : buffers_([&] {
          DictionaryFeatureProvider::Features buffers;
          for (const auto& [name, buffer] : description) buffers[name] = MultiArray::make(buffer.shape, buffer.dataType);
          return buffers;
      }()) {}

std::shared_ptr<MultiArray> ModelState::buffer(std::string_view name) const { return buffers_.requiredFeature(name); }

Model::Model(std::filesystem::path bundle, ModelConfiguration configuration, std::shared_ptr<const ModelFunction> function)
    : bundle_(std::move(bundle)), configuration_(std::move(configuration)), function_(std::move(function)) {}

Model Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) throw ModelError(ModelError::Case::bundleNotFound, bundle.string());
    if (!std::filesystem::is_regular_file(bundle / completenessMarker, error)) {
        throw ModelError(ModelError::Case::bundleIncomplete, bundle.string());
    }
    if (auto function = builtInModelBackend().load(bundle, configuration)) {
        return Model(bundle, configuration, std::move(function));
    }
    for (const auto& backend : backendsSnapshot()) {
        if (auto function = backend->load(bundle, configuration)) return Model(bundle, configuration, std::move(function));
    }
    throw ModelError(ModelError::Case::unsupportedBundle, bundle.string());
}

std::shared_ptr<ModelState> Model::makeState() const {
    if (!isStateful()) throw ModelError(ModelError::Case::notStateful, bundle_.string());
    return std::make_shared<ModelState>(function_->stateDescription());
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs) const {
    if (isStateful()) throw ModelError(ModelError::Case::stateRequired, bundle_.string());
    return function_->predict(inputs, nullptr);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, ModelState& state) const {
    if (!isStateful()) throw ModelError(ModelError::Case::notStateful, bundle_.string());
    return function_->predict(inputs, &state);
}

}  // namespace platform
