#pragma once
// ml-inspect --run: one prediction of a bundle from .npy inputs, with every output (and,
// when asked, every value the program computes) written as .npy, so that a run on this
// backend can be compared value by value with the same bundle on another runtime.

#include <filesystem>
#include <string>
#include <vector>

namespace platform::mil {

struct BundleRun {
    std::filesystem::path bundle;
    std::filesystem::path inputs;  // <input>.npy per input (optional ones may be missing), <state>.npy per state
    std::filesystem::path dump;    // made if missing: <output>.npy, and values/<value>.npy
    bool allValues = false;
};

// Runs the prediction and returns one line per file written ("output y: float32 [2, 3]").
// Throws ModelError for a bundle that does not load or run, NpyError for an unreadable
// input, std::runtime_error for a missing one.
std::vector<std::string> runBundle(const BundleRun& run);

}  // namespace platform::mil
