#pragma once
// Models loaded from bundle folders and run on named features. A bundle is a folder
// whose completeness marker is "coremldata.bin"; a registered backend that recognises
// it runs it (the built-in one runs models registered as C++ functions).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array.hpp"

namespace platform {

enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;  // processors the model may run on
    bool allowLowPrecisionAccumulationOnGPU = false;  // float16 accumulation on the GPU
    std::optional<std::string> functionName;  // function of a multifunction bundle; none: its default
};

// The buffers a stateful model keeps from one prediction to the next.
struct StateBufferDescription {
    MultiArray::Shape shape;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
};
using StateDescription = std::map<std::string, StateBufferDescription, std::less<>>;

// One state of a stateful model: its buffers, zero-filled when made.
class ModelState {
public:
    explicit ModelState(const StateDescription& description);
    // Throws ModelError (missingFeature) for a name the state does not have.
    std::shared_ptr<MultiArray> buffer(std::string_view name) const;

private:
    DictionaryFeatureProvider buffers_;
};

// One function of a bundle as a backend loaded it.
class ModelFunction {
public:
    virtual ~ModelFunction() = default;
    // Empty for a stateless function.
    virtual const StateDescription& stateDescription() const = 0;
    // state is null exactly when stateDescription() is empty.
    virtual DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state) const = 0;
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // The configured function of the bundle, or null when this backend does not run such
    // bundles. Throws ModelError (unknownFunction) for a function the bundle lacks.
    virtual std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle,
                                                const ModelConfiguration& configuration) const = 0;
};

// Backends are asked in the order they were added, after the built-in one.
void addModelBackend(std::shared_ptr<const ModelBackend> backend);

// A loaded model; copies share it. Predictions may run on several threads at once.
class Model {
public:
    static constexpr std::string_view completenessMarker = "coremldata.bin";

    // Throws ModelError: bundleNotFound, bundleIncomplete, unsupportedBundle, unknownFunction.
    static Model load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {});

    const std::filesystem::path& bundle() const { return bundle_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    bool isStateful() const { return !function_->stateDescription().empty(); }

    // Throws ModelError (notStateful) for a stateless model.
    std::shared_ptr<ModelState> makeState() const;
    // Throws ModelError (stateRequired) for a stateful model; errors of the model pass through.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs) const;
    // Throws ModelError (notStateful) for a stateless model.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, ModelState& state) const;

private:
    Model(std::filesystem::path bundle, ModelConfiguration configuration, std::shared_ptr<const ModelFunction> function);

    std::filesystem::path bundle_;
    ModelConfiguration configuration_;
    std::shared_ptr<const ModelFunction> function_;
};

}  // namespace platform
