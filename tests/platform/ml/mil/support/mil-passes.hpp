#pragma once
// What tests of the graph's rewrites compare: a bundle run with the fusion and layout
// passes and without them on the same inputs, and the ops left once they are done.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"

namespace miltest {

// Sets how bundles load while it lives, and then puts the setting back.
class GraphPassesScope {
public:
    explicit GraphPassesScope(platform::MilGraphPasses passes) : previous_(platform::milGraphPasses()) { platform::setMilGraphPasses(passes); }
    ~GraphPassesScope() { platform::setMilGraphPasses(previous_); }
    GraphPassesScope(const GraphPassesScope&) = delete;
    GraphPassesScope& operator=(const GraphPassesScope&) = delete;

private:
    platform::MilGraphPasses previous_;
};

// Runs the bundle loaded with the passes and without on the inputs, expects every output
// of each to agree to 1e-5 of its magnitude (NaN where the other is NaN), and returns the
// outputs of the run with them.
std::map<std::string, Array> expectPassesAgree(const std::filesystem::path& bundle, const std::map<std::string, Array>& inputs);

// The ops the bundle's default function runs once the passes are done (or, with rewrite
// false, as printed), in order: an op that took the ops after it into its tail is named
// with them ("linear+add+relu").
std::vector<std::string> rewrittenOps(const std::filesystem::path& bundle, bool rewrite = true);

// Runs ml-inspect (beside the test binary) on the bundle with the .npy files in inputs, in a
// child process for each pair of QUILLBAY_ML_THREADS and QUILLBAY_ML_GRAPH_PASSES settings,
// and dumps each run's outputs to dumps / (threads + passes): "4on" for {"4", "on"}.
void runInspectorWith(const std::filesystem::path& bundle, const std::filesystem::path& inputs,
                      const std::vector<std::pair<std::string, std::string>>& settings, const std::filesystem::path& dumps);

// A small program over random inputs and constant weights, the ops it should run once the
// passes are done, and numpy's values of its outputs.
struct RewriteCase {
    struct Weight {
        std::string name;
        std::vector<std::int64_t> shape;
        float scale = 0.5f;
    };
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;  // random, in [-1, 1)
    std::vector<Weight> weights;      // constants; "@name" in a statement stands for one
    std::vector<std::string> statements;
    std::vector<std::string> outputs;
    std::string numpy;                // sets outputs[...] from inputs and weights, by name
    std::vector<std::string> ops;     // what runs once the passes are done, as rewrittenOps names them
    bool sameBits = false;            // the passes change where values are read, not the arithmetic
};

// Writes each case as a bundle and expects its ops, the passes to keep its values (to the
// bit where sameBits), and numpy's values to 1e-5. helpers: Python run before each case's numpy.
void expectRewriteCases(const std::filesystem::path& folder, const std::vector<RewriteCase>& cases, const std::string& helpers = {});

}  // namespace miltest
