/*
 * Runs a family's models twice over copies of its program folder, first with recorders and then
 * with replays in place of the bundles. The constructor loads each stage, record() writes the
 * recorders, and the family's run then fills them with predictions. The recordings feed
 * recordedInputs(), expectOutputsNear() and replay(), so these are of use only after that run.
 * Arrays are matched by names that runName() builds from stage key, run index, side and tensor
 * name; stages_ and loaded_ run in parallel, index by index.
 */
#include "platform/ml/mil/support/mil-stages.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace miltest {

namespace fs = std::filesystem;

// What one stage keeps for the life of the check. replay stays null until StageCheck::replay()
// fills it.
struct StageCheck::Loaded {
    platform::Model model;
    std::unique_ptr<PredictionRecorder> recorder;
    std::unique_ptr<PredictionReplay> replay;
};

StageCheck::StageCheck(std::string name, fs::path program, std::vector<Stage> stages)
    : name_(std::move(name)), program_(std::move(program)), stages_(std::move(stages)) {
    for (const auto& stage : stages_) {
        auto model = platform::Model::load(program_ / stage.bundle);
        // Made before the model is moved into Loaded on the next line; the other way round it
        // would receive a moved-from model.
        auto recorder = std::make_unique<PredictionRecorder>(name_ + "-record-" + stage.key, model);
        loaded_.push_back(std::make_unique<Loaded>(Loaded{std::move(model), std::move(recorder), nullptr}));
    }
}

// Defaulted here and not in the header, because destroying a unique_ptr<Loaded> needs the complete
// type.
StageCheck::~StageCheck() = default;

namespace {

// Deletes the target first, so nothing of an earlier run survives; the two paths must therefore be
// different folders. The stage bundles are then taken out to make room for the substitutes.
void copyWithout(const fs::path& from, const fs::path& to, const std::vector<Stage>& stages) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& stage : stages) fs::remove_all(to / stage.bundle);
}

}  // namespace

// Returns the argument itself, so a temporary path may be used only within the same full
// expression.
const fs::path& StageCheck::record(const fs::path& folder) {
    copyWithout(program_, folder, stages_);
    for (std::size_t s = 0; s < stages_.size(); ++s) loaded_[s]->recorder->writeBundle(folder / stages_[s].bundle);
    return folder;
}

namespace {

// For example key "text", run 0, side "_in_" and name "x" give "text_0_in_x".
std::string runName(const std::string& key, std::size_t run, const char* side, const std::string& name) {
    return key + "_" + std::to_string(run) + side + name;
}

}  // namespace

// The map is taken by value and extended, and an entry of the same name is replaced. The run count
// is written even when it is 0, so the oracle can loop over it without testing for the key.
std::map<std::string, Array> StageCheck::recordedInputs(std::map<std::string, Array> with, const std::set<std::string>& unread) const {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        const auto& predictions = loaded_[s]->recorder->predictions();
        with[stages_[s].key + "_runs"] = Array{.shape = {1}, .values = {float(predictions.size())}};
        for (std::size_t run = 0; run < predictions.size(); ++run) {
            for (const auto& [name, array] : predictions[run].inputs) {
                if (!unread.contains(name)) with[runName(stages_[s].key, run, "_in_", name)] = array;
            }
        }
    }
    return with;
}

std::size_t StageCheck::predictions(const std::string& key) const {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        if (stages_[s].key == key) return loaded_[s]->recorder->predictions().size();
    }
    ADD_FAILURE() << "no stage " << key;
    return 0;
}

// Failures here do not stop the test, so one call reports every output that is off.
void StageCheck::expectOutputsNear(const std::map<std::string, Array>& expected, double tolerance) const {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        const auto& predictions = loaded_[s]->recorder->predictions();
        for (std::size_t run = 0; run < predictions.size(); ++run) {
            for (const auto& [output, array] : predictions[run].outputs) {
                const auto name = runName(stages_[s].key, run, "_out_", output);
                SCOPED_TRACE(name);
                const auto found = expected.find(name);
                if (found == expected.end()) {
                    ADD_FAILURE() << "the oracle gives no " << name;
                    continue;
                }
                EXPECT_EQ(found->second.shape, array.shape);
                // The shape check has already reported a mismatch; going on would index past the
                // shorter array.
                if (found->second.values.size() != array.values.size()) continue;
                for (std::size_t i = 0; i < array.values.size(); ++i) {
                    // Written as a negated <= so that a NaN on either side fails. Only the first
                    // bad value of an output is reported.
                    if (!(std::fabs(array.values[i] - found->second.values[i]) <= tolerance)) {
                        ADD_FAILURE() << "value " << i << ": " << array.values[i] << " against " << found->second.values[i];
                        break;
                    }
                }
            }
        }
    }
}

// Answers are listed in the order of the recorded runs, so the second run has to make its
// predictions in that same order.
const fs::path& StageCheck::replay(const fs::path& folder, const std::map<std::string, Array>& expected) {
    copyWithout(program_, folder, stages_);
    for (std::size_t s = 0; s < stages_.size(); ++s) {
        auto& loaded = *loaded_[s];
        std::vector<std::map<std::string, Array>> answers;
        for (std::size_t run = 0; run < loaded.recorder->predictions().size(); ++run) {
            auto& answer = answers.emplace_back();
            for (const auto& [output, array] : loaded.recorder->predictions()[run].outputs) {
                const auto found = expected.find(runName(stages_[s].key, run, "_out_", output));
                // Left out of the answer without a failure; expectOutputsNear() is what reports a
                // missing output.
                if (found == expected.end()) continue;
                answer[output] = found->second;
                // Assigning the oracle's array also brought its dtype, so the recorded one is put
                // back.
                answer[output].dtype = array.dtype;
            }
        }
        // Held in loaded_ so that it lives as long as the check; another call replaces it.
        loaded.replay = std::make_unique<PredictionReplay>(name_ + "-replay-" + stages_[s].key, std::move(answers), loaded.model.modelDescription());
        loaded.replay->writeBundle(folder / stages_[s].bundle);
    }
    return folder;
}

void expectSamplesNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    const auto loudest = std::max_element(expected.begin(), expected.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    // An empty expectation ends up here as well, since max_element then returns end(). Without
    // this check two silent runs would agree.
    ASSERT_TRUE(loudest != expected.end() && std::fabs(*loudest) > 1e-3f) << "nothing is said";
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
}

}  // namespace miltest
