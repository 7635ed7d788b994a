/*
 * Runs one prediction on arrays read from .npy files and writes the results back as .npy. Inputs
 * and states are read and converted to their declared types before the dump folder is made, so a
 * missing input leaves no folder behind. When all values are wanted, the model is loaded with the
 * graph passes off, and an observer writes each value it is given while the prediction runs. The
 * returned lines follow the order of writing.
 */
#include "platform/ml/mil/bundle-run.hpp"

#include <optional>

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/ml/npy-file.hpp"

namespace platform::mil {
namespace {

namespace fs = std::filesystem;

// A value's name as a file name: anything but letters, digits, '_', '-' and '.' becomes '_',
// so that no name reaches outside the folder.
std::string fileNameOf(const std::string& name) {
    std::string file = name;
    for (char& c : file) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!plain) c = '_';
    }
    // These names pass the character test or have no characters to test, so they get a prefix:
    // ".." becomes "_..", and an empty name "_".
    if (file.empty() || file == "." || file == "..") file = "_" + file;
    return file + ".npy";
}

std::string arrayText(const MultiArray& array) { return fmt::format("{} {}", dataTypeName(array.dataType()), shapeText(array.shape())); }

// Returns the same array, not a copy, when the type already matches.
std::shared_ptr<MultiArray> asType(std::shared_ptr<MultiArray> array, MultiArrayDataType type) {
    return array->dataType() == type ? array : convertedCopy(*array, type);
}

// Every value of the program is one a prediction computes: loaded without the graph's
// passes, which would fuse some away.
Model loadForDump(const BundleRun& run) {
    if (!run.allValues) return Model::load(run.bundle);
    // The passes setting lives outside the model, so the earlier value is put back both after a
    // load and after a throw. Otherwise later loads in the process would find the passes off too.
    const MilGraphPasses passes = milGraphPasses();
    setMilGraphPasses(MilGraphPasses::off);
    try {
        Model model = Model::load(run.bundle);
        setMilGraphPasses(passes);
        return model;
    } catch (...) {
        setMilGraphPasses(passes);
        throw;
    }
}

}  // namespace

std::vector<std::string> runBundle(const BundleRun& run) {
    // Comes before the load, so that the backend is registered by the time the bundle is opened.
    registerMilProgramBackend();
    const Model model = loadForDump(run);
    const auto& description = model.modelDescription();
    DictionaryFeatureProvider::Features features;
    for (const auto& [name, feature] : description.inputs) {
        const fs::path file = run.inputs / fileNameOf(name);
        if (!fs::exists(file)) {
            if (feature.isOptional) continue;
            throw std::runtime_error(fmt::format("{}: no such file for the input {}", file.string(), name));
        }
        auto array = readNpy(file);
        // A file may hold another element type than the model declares; a float64 file for a
        // float32 input is converted here. An input without a constraint goes in as read.
        if (feature.multiArrayConstraint) array = asType(array, feature.multiArrayConstraint->dataType);
        features[name] = array;
    }
    std::shared_ptr<ModelState> state;
    if (model.isStateful()) {
        state = model.makeState();
        for (const auto& [name, buffer] : description.states) {
            const fs::path file = run.inputs / fileNameOf(name);
            if (!fs::exists(file)) continue;  // zeros, as a new state holds
            auto array = asType(readNpy(file), buffer.dataType);
            // asType changes only the element type, so the shape has to be checked before the
            // elements are copied into the state's buffer.
            if (array->shape() != buffer.shape) {
                throw std::runtime_error(fmt::format("{}: the state {} is {}, the file {}", file.string(), name, shapeText(buffer.shape), shapeText(array->shape())));
            }
            copyElements(*array, *state->buffer(name));
        }
    }

    fs::create_directories(run.dump);
    std::vector<std::string> lines;
    // Declared after lines, which the observer captures by reference, so it is destroyed first.
    // Keeping it at function level rather than inside the if lets it last through the prediction.
    std::optional<MilValueObserverScope> observing;
    if (run.allValues) {
        fs::create_directories(run.dump / "values");
        observing.emplace([&](const std::string& name, const MultiArray& value) {
            writeNpy(run.dump / "values" / fileNameOf(name), value);
            lines.push_back(fmt::format("value {}: {}", name, arrayText(value)));
        });
    }
    // The observer adds its lines during this call, so value lines come before output lines.
    const auto outputs = state ? model.prediction(DictionaryFeatureProvider(features), *state) : model.prediction(DictionaryFeatureProvider(features));
    for (const auto& [name, array] : outputs.features()) {
        writeNpy(run.dump / fileNameOf(name), *array);
        lines.push_back(fmt::format("output {}: {}", name, arrayText(*array)));
    }
    return lines;
}

}  // namespace platform::mil
