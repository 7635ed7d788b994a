/*
 * Scores up to 32 text options against a context with one model whose input and output shapes are
 * fixed. Both load functions end in the constructor, which rejects a model with a different
 * interface, so score can build its arrays with constant shapes. A score call encodes the text,
 * runs the prediction under the lock, checks the two output vectors and combines them with the
 * truncation details of the input.
 */
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-manager.hpp"

#include <set>

#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/decision/cua-s1-forms/cua-s1-forms-package.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// The data type and the whole shape must be equal. A null feature or one without an array
// constraint gives false, so callers can pass the result of find directly.
bool isArray(const platform::FeatureDescription* feature, MultiArrayDataType type, const MultiArray::Shape& shape) {
    return feature && feature->multiArrayConstraint && feature->multiArrayConstraint->dataType == type &&
           feature->multiArrayConstraint->shape == shape;
}

// The pointer refers into features and is valid only while that map lives.
const platform::FeatureDescription* find(const platform::FeatureDescriptions& features, std::string_view name) {
    const auto found = features.find(name);
    return found == features.end() ? nullptr : &found->second;
}

void checkModel(const platform::Model& model) {
    const auto& description = model.modelDescription();
    std::set<std::string> names;
    for (const auto& [name, feature] : description.inputs) names.insert(name);
    // The sets are compared as a whole, so an additional input is refused as well as a missing
    // one; score supplies exactly these three. Outputs are looked up by name below, so further
    // outputs do no harm.
    if (names != std::set<std::string>{"context_ids", "option_ids", "option_mask"}) {
        throw CuaS1FormsError::invalidModel("Unexpected input names");
    }
    // These shapes are repeated in score and must change together with it: 224 context ids, 32
    // options of 96 ids each, and one mask value per option slot.
    const std::pair<const char*, MultiArray::Shape> inputs[] = {
        {"context_ids", {1, 224}}, {"option_ids", {1, 32, 96}}, {"option_mask", {1, 32}}};
    for (const auto& [name, shape] : inputs) {
        if (!isArray(find(description.inputs, name), MultiArrayDataType::int32, shape)) {
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
        }
    }
    for (const char* name : {"logits", "probabilities"}) {
        if (!isArray(find(description.outputs, name), MultiArrayDataType::float32, {1, 32})) {
            throw CuaS1FormsError::invalidModel(std::string("Unexpected shape or type for ") + name);
        }
    }
}

// The values are in flat order and their number has to fit the shape, for instance 32 * 96 = 3072
// for the option ids.
std::shared_ptr<MultiArray> int32Array(MultiArray::Shape shape, const std::vector<std::int32_t>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::int32);
    platform::writeInt32s(*array, values);
    return array;
}

// Checks the array actually returned, not just the declared interface. The null test has to come
// first because the other two dereference the value.
std::vector<float> vectorOf(const platform::FeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->dataType() != MultiArrayDataType::float32 || value->shape() != MultiArray::Shape{1, 32}) {
        throw CuaS1FormsError::invalidOutput(name + " must be float32 [1, 32]");
    }
    return platform::readFloats(*value);
}

}  // namespace

// The check reads the member because the parameter has already been moved from. When it throws, no
// manager comes into being.
CuaS1FormsManager::CuaS1FormsManager(platform::Model model) : model_(std::move(model)) { checkModel(model_); }

CuaS1FormsManager CuaS1FormsManager::load(const std::optional<std::filesystem::path>& cacheDirectory,
                                          platform::ComputeUnits computeUnits,
                                          const DownloadProgressHandler& progressHandler, const TransferContext& context) {
    // value_or evaluates its argument in either case, so the default directory is worked out even
    // when a cache directory is given.
    const auto directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    const std::string file(ModelNames::CuaS1Forms::modelFile);
    auto loaded = ModelHub::loadModels(Repo::cuaS1Forms, {file}, directory, computeUnits, std::nullopt, DownloadConfig{},
                                       progressHandler, context);
    const auto model = loaded.find(file);
    if (model == loaded.end()) throw CuaS1FormsError::invalidModel("Downloaded model is missing " + file);
    return CuaS1FormsManager(model->second);
}

CuaS1FormsManager CuaS1FormsManager::load(const std::filesystem::path& url, platform::ComputeUnits computeUnits) {
    if (url.empty()) throw CuaS1FormsError::invalidModel("A local file URL is required");
    platform::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // The extension decides the route and is compared exactly, with case. A path ending in a slash
    // has an empty extension and is refused.
    const auto extension = url.extension();
    if (extension == ".mlpackage") {
        // A package has to be compiled before it can be loaded; the compiler gets the prepared
        // package's url rather than the caller's.
        const auto package = CuaS1FormsPackage::prepare(url);
        try {
            auto model = platform::loadModelPackage(package.url, configuration);
            package.cleanup();
            return CuaS1FormsManager(std::move(model));
        } catch (...) {
            package.cleanup();
            // The bare throw passes on the original exception with its type, so callers still see
            // why loading failed.
            throw;
        }
    }
    if (extension != ".mlmodelc") throw CuaS1FormsError::invalidModel("Expected a .mlpackage or .mlmodelc URL");
    return CuaS1FormsManager(platform::Model::load(url, configuration));
}

CuaS1FormsResult CuaS1FormsManager::score(std::string_view context, std::span<const std::string> options,
                                          const platform::CancellationToken& token) const {
    // The token is consulted only here: cancelling while the call waits for the lock or runs the
    // prediction does not stop it.
    token.throwIfCancelled();
    // Encoding uses no shared state of the manager, so it is done before the lock and concurrent
    // callers wait only for the prediction.
    const auto input = CuaS1FormsInput::encode(context, options);
    const platform::DictionaryFeatureProvider features({{"context_ids", int32Array({1, 224}, input.contextIds)},
                                                        {"option_ids", int32Array({1, 32, 96}, input.optionIds)},
                                                        {"option_mask", int32Array({1, 32}, input.optionMask)}});
    std::lock_guard guard(lock_);
    const auto outputs = model_.prediction(features);
    // The outputs always have 32 slots, so the real number of options is passed along with them;
    // with 3 options, 29 slots stand for none.
    const auto output =
        CuaS1FormsOutput::check(vectorOf(outputs, "logits"), vectorOf(outputs, "probabilities"), std::int64_t(options.size()));
    // The fields are filled by position. Indexing a span is not bounds-checked, so the selected
    // index must lie below options.size().
    return CuaS1FormsResult{output.selectedIndex,
                            options[std::size_t(output.selectedIndex)],
                            output.probabilities,
                            output.rawProbabilities,
                            output.logits,
                            input.contextTruncated,
                            input.truncatedOptions};
}

}  // namespace sonavel
