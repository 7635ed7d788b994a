#pragma once
// The built-in model backend: models given as C++ functions, registered under a name.
// A bundle names its registered model in a small manifest, so that a bundle folder made
// anywhere (a test's temporary folder included) loads through Model::load.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"

namespace platform {

struct BuiltInModel {
    // Outputs from inputs; state is null for a stateless model.
    using Function = std::function<DictionaryFeatureProvider::Features(const FeatureProvider& inputs, ModelState* state)>;

    std::map<std::string, Function, std::less<>> functions;  // by function name
    std::string defaultFunction = "main";  // run when the configuration names no function
    StateDescription state;  // buffers kept between predictions; empty for a stateless model
};

// Replaces any model registered under the name. Loaded models keep what they loaded.
void registerBuiltInModel(std::string name, BuiltInModel model);
void unregisterBuiltInModel(std::string_view name);

// The backend itself; Model::load asks it first.
const ModelBackend& builtInModelBackend();

// Makes a complete bundle folder (manifest and completeness marker) naming a registered model.
void writeBuiltInModelBundle(const std::filesystem::path& bundle, std::string_view modelName);

}  // namespace platform
