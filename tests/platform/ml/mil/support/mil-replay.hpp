#pragma once
// Oracles for families that call a model many times with inputs that depend on what it
// answered before (streaming state, caches): a recorder runs the family's model and keeps
// every prediction's inputs and outputs, numpy recomputes the outputs from the recorded
// inputs, and a replay answers numpy's outputs in turn, so the family's own post-processing
// runs over the oracle's values.
//
//   miltest::PredictionRecorder recorder("conformance-x-recorder", platform::Model::load(bundle));
//   recorder.writeBundle(folder / "Recorded.mlmodelc");   // the family loads and runs this
//   auto stacked = miltest::stackPredictions(recorder.predictions(), "in_", true);
//   auto expected = miltest::runPython(oracle, stacked);      // "out_<name>" [steps, ...]
//   miltest::PredictionReplay replay("conformance-x-replay", miltest::unstackPredictions(expected, "out_"));

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model.hpp"

namespace miltest {

struct RecordedPrediction {
    std::map<std::string, Array> inputs, outputs;  // int32 values keep the dtype "int32"
    std::string function = "main";
};

// Registered under its name while it lives: runs the model and records each prediction;
// declares the model's own features and metadata. A stateless model of several functions
// is recorded by function: each function name with the model loaded for it (the first the
// default).
class PredictionRecorder {
public:
    PredictionRecorder(std::string name, platform::Model model);
    PredictionRecorder(std::string name, const std::map<std::string, platform::Model>& functions);
    ~PredictionRecorder();
    PredictionRecorder(const PredictionRecorder&) = delete;
    PredictionRecorder& operator=(const PredictionRecorder&) = delete;

    void writeBundle(const std::filesystem::path& bundle) const;
    // From every function, in the order they ran.
    const std::vector<RecordedPrediction>& predictions() const { return *predictions_; }
    // Those of one function.
    std::vector<RecordedPrediction> predictions(const std::string& function) const;
    void clear() { predictions_->clear(); }

private:
    std::string name_;
    std::shared_ptr<std::vector<RecordedPrediction>> predictions_ = std::make_shared<std::vector<RecordedPrediction>>();
};

// Registered under its name while it lives: answers the given outputs, one prediction after
// the other (the last again once they run out), declaring the features and metadata of like
// (so that a family binds the same output types).
class PredictionReplay {
public:
    PredictionReplay(std::string name, std::vector<std::map<std::string, Array>> outputs, const platform::ModelDescription& like = {});
    ~PredictionReplay();
    PredictionReplay(const PredictionReplay&) = delete;
    PredictionReplay& operator=(const PredictionReplay&) = delete;

    void writeBundle(const std::filesystem::path& bundle) const;

private:
    std::string name_;
};

// A folder like from whose files and folders are links to from's, but for the paths given
// (relative to from), left out for recorders or replays to be written in their place: large
// tables are not copied.
void linkFolderWithout(const std::filesystem::path& from, const std::filesystem::path& to, const std::vector<std::filesystem::path>& left);

// The models of the bundles named (relative to program, each with the functions named, or
// its default one for none) recording what they are given and what they answer, in a copy of
// program at recorded made by linkFolderWithout: a family loads the copy and runs as usual.
class FolderRecording {
public:
    FolderRecording(const std::filesystem::path& program, const std::filesystem::path& recorded,
                    const std::map<std::filesystem::path, std::vector<std::string>>& bundles);
    PredictionRecorder& operator[](const std::filesystem::path& bundle) const { return *recorders_.at(bundle); }
    void clear();

private:
    std::map<std::filesystem::path, std::unique_ptr<PredictionRecorder>> recorders_;
};

// Each recorded input (or output) stacked over the predictions as prefix + name,
// [predictions, ...its shape]; every prediction must give it the same shape.
std::map<std::string, Array> stackPredictions(const std::vector<RecordedPrediction>& predictions, const std::string& prefix, bool inputs);
// The arrays named prefix + name, [predictions, ...], cut back into one map per prediction;
// dtypes as given in types (by name), float32 otherwise.
std::vector<std::map<std::string, Array>> unstackPredictions(const std::map<std::string, Array>& stacked, const std::string& prefix,
                                                             const std::map<std::string, std::string>& types = {});

}  // namespace miltest
