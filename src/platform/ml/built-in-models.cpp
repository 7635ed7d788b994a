#include "platform/ml/built-in-models.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"

namespace platform {
namespace {

// Beside the completeness marker, in place of the compiled network.
constexpr const char* manifestName = "builtin-model.json";

struct Registry {
    std::mutex lock;
    std::map<std::string, BuiltInModel, std::less<>> models;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

class BuiltInFunction final : public ModelFunction {
public:
    BuiltInFunction(BuiltInModel::Function function, StateDescription state)
        : function_(std::move(function)), state_(std::move(state)) {}

    const StateDescription& stateDescription() const override { return state_; }
    DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state) const override {
        return DictionaryFeatureProvider(function_(inputs, state));
    }

private:
    BuiltInModel::Function function_;
    StateDescription state_;
};

// The registered name a bundle's manifest gives, or none when it has no readable one.
std::optional<std::string> manifestModelName(const std::filesystem::path& bundle) {
    std::ifstream file(bundle / manifestName);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    auto manifest = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!manifest.is_object() || !manifest.contains("model") || !manifest["model"].is_string()) return std::nullopt;
    return manifest["model"].get<std::string>();
}

class BuiltInBackend final : public ModelBackend {
public:
    std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle,
                                        const ModelConfiguration& configuration) const override {
        auto name = manifestModelName(bundle);
        if (!name) return nullptr;
        std::lock_guard guard(registry().lock);
        auto model = registry().models.find(*name);
        if (model == registry().models.end()) return nullptr;
        const std::string& functionName = configuration.functionName.value_or(model->second.defaultFunction);
        auto function = model->second.functions.find(functionName);
        if (function == model->second.functions.end()) {
            throw ModelError(ModelError::Case::unknownFunction, bundle.string(), functionName);
        }
        return std::make_unique<BuiltInFunction>(function->second, model->second.state);
    }
};

}  // namespace

void registerBuiltInModel(std::string name, BuiltInModel model) {
    std::lock_guard guard(registry().lock);
    registry().models.insert_or_assign(std::move(name), std::move(model));
}

void unregisterBuiltInModel(std::string_view name) {
    std::lock_guard guard(registry().lock);
    if (auto found = registry().models.find(name); found != registry().models.end()) registry().models.erase(found);
}

const ModelBackend& builtInModelBackend() {
    static const BuiltInBackend backend;
    return backend;
}

void writeBuiltInModelBundle(const std::filesystem::path& bundle, std::string_view modelName) {
    std::filesystem::create_directories(bundle);
    writeFileAtomically(bundle / manifestName, nlohmann::json{{"model", std::string(modelName)}}.dump());
    writeFileAtomically(bundle / Model::completenessMarker, "");
}

}  // namespace platform
