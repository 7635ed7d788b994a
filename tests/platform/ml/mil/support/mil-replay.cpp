/*
 * Stands in for real models by registering built-in ones whose run callbacks either forward to a
 * loaded model and keep what passed through, or answer from a prepared list. Bundles written for
 * those names can take the place of the originals in a folder that otherwise links to the source.
 * Recorded predictions are stacked along a new first dimension for a script to process, and its
 * results are cut back into steps for a replay. Registration lasts as long as the recorder or
 * replay object, so that object must outlive the loading of its bundle.
 */
#include "platform/ml/mil/support/mil-replay.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace miltest {
namespace {

using platform::MultiArrayDataType;

// Features are set for the one function, but metadata belongs to the whole model: with several
// functions, the last call's metadata stays.
void declareLike(platform::BuiltInModel& model, const platform::ModelDescription& like, const std::string& function = "main") {
    model.functions[function].inputs = like.inputs;
    model.functions[function].outputs = like.outputs;
    model.metadata = {like.creatorDefinedMetadata.begin(), like.creatorDefinedMetadata.end()};
}

// Marks int32 explicitly, because the dtype later decides which type a replayed array is built
// with.
Array recorded(const platform::MultiArray& array) {
    Array copy = arrayOf(array);
    if (array.dataType() == MultiArrayDataType::int32) copy.dtype = "int32";
    return copy;
}

std::map<std::string, Array> recordedFeatures(const platform::FeatureProvider& features) {
    std::map<std::string, Array> arrays;
    for (const auto& name : features.featureNames()) {
        // A feature that is named but has no value is left out of the record.
        if (const auto value = features.featureValue(name)) arrays[name] = recorded(*value);
    }
    return arrays;
}

}  // namespace

PredictionRecorder::PredictionRecorder(std::string name, platform::Model model)
    : PredictionRecorder(std::move(name), std::map<std::string, platform::Model>{{"main", std::move(model)}}) {}

PredictionRecorder::PredictionRecorder(std::string name, const std::map<std::string, platform::Model>& functions) : name_(std::move(name)) {
    platform::BuiltInModel proxy;
    for (const auto& [function, model] : functions) {
        // Captures copies of the model and of the shared pointer, not this, so the callback and
        // the recorder work on the same list, and clear() is seen by both. The state argument goes
        // unused, which is why only stateless models fit.
        proxy.functions[function].run = [model, function, predictions = predictions_](const platform::FeatureProvider& in, platform::ModelState*) {
            auto out = model.prediction(in);
            // Comes after the prediction, so a call that throws leaves no record.
            predictions->push_back({recordedFeatures(in), recordedFeatures(out), function});
            platform::BuiltInModel::Outputs outputs;
            for (const auto& name : out.featureNames()) outputs[name] = out.featureValue(name);
            return outputs;
        };
        declareLike(proxy, model.modelDescription(), function);
    }
    // The map is sorted by name, so "decode" would come before "main" as the default. The map must
    // hold at least one function.
    proxy.defaultFunction = functions.begin()->first;
    platform::registerBuiltInModel(name_, std::move(proxy));
}

std::vector<RecordedPrediction> PredictionRecorder::predictions(const std::string& function) const {
    std::vector<RecordedPrediction> chosen;
    for (const auto& prediction : *predictions_) {
        if (prediction.function == function) chosen.push_back(prediction);
    }
    return chosen;
}

PredictionRecorder::~PredictionRecorder() { platform::unregisterBuiltInModel(name_); }

void PredictionRecorder::writeBundle(const std::filesystem::path& bundle) const { platform::writeBuiltInModelBundle(bundle, name_); }

PredictionReplay::PredictionReplay(std::string name, std::vector<std::map<std::string, Array>> outputs, const platform::ModelDescription& like)
    : name_(std::move(name)) {
    platform::BuiltInModel replay;
    declareLike(replay, like);
    // The counter sits behind a shared pointer so that copies of the callback advance together,
    // and so that a lambda with const captures can still change it. The inputs are ignored; only
    // the number of calls picks the answer.
    replay.functions["main"].run = [outputs = std::move(outputs), next = std::make_shared<std::size_t>(0)](const platform::FeatureProvider&,
                                                                                                        platform::ModelState*) {
        if (outputs.empty()) throw std::runtime_error("the replay holds no predictions");
        // With three steps, the calls answer 0, 1, 2, 2 and so on. The check above keeps size() -
        // 1 from wrapping round on an empty list.
        const auto& step = outputs[std::min(*next, outputs.size() - 1)];
        ++*next;
        platform::BuiltInModel::Outputs answered;
        for (const auto& [name, array] : step) {
            answered[name] = multiArray(array, array.dtype == "int32" ? MultiArrayDataType::int32 : MultiArrayDataType::float32);
        }
        return answered;
    };
    platform::registerBuiltInModel(name_, std::move(replay));
}

PredictionReplay::~PredictionReplay() { platform::unregisterBuiltInModel(name_); }

void PredictionReplay::writeBundle(const std::filesystem::path& bundle) const { platform::writeBuiltInModelBundle(bundle, name_); }

// Works one level at a time. With left as {"a", "sub/b"}, entry "a" is skipped, "sub" becomes a
// real folder handled by a recursive call with {"b"}, and other entries become links. Paths in
// left must not be empty, since their first component is read.
void linkFolderWithout(const std::filesystem::path& from, const std::filesystem::path& to, const std::vector<std::filesystem::path>& left) {
    namespace fs = std::filesystem;
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from)) {
        const auto name = entry.path().filename();
        std::vector<fs::path> below;
        bool leftOut = false;
        for (const auto& path : left) {
            if (path == name) leftOut = true;
            if (*path.begin() == name && path != name) below.push_back(path.lexically_relative(name));
        }
        // Leaving out a whole folder wins over paths given below it.
        if (leftOut) continue;
        if (below.empty()) {
            // The target is made absolute because a relative one would be resolved from the link's
            // own folder. Creating a link throws if the name is already there.
            fs::create_symlink(fs::absolute(entry.path()), to / name);
        } else {
            // A linked folder would send whatever is written in it to the source, so a folder with
            // something left out is created for real.
            linkFolderWithout(entry.path(), to / name, below);
        }
    }
}

FolderRecording::FolderRecording(const std::filesystem::path& program, const std::filesystem::path& recorded,
                                 const std::map<std::filesystem::path, std::vector<std::string>>& bundles) {
    // Counts across all instances in the process, so that several recordings can be registered at
    // once without sharing a name.
    static std::atomic<int> made{0};
    std::vector<std::filesystem::path> left;
    for (const auto& [bundle, functions] : bundles) {
        std::map<std::string, platform::Model> models;
        // The default function is recorded under "main", whatever the bundle calls it.
        if (functions.empty()) models.emplace("main", platform::Model::load(program / bundle));
        for (const auto& function : functions) models.emplace(function, platform::Model::load(program / bundle, {.functionName = function}));
        recorders_.emplace(bundle, std::make_unique<PredictionRecorder>("folder-recording-" + std::to_string(++made), models));
        left.push_back(bundle);
    }
    // Linking goes before writing: it creates the folders that nested bundles go into and keeps
    // their places free, so the proxies do not land in program.
    linkFolderWithout(program, recorded, left);
    for (const auto& [bundle, recorder] : recorders_) recorder->writeBundle(recorded / bundle);
}

// Models already loaded from the copy go on recording into the emptied lists.
void FolderRecording::clear() {
    for (auto& [bundle, recorder] : recorders_) recorder->clear();
}

// Three predictions of an input shaped [1, 4] give [3, 1, 4] with 12 values. The first dimension
// is the number of predictions, so each of them should hold the same names.
std::map<std::string, Array> stackPredictions(const std::vector<RecordedPrediction>& predictions, const std::string& prefix, bool inputs) {
    std::map<std::string, Array> stacked;
    for (const auto& prediction : predictions) {
        for (const auto& [name, array] : inputs ? prediction.inputs : prediction.outputs) {
            auto& into = stacked[prefix + name];
            // An empty shape marks a new entry; once set, it has at least the leading dimension,
            // even for scalars.
            if (into.shape.empty()) {
                into.shape = {std::int64_t(predictions.size())};
                into.shape.insert(into.shape.end(), array.shape.begin(), array.shape.end());
                into.dtype = array.dtype;
            }
            // Reports a mismatch but does not stop, so the values are still appended.
            EXPECT_EQ(std::vector<std::int64_t>(into.shape.begin() + 1, into.shape.end()), array.shape) << name << " changes shape";
            into.values.insert(into.values.end(), array.values.begin(), array.values.end());
        }
    }
    return stacked;
}

std::vector<std::map<std::string, Array>> unstackPredictions(const std::map<std::string, Array>& stacked, const std::string& prefix,
                                                             const std::map<std::string, std::string>& types) {
    std::vector<std::map<std::string, Array>> steps;
    for (const auto& [key, array] : stacked) {
        // Scalars have no first dimension to cut along, so they are skipped like other prefixes.
        if (!key.starts_with(prefix) || array.shape.empty()) continue;
        const std::string name = key.substr(prefix.size());
        const auto count = std::size_t(array.shape[0]);
        // Grows to the longest array; a shorter one is simply absent from the later steps.
        if (steps.size() < count) steps.resize(count);
        // For shape [3, 2, 4], 24 values over 3 steps make 8 each, and step 1 takes values 8 to
        // 15. A count of zero must not reach the division.
        const std::size_t each = count ? array.values.size() / count : 0;
        for (std::size_t s = 0; s < count; ++s) {
            Array step{.shape = {array.shape.begin() + 1, array.shape.end()}};
            step.values.assign(array.values.begin() + std::ptrdiff_t(s * each), array.values.begin() + std::ptrdiff_t((s + 1) * each));
            // The stacked array's own dtype is not carried over, so integer outputs have to be
            // listed in types for a replay to answer them as int32.
            const auto type = types.find(name);
            if (type != types.end()) step.dtype = type->second;
            steps[s][name] = std::move(step);
        }
    }
    return steps;
}

}  // namespace miltest
