#pragma once
// Models loaded from bundle folders and run on named features. A bundle is a folder
// whose completeness marker is "coremldata.bin"; a registered backend that recognises
// it runs it. The built-in backend (built-in-models.hpp) runs models registered as C++
// functions, which is how tests and code-defined models run; model-compiler.hpp turns
// model packages into bundles.
//
// A family's model wrapper typically:
//   auto model = Model::load(bundle, configuration);            // ModelError on failure
//   const auto& declared = model.modelDescription().inputs;      // sizes its buffers
//   PredictionOptions options{.outputBackings = {{"logits", logitsBuffer}}};
//   auto outputs = model.prediction(DictionaryFeatureProvider({{"mel", mel}}), options);
//   auto values = readFloats(*outputs.requiredFeature("logits"));  // multi-array-values.hpp
// A stateful model keeps one state per stream, which every function of its bundle shares:
//   auto prefill = Model::load(bundle, {.functionName = "prefill"});
//   auto generate = Model::load(bundle, {.functionName = "generate"});
//   auto state = generate.makeState();
//   prefill.prediction(conditioning, *state);
//   generate.prediction(step, *state);
// A batch runs many inputs at once: model.predictions(ArrayBatchProvider(providers)).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/model-description.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array.hpp"

namespace platform {

enum class ComputeUnits { cpuOnly, cpuAndGPU, all, cpuAndNeuralEngine };

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw value>)" for a
// value outside the enumeration.
std::string computeUnitsText(ComputeUnits units);

// Whether the runtime has what the newest bundles ask for: multifunction bundles and the
// operations of compressed weights. True here; tests pose an older runtime to run the
// paths that refuse or skip such bundles.
bool supportsLatestModelFeatures();
void setSupportsLatestModelFeatures(bool supported);

struct ModelConfiguration {
    ComputeUnits computeUnits = ComputeUnits::all;  // processors the model may run on
    bool allowLowPrecisionAccumulationOnGPU = false;  // float16 accumulation on the GPU
    std::optional<std::string> functionName{};  // function of a multifunction bundle; none: its default
    // Iterations a loop inside a program may run before the prediction fails.
    std::size_t loopIterationLimit = 100000;
    // The seed of a program's random ops; none refuses a program using them as unsupported.
    std::optional<std::uint64_t> randomSeed{};
    // Bytes the model may allocate beyond its stored weights; none: modelMemoryBudget().
    std::optional<std::size_t> memoryBudget{};
};

// The memory one model may allocate beyond the weights it reads where they are stored:
// the constants it computes at load, the plans and arenas of its predictions and what its
// loops grow. QUILLBAY_ML_MEMORY when set (bytes, or a number with a K, M or G suffix),
// else a quarter of physical memory, at most 4 GiB. A damaged or hostile bundle then fails
// instead of taking the machine down.
std::size_t modelMemoryBudget();
// The configuration's budget, else modelMemoryBudget().
std::size_t modelMemoryBudget(const ModelConfiguration& configuration);
// A budget as QUILLBAY_ML_MEMORY writes it ("512M", "4G", "1048576"); none when it is not one.
std::optional<std::size_t> parseMemorySize(std::string_view text);

struct PredictionOptions {
    // Arrays to write outputs into, by output name, in place of new arrays. A backing must
    // have the output's shape and data type, else the prediction fails with ModelError
    // (outputBackingRejected) and no backing is written. An output written into its
    // backing is that very array in the result; a backing whose output the prediction
    // does not give is left as it was.
    DictionaryFeatureProvider::Features outputBackings{};

    // Whether the prediction that gave outputs wrote the named output into its backing.
    bool wroteBacking(const FeatureProvider& outputs, std::string_view name) const;
};

// One state of a stateful model: its buffers, zero-filled when made, laid out as their
// descriptions say. Every function of a bundle runs on the states of any of them. A state
// serves one prediction at a time.
class ModelState {
public:
    explicit ModelState(StateDescription description);

    const StateDescription& description() const { return description_; }
    // The buffer itself: what is written there is what the next prediction sees. Throws
    // ModelError (missingFeature) for a name the state does not have.
    std::shared_ptr<MultiArray> buffer(std::string_view name) const;
    // Zero-fills every buffer, as a new state starts.
    void reset();

private:
    StateDescription description_;
    DictionaryFeatureProvider buffers_;
};

// One function of a bundle as a backend loaded it.
class ModelFunction {
public:
    virtual ~ModelFunction() = default;
    virtual const ModelDescription& description() const = 0;
    // state is null exactly when description().states is empty. An output may be a new
    // array or, when the backend wrote into it, the backing that options give for it;
    // Model copies new arrays into their backings.
    virtual DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state,
                                              const PredictionOptions& options) const = 0;
};

class ModelBackend {
public:
    virtual ~ModelBackend() = default;
    // The configured function of the bundle, or null when this backend does not run such
    // bundles. Throws ModelError: unknownFunction for a function the bundle lacks,
    // damagedBundle for a bundle it recognises but cannot read (so that the model cache
    // repairs it rather than keeping it).
    virtual std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle,
                                                const ModelConfiguration& configuration) const = 0;
    // The bundle's function names, or none when this backend does not run such bundles.
    // The default recognises nothing.
    virtual std::optional<std::vector<std::string>> functionNames(const std::filesystem::path& bundle) const;
    // Writes the complete bundle compiled from a package this backend recognises into
    // destination, a folder it creates; false when it does not recognise the package.
    // The default recognises nothing.
    virtual bool compile(const std::filesystem::path& package, const std::filesystem::path& destination) const;
};

// Backends are asked in the order they were added, after the built-in one.
void addModelBackend(std::shared_ptr<const ModelBackend> backend);
// The built-in backend first, then the added ones.
std::vector<std::shared_ptr<const ModelBackend>> modelBackends();

// A loaded model function; copies share it. Predictions may run on several threads at
// once, each with its own state and backings.
class Model {
public:
    static constexpr std::string_view completenessMarker = "coremldata.bin";

    // Throws ModelError: bundleNotFound, bundleIncomplete, unsupportedBundle, damagedBundle,
    // unknownFunction.
    static Model load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {});
    // The names of the functions a bundle holds, in its backend's order (one name for a
    // single-function bundle). Throws what load throws, but unknownFunction.
    static std::vector<std::string> functionNames(const std::filesystem::path& bundle);

    const std::filesystem::path& bundle() const { return bundle_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    const ModelDescription& modelDescription() const { return function_->description(); }
    bool isStateful() const { return !modelDescription().states.empty(); }

    // Throws ModelError (notStateful) for a stateless model.
    std::shared_ptr<ModelState> makeState() const;

    // Each checks the declared inputs first: ModelError missingFeature for an absent one
    // that is not optional, featureShapeMismatch for a shape its constraint refuses.
    // Errors of the model itself pass through.
    // Throws ModelError (stateRequired) for a stateful model.
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, const PredictionOptions& options = {}) const;
    // Throws ModelError: notStateful for a stateless model, stateMismatch for a state made
    // for other buffers (another bundle's).
    DictionaryFeatureProvider prediction(const FeatureProvider& inputs, ModelState& state,
                                         const PredictionOptions& options = {}) const;
    // One result per input of the batch, in order; equal to one prediction each.
    // Throws ModelError (stateRequired) for a stateful model.
    std::vector<DictionaryFeatureProvider> predictions(const BatchProvider& batch) const;

private:
    Model(std::filesystem::path bundle, ModelConfiguration configuration, std::shared_ptr<const ModelFunction> function);
    DictionaryFeatureProvider run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const;

    std::filesystem::path bundle_;
    ModelConfiguration configuration_;
    std::shared_ptr<const ModelFunction> function_;
};

}  // namespace platform
