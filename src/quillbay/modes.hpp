#pragma once
// The application's command-line modes: one table, tested in order, the first that applies
// runs and the process exits with its status; with none, the application starts. A mode
// whose harness is not built yet says so and exits 2.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quillbay/shell/command-line.hpp"

namespace quillbay::shell {

struct Mode {
    std::string_view option;
    // Applies only when a value follows the option's first occurrence.
    bool needsValue = false;
    std::string_view usage;  // the values, as --help shows them after the option
    std::string_view summary;
    std::string_view needs;  // what it runs on, named while run is empty
    // Runs on the main thread and returns the exit status; empty until its harness is built.
    std::function<int(const CommandLine&)> run;

    bool applies(const CommandLine& line) const;
};

// Every mode, in the order they are tested.
const std::vector<Mode>& modes();
// The first mode that applies; none for a normal start.
const Mode* modeFor(const CommandLine& line);
// Runs the mode, or names what it is missing on standard error.
int runMode(const Mode& mode, const CommandLine& line);
// What --help prints.
std::string helpText();

}  // namespace quillbay::shell
