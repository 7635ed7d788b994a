#pragma once
// Helpers shared by the test executables.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;  // standard output
    std::string error;  // standard error
};

// Runs a program (searched on PATH) with arguments, feeding input on standard input.
CommandResult runCommand(const std::vector<std::string>& argv, std::string_view input = {});

// A port of 127.0.0.1 where nothing listens: bound once, then released.
int closedLoopbackPort();

// Debian's own interpreter with python3-yaml, python3-numpy and python3-icu (not the first python3 on PATH).
std::string systemPython();
// The source tree, for scripts and data committed under tests/.
std::filesystem::path sourceDirectory();

void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// Whether a process (from its /proc/PID/maps; "self" for this one) maps a shared object of
// that name in any version: "libfst.so" is also libfst.so.22.0.0.
bool mapsSharedObject(std::string_view name, const std::string& pid = "self");

// How many threads this process runs now.
std::ptrdiff_t threadsOfThisProcess();

// The live (not yet ended) child processes of a process, those whose command name is name
// when one is given.
std::vector<pid_t> childProcesses(pid_t parent, std::string_view name = {});

}  // namespace testsupport
