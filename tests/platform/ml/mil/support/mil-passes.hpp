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

}  // namespace miltest
