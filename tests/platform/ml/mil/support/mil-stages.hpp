#pragma once
// The record-and-replay check of a family whose bundles sit in one folder: every stage's
// predictions are recorded through a copy of the folder with recorders in place of the
// bundles, numpy recomputes each stage's outputs from the inputs recorded, and a second copy
// answers numpy's outputs in turn, so the family's own code between and after the models runs
// once over the backend and once over the oracle.
//
//   miltest::StageCheck check("conformance-x", folder / "program", {{"text", "Text.mlmodelc"}, {"voc", "Vocoder.mlmodelc"}});
//   family.load(check.record(folder / "recorded")).speak(...);
//   auto expected = miltest::runPython(oracle, check.recordedInputs(weights.arrays));   // "text_0_out_<name>", ...
//   check.expectOutputsNear(expected, 1e-4);
//   auto replayed = family.load(check.replay(folder / "replayed", expected)).speak(...);

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-replay.hpp"

namespace miltest {

struct Stage {
    std::string key;                 // a Python name: the prefix of its arrays
    std::filesystem::path bundle;    // relative to the folder
};

class StageCheck {
public:
    // Loads every stage's bundle from program.
    StageCheck(std::string name, std::filesystem::path program, std::vector<Stage> stages);
    ~StageCheck();
    StageCheck(const StageCheck&) = delete;
    StageCheck& operator=(const StageCheck&) = delete;

    // folder: a copy of the program folder with recorders in place of the bundles.
    const std::filesystem::path& record(const std::filesystem::path& folder);
    // with, then of every stage "<key>_runs" (its predictions) and "<key>_<run>_in_<input>",
    // but for the inputs named in unread (large ones the oracle has no use for).
    std::map<std::string, Array> recordedInputs(std::map<std::string, Array> with = {}, const std::set<std::string>& unread = {}) const;
    std::size_t predictions(const std::string& key) const;
    // Every recorded output against the oracle's "<key>_<run>_out_<output>", value by value.
    void expectOutputsNear(const std::map<std::string, Array>& expected, double tolerance) const;
    // folder: a copy of the program folder with replays of the oracle's outputs in place of
    // the bundles; int32 outputs stay int32.
    const std::filesystem::path& replay(const std::filesystem::path& folder, const std::map<std::string, Array>& expected);

private:
    struct Loaded;
    std::string name_;
    std::filesystem::path program_;
    std::vector<Stage> stages_;
    std::vector<std::unique_ptr<Loaded>> loaded_;
};

// The largest difference of two runs of samples, failing the test where their lengths differ
// or nothing is said (every sample under 1e-3).
void expectSamplesNear(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance);

}  // namespace miltest
