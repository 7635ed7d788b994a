#pragma once
// The built-in model backend: models given as C++ functions and registered under a name,
// each function with the inputs and outputs it declares. A bundle names its registered
// model in a small manifest, so that a bundle folder made anywhere (a test's temporary
// folder, a repository served by a test's hub) loads through Model::load.
//
// A test registers a synthetic model, writes a bundle naming it and loads it as a family
// loads a downloaded one:
//
//   BuiltInModel model;
//   model.state = {{"cache", {.shape = {1, 8}, .dataType = MultiArrayDataType::float16}}};
//   model.functions["step"] = {
//       .inputs = {{"x", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 8})}}},
//       .outputs = {{"y", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 8}, MultiArrayDataType::float16)}}},
//       .run = [](const FeatureProvider& inputs, ModelState* state) {
//           auto x = readFloats(*inputs.requiredFeature("x"));
//           ... read and write state->buffer("cache") ...
//           auto y = MultiArray::make({1, 8}, MultiArrayDataType::float32);
//           writeFloats(*y, x);
//           return BuiltInModel::Outputs{{"y", y}};  // converted to the declared float16
//       },
//   };
//   model.functions["prefill"] = {...};  // a second function over the same state
//   model.defaultFunction = "step";
//   model.metadata = {{"config", "{\"chunk\": 8}"}};
//   registerBuiltInModel("test-decoder", std::move(model));
//   writeBuiltInModelBundle(folder / "Decoder.mlmodelc", "test-decoder");
//   auto decoder = Model::load(folder / "Decoder.mlmodelc", {.functionName = "prefill"});
//
// Output backings, batches and input checks are the runtime's (model.hpp): a registered
// function only computes its outputs.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"

namespace platform {

struct BuiltInModel {
    using Outputs = DictionaryFeatureProvider::Features;
    // Outputs from inputs; state is null for a stateless model. Exceptions pass through
    // the prediction unchanged, as a model's own errors. One loaded model serves every
    // stream, so run may be called from several threads at once (each with its own state).
    using Run = std::function<Outputs(const FeatureProvider& inputs, ModelState* state)>;

    struct Function {
        // Declared inputs, checked before each run; none declared: nothing is checked.
        FeatureDescriptions inputs{};
        // Declared outputs. An output that run gives in another data type than its
        // declared one is converted to it (a float32 result declared float16 comes out
        // as float16, as a half-precision network's would).
        FeatureDescriptions outputs{};
        Run run{};
    };

    std::map<std::string, Function, std::less<>> functions{};  // by function name
    std::string defaultFunction = "main";  // run when the configuration names no function
    StateDescription state{};  // buffers kept between predictions, shared by all functions; empty: stateless
    std::map<std::string, std::string, std::less<>> metadata{};  // the maker's metadata, in every description
};

// Replaces any model registered under the name. Loaded models keep what they loaded.
void registerBuiltInModel(std::string name, BuiltInModel model);
void unregisterBuiltInModel(std::string_view name);

// The backend itself; Model::load asks it first.
const ModelBackend& builtInModelBackend();

// The manifest beside the completeness marker that names the registered model. A bundle
// whose manifest cannot be read or parsed is damaged (ModelError damagedBundle); one that
// names no registered model is unsupported.
inline constexpr std::string_view builtInModelManifest = "builtin-model.json";

// Makes a complete bundle folder (manifest and completeness marker) naming a registered model.
void writeBuiltInModelBundle(const std::filesystem::path& bundle, std::string_view modelName);
// Makes a model package (the manifest alone) that compileModel turns into a bundle.
void writeBuiltInModelPackage(const std::filesystem::path& package, std::string_view modelName);

}  // namespace platform
