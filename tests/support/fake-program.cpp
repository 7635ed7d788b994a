/*
 * Places a shell script on PATH that logs its arguments, and reads that log back. Each argument
 * ends with a separator and each run with a newline, so arguments may hold spaces but neither of
 * those two characters.
 */
#include "support/fake-program.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

namespace testsupport {
namespace {

// Between the arguments of one run, and after the last.
constexpr char unitSeparator = '\x1f';

}  // namespace

// The script names its temporary file after its own process ID, so runs at the same time do not
// mix. path_ is declared after folder_ and so is destroyed first: PATH is restored before the
// folder goes.
FakeProgram::FakeProgram(const std::string& name) {
    const auto bin = folder_ / "bin";
    std::filesystem::create_directories(bin);
    // One run is written whole to a temporary and then appended as one line.
    writeFile(bin / name, "#!/bin/sh\nlog=\"" + (folder_ / "runs").string() +
                              "\"\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done > \"$log.$$\"\n"
                              "printf '\\n' >> \"$log.$$\"\ncat \"$log.$$\" >> \"$log\"\nrm -f \"$log.$$\"\n");
    ::chmod((bin / name).c_str(), 0755);
    const char* path = std::getenv("PATH");
    path_ = std::make_unique<ScopedEnvironmentVariable>("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

std::vector<std::vector<std::string>> FakeProgram::runs() const {
    std::vector<std::vector<std::string>> runs;
    // The log appears with the first run.
    if (!std::filesystem::exists(folder_ / "runs")) return runs;
    const std::string log = readFile(folder_ / "runs");
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        // A last line without its newline is still being written and is left for a later call.
        if (end == std::string::npos) break;
        std::vector<std::string> arguments;
        std::size_t at = start;
        while (at < end) {
            const std::size_t separator = log.find(unitSeparator, at);
            arguments.push_back(log.substr(at, separator - at));
            at = separator + 1;
        }
        runs.push_back(std::move(arguments));
        start = end + 1;
    }
    return runs;
}

// Checks every 10 ms and, at the deadline, returns what there is, which may be fewer than count.
std::vector<std::vector<std::string>> FakeProgram::waitForRuns(std::size_t count, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto seen = runs();
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = runs();
    }
    return seen;
}

}  // namespace testsupport
