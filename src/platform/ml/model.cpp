/*
 * Loads a bundle through the first backend that takes it and runs the resulting function behind
 * common checks. Every prediction passes through run, which checks the declared inputs, calls the
 * backend's function and then moves outputs into the caller's backings. The public prediction
 * methods settle beforehand whether a state is needed and fits. The list of added backends is
 * shared by the whole process and guarded by a lock; memory budgets come from the configuration,
 * the environment or the machine's size.
 */
#include "platform/ml/model.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace platform {
namespace {

struct BackendList {
    std::mutex lock;
    std::vector<std::shared_ptr<const ModelBackend>> backends;
};

// A local static is built on first use, so a backend can be added even while other files' globals
// are still being initialised.
BackendList& addedBackends() {
    static BackendList list;
    return list;
}

// The checks before any backend is asked: a folder that holds its completeness marker.
void requireCompleteBundle(const std::filesystem::path& bundle) {
    // With an error_code, a path that cannot be examined counts as absent and gives a ModelError,
    // not a filesystem_error.
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) throw ModelError(ModelError::Case::bundleNotFound, bundle.string());
    if (!std::filesystem::is_regular_file(bundle / Model::completenessMarker, error)) {
        throw ModelError(ModelError::Case::bundleIncomplete, bundle.string());
    }
}

// Goes through the declared names, so an input that the model does not declare passes unremarked.
void checkInputs(const FeatureDescriptions& declared, const FeatureProvider& inputs) {
    for (const auto& [name, description] : declared) {
        auto value = inputs.featureValue(name);
        if (!value) {
            if (!description.isOptional) throw ModelError(ModelError::Case::missingFeature, name);
            continue;
        }
        const auto& constraint = description.multiArrayConstraint;
        if (constraint && !constraint->accepts(value->shape())) {
            throw ModelError(ModelError::Case::featureShapeMismatch, name,
                             fmt::format("{} given, {} declared", shapeText(value->shape()), shapeText(constraint->shape)));
        }
    }
}

std::string arrayText(const MultiArray& array) {
    return fmt::format("{} {}", shapeText(array.shape()), dataTypeName(array.dataType()));
}

// The outputs with every output that has a backing written into it.
DictionaryFeatureProvider intoBackings(DictionaryFeatureProvider outputs, const PredictionOptions& options) {
    if (options.outputBackings.empty()) return outputs;
    auto features = outputs.features();
    // This pass only compares. Copying in the same loop could fill one backing before a later one
    // is refused, and a refusal must leave them all unwritten. Skipped in both passes are backings
    // without a produced output, null backings and those the backend already wrote into, which are
    // the same array.
    for (const auto& [name, backing] : options.outputBackings) {
        auto produced = features.find(name);
        if (produced == features.end() || !backing || produced->second == backing) continue;
        const MultiArray& value = *produced->second;
        if (value.shape() != backing->shape() || value.dataType() != backing->dataType()) {
            throw ModelError(ModelError::Case::outputBackingRejected, name,
                             fmt::format("{} given, {} produced", arrayText(*backing), arrayText(value)));
        }
    }
    for (const auto& [name, backing] : options.outputBackings) {
        auto produced = features.find(name);
        if (produced == features.end() || !backing || produced->second == backing) continue;
        copyElements(*produced->second, *backing);
        // The result now holds the caller's own array, which is how wroteBacking recognises it.
        produced->second = backing;
    }
    return DictionaryFeatureProvider(std::move(features));
}

}  // namespace

// Compares the arrays' identity, not their contents. A null backing is ruled out first, as it
// would equal the null of an absent output.
bool PredictionOptions::wroteBacking(const FeatureProvider& outputs, std::string_view name) const {
    auto backing = outputBackings.find(name);
    return backing != outputBackings.end() && backing->second && outputs.featureValue(name) == backing->second;
}

// None differs from an empty list: it makes Model::functionNames go on to the next backend.
std::optional<std::vector<std::string>> ModelBackend::functionNames(const std::filesystem::path&) const {
    return std::nullopt;
}

bool ModelBackend::compile(const std::filesystem::path&, const std::filesystem::path&) const { return false; }

// "512M" parses to 512 with the suffix "M", so the shift is 20 and the result 536870912. Anything
// after the one suffix letter, as in "512MB", gives none.
std::optional<std::size_t> parseMemorySize(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts neither leading spaces nor a sign here, so " 4G" and "-1" give none, as
    // does a number too large for size_t.
    if (error != std::errc() || end == text.data()) return std::nullopt;
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    int shift = 0;
    if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    // Tested before shifting, since the shift would silently drop high bits. Zero counts as no
    // budget.
    if (value == 0 || value > (std::numeric_limits<std::size_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

std::size_t modelMemoryBudget() {
    if (const char* text = std::getenv("QUILLBAY_ML_MEMORY")) {
        // Text that does not parse is passed over, and the machine's size decides as if the
        // variable were unset.
        if (auto configured = parseMemorySize(text)) return *configured;
    }
    constexpr std::size_t most = std::size_t{4} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure; the cap then serves as the budget. Otherwise 2097152 pages of
    // 4096 bytes, 8 GiB, give 2 GiB.
    if (pages <= 0 || size <= 0) return most;
    return std::min(most, static_cast<std::size_t>(pages) * static_cast<std::size_t>(size) / 4);
}

// A budget from the configuration is taken as it is, without the 4 GiB cap.
std::size_t modelMemoryBudget(const ModelConfiguration& configuration) { return configuration.memoryBudget.value_or(modelMemoryBudget()); }

std::string computeUnitsText(ComputeUnits units) {
    switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return fmt::format("unknown({})", static_cast<int>(units));
}

namespace {
std::atomic<bool> latestModelFeatures{true};
}  // namespace

bool supportsLatestModelFeatures() { return latestModelFeatures.load(); }
void setSupportsLatestModelFeatures(bool supported) { latestModelFeatures.store(supported); }

void addModelBackend(std::shared_ptr<const ModelBackend> backend) {
    std::lock_guard guard(addedBackends().lock);
    addedBackends().backends.push_back(std::move(backend));
}

std::vector<std::shared_ptr<const ModelBackend>> modelBackends() {
    // The built-in backend is not owned by this pointer, hence the deleter that does nothing.
    std::vector<std::shared_ptr<const ModelBackend>> backends{
        std::shared_ptr<const ModelBackend>(&builtInModelBackend(), [](const ModelBackend*) {})};
    std::lock_guard guard(addedBackends().lock);
    backends.insert(backends.end(), addedBackends().backends.begin(), addedBackends().backends.end());
    // Callers get a copy of the list, so a slow load or compile runs without the lock and may
    // overlap with addModelBackend.
    return backends;
}

// The buffers are made from description_, not from the moved-from parameter, so description_ must
// stay declared before buffers_.
ModelState::ModelState(StateDescription description)
    : description_(std::move(description)), buffers_([&] {
          DictionaryFeatureProvider::Features buffers;
          for (const auto& [name, buffer] : description_) {
              buffers[name] = MultiArray::make(buffer.shape, buffer.dataType, true, buffer.layout);
          }
          return buffers;
      }()) {}

std::shared_ptr<MultiArray> ModelState::buffer(std::string_view name) const { return buffers_.requiredFeature(name); }

// Clears the arrays in place, so pointers obtained from buffer() stay valid and see the zeros.
void ModelState::reset() {
    for (const auto& [name, buffer] : buffers_.features()) {
        std::memset(buffer->dataPointer(), 0, buffer->storageByteCount());
    }
}

Model::Model(std::filesystem::path bundle, ModelConfiguration configuration, std::shared_ptr<const ModelFunction> function)
    : bundle_(std::move(bundle)), configuration_(std::move(configuration)), function_(std::move(function)) {}

Model Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
    requireCompleteBundle(bundle);
    for (const auto& backend : modelBackends()) {
        // A null result moves on to the next backend, but an exception ends the search. An added
        // backend therefore never sees a bundle that the built-in one takes or reports as damaged.
        if (auto function = backend->load(bundle, configuration)) return Model(bundle, configuration, std::move(function));
    }
    throw ModelError(ModelError::Case::unsupportedBundle, bundle.string());
}

std::vector<std::string> Model::functionNames(const std::filesystem::path& bundle) {
    requireCompleteBundle(bundle);
    for (const auto& backend : modelBackends()) {
        if (auto names = backend->functionNames(bundle)) return std::move(*names);
    }
    throw ModelError(ModelError::Case::unsupportedBundle, bundle.string());
}

std::shared_ptr<ModelState> Model::makeState() const {
    if (!isStateful()) throw ModelError(ModelError::Case::notStateful, bundle_.string());
    return std::make_shared<ModelState>(modelDescription().states);
}

// Callers have already matched state to the model: null exactly when it is stateless. The options
// go to the backend, which may write into backings directly, and again to intoBackings, which
// handles the rest.
DictionaryFeatureProvider Model::run(const FeatureProvider& inputs, ModelState* state, const PredictionOptions& options) const {
    checkInputs(modelDescription().inputs, inputs);
    return intoBackings(function_->predict(inputs, state, options), options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, const PredictionOptions& options) const {
    if (isStateful()) throw ModelError(ModelError::Case::stateRequired, bundle_.string());
    return run(inputs, nullptr, options);
}

DictionaryFeatureProvider Model::prediction(const FeatureProvider& inputs, ModelState& state,
                                            const PredictionOptions& options) const {
    if (!isStateful()) throw ModelError(ModelError::Case::notStateful, bundle_.string());
    // Compared by value: a state from another function or another load is accepted when its
    // buffers agree in name, shape, data type and layout.
    if (state.description() != modelDescription().states) throw ModelError(ModelError::Case::stateMismatch, bundle_.string());
    return run(inputs, &state, options);
}

std::vector<DictionaryFeatureProvider> Model::predictions(const BatchProvider& batch) const {
    if (isStateful()) throw ModelError(ModelError::Case::stateRequired, bundle_.string());
    std::vector<DictionaryFeatureProvider> results;
    results.reserve(batch.count());
    // Inputs run one after another. The first that fails throws, and the results gathered before
    // it are lost.
    for (std::size_t i = 0; i < batch.count(); ++i) results.push_back(run(batch.features(i), nullptr, {}));
    return results;
}

}  // namespace platform
