/*
 * Serves models that are C++ functions kept in a process-wide registry. A bundle folder holds a
 * manifest with a model name; the backend reads that name, finds the registered model under the
 * registry's lock and wraps one of its functions as a ModelFunction. Null, nullopt or false from
 * the backend means the folder is not one it can serve, while a damaged manifest or an unknown
 * function name throws. The writers at the end produce the manifest that the loading side reads,
 * so a model must be registered before its bundle is loaded, not before it is written.
 */
#include "platform/ml/built-in-models.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t maximumManifestBytes = 64 * 1024;

struct Registry {
    std::mutex lock;
    std::map<std::string, BuiltInModel, std::less<>> models;
};

// Built on first use, so registration also works from static initialisers elsewhere.
Registry& registry() {
    static Registry instance;
    return instance;
}

// The array in the declared data type: the same array when it already is.
std::shared_ptr<MultiArray> inDeclaredType(std::shared_ptr<MultiArray> value, const FeatureDescriptions& declared,
                                           const std::string& name) {
    // Null values, undeclared names and outputs declared without an array constraint pass through
    // as they are.
    auto description = declared.find(name);
    if (!value || description == declared.end() || !description->second.multiArrayConstraint) return value;
    const MultiArrayDataType type = description->second.multiArrayConstraint->dataType;
    if (value->dataType() == type) return value;
    return convertedCopy(*value, type);
}

// Owns copies of the function, state description and metadata, so replacing or unregistering the
// model leaves loaded functions as they were.
class RegisteredFunction final : public ModelFunction {
public:
    RegisteredFunction(BuiltInModel::Function function, const BuiltInModel& model)
        : run_(std::move(function.run)),
          description_{.inputs = std::move(function.inputs),
                       .outputs = std::move(function.outputs),
                       .states = model.state,
                       .creatorDefinedMetadata = model.metadata} {}

    const ModelDescription& description() const override { return description_; }

    DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState* state,
                                      const PredictionOptions&) const override {
        // Exceptions from the function propagate. Outputs are then replaced in place under the
        // same names, converted where the declared type differs.
        BuiltInModel::Outputs outputs = run_(inputs, state);
        for (auto& [name, value] : outputs) value = inDeclaredType(std::move(value), description_.outputs, name);
        return DictionaryFeatureProvider(std::move(outputs));
    }

private:
    BuiltInModel::Run run_;
    ModelDescription description_;
};

// The model name a folder's manifest gives; none when the folder has no manifest, which
// makes it some other runtime's. A manifest that is there but unreadable is damage.
std::optional<std::string> manifestModelName(const fs::path& folder) {
    const fs::path manifest = folder / builtInModelManifest;
    std::error_code error;
    // Looks at the link itself, not its target, so a dangling link counts as a manifest that is
    // there and ends as damage below.
    if (!fs::exists(fs::symlink_status(manifest, error))) return std::nullopt;
    // Checked first so that a pipe or device there can neither block the load nor fill memory.
    if (!fs::is_regular_file(manifest, error) || fs::file_size(manifest, error) > maximumManifestBytes) {
        // A failed size query ends here too, because file_size then returns the largest uintmax_t.
        throw ModelError(ModelError::Case::damagedBundle, folder.string(), "its manifest is not a small regular file");
    }
    const auto text = readWholeFile(manifest);
    if (!text) throw ModelError(ModelError::Case::damagedBundle, folder.string(), "its manifest cannot be read");
    // With exceptions off, malformed text gives a discarded value, which fails is_object. The
    // contains test must come before the index, as indexing a const object by a missing key is
    // undefined.
    const auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || !parsed.contains("model") || !parsed["model"].is_string()) {
        throw ModelError(ModelError::Case::damagedBundle, folder.string(), "its manifest is not a model manifest");
    }
    return parsed["model"].get<std::string>();
}

class BuiltInBackend final : public ModelBackend {
public:
    std::unique_ptr<ModelFunction> load(const fs::path& bundle, const ModelConfiguration& configuration) const override {
        auto name = manifestModelName(bundle);
        if (!name) return nullptr;
        // Held until the function is built, since model and function point into the map that other
        // threads may change.
        std::lock_guard guard(registry().lock);
        auto model = registry().models.find(*name);
        if (model == registry().models.end()) return nullptr;
        // value_or returns a temporary string, which the const reference keeps alive to the end of
        // the scope.
        const std::string& functionName = configuration.functionName.value_or(model->second.defaultFunction);
        auto function = model->second.functions.find(functionName);
        if (function == model->second.functions.end()) {
            throw ModelError(ModelError::Case::unknownFunction, bundle.string(), functionName);
        }
        return std::make_unique<RegisteredFunction>(function->second, model->second);
    }

    std::optional<std::vector<std::string>> functionNames(const fs::path& bundle) const override {
        auto name = manifestModelName(bundle);
        if (!name) return std::nullopt;
        std::lock_guard guard(registry().lock);
        auto model = registry().models.find(*name);
        if (model == registry().models.end()) return std::nullopt;
        // The map is ordered, so the names come out in ascending order.
        std::vector<std::string> names;
        for (const auto& [functionName, function] : model->second.functions) names.push_back(functionName);
        return names;
    }

    // Compiling is a copy: the manifest is all a built-in model needs.
    bool compile(const fs::path& package, const fs::path& destination) const override {
        if (!manifestModelName(package)) return false;
        fs::copy(package, destination, fs::copy_options::recursive);
        // Written after the copy, so a copy that throws partway gets no marker from this step. A
        // marker already in the package is kept.
        if (!fs::exists(destination / Model::completenessMarker)) writeFileAtomically(destination / Model::completenessMarker, "");
        return true;
    }
};

}  // namespace

void registerBuiltInModel(std::string name, BuiltInModel model) {
    std::lock_guard guard(registry().lock);
    registry().models.insert_or_assign(std::move(name), std::move(model));
}

void unregisterBuiltInModel(std::string_view name) {
    std::lock_guard guard(registry().lock);
    // Erases through the iterator because the lookup takes a string_view without building a
    // string; an unknown name does nothing.
    if (auto found = registry().models.find(name); found != registry().models.end()) registry().models.erase(found);
}

const ModelBackend& builtInModelBackend() {
    static const BuiltInBackend backend;
    return backend;
}

void writeBuiltInModelPackage(const fs::path& package, std::string_view modelName) {
    fs::create_directories(package);
    // For the name test-decoder the file holds {"model":"test-decoder"}.
    writeFileAtomically(package / builtInModelManifest, nlohmann::json{{"model", std::string(modelName)}}.dump());
}

void writeBuiltInModelBundle(const fs::path& bundle, std::string_view modelName) {
    writeBuiltInModelPackage(bundle, modelName);
    // Comes last, so a failure while writing the manifest leaves no new marker behind.
    writeFileAtomically(bundle / Model::completenessMarker, "");
}

}  // namespace platform
