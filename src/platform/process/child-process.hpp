#pragma once
// Child processes started directly, never through a shell: the arguments reach the program
// exactly as given, whatever characters they hold.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The path names a regular file (following links) that this process may execute.
bool isExecutableFile(const std::filesystem::path& path);

// Starts the program with the arguments (the program's own name is added in front) and its
// standard input, output and error on the null device, and waits until it exits. Returns
// its exit status (128 + the signal number when a signal ended it), or none when it could
// not be started.
std::optional<int> runSilently(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Starts the program as runSilently does (searched on PATH when its name holds no "/"), but
// with standard error inherited and in a session of its own, and does not wait: it may
// outlive this process, and is reaped in the background when it ends first. Returns why it
// could not be started. exited, when given, hears its exit status from the reaping thread.
std::optional<std::string> startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                         std::function<void(int status)> exited = {});

struct CollectedRun {
    int status = 0;  // exit status, or 128 + the signal number
    std::string standardError;  // everything the program wrote there
};

// Starts the program as runSilently does, but with standard error read to its end, then
// waits until it exits. Throws std::system_error with the reason when it cannot be started.
CollectedRun runCollectingStandardError(const std::filesystem::path& program, const std::vector<std::string>& arguments);

struct CollectedOutput {
    int status = 0;  // exit status, or 128 + the signal number
    std::string standardOutput;  // everything the program wrote there
};

// Starts the program as runSilently does, but with standard output read to its end (standard
// error goes to the null device, so it never fills up), then waits until it exits. None when
// it could not be started.
std::optional<CollectedOutput> runCollectingStandardOutput(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);

}  // namespace platform
