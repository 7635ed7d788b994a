#include "quillbay/program/relaunch.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/child-process.hpp"

namespace quillbay::program {

namespace {

std::filesystem::path readSelfExe() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// Read while the process starts: an update may replace or remove the file later.
const std::filesystem::path executableAtStart = readSelfExe();

}  // namespace

const std::filesystem::path& startedExecutable() { return executableAtStart; }

std::string relaunchScript(std::int32_t pid, int pollLimit) {
    return fmt::format(
        "polls=0\n"
        "while kill -0 {0} 2>/dev/null; do\n"
        "  sleep 0.1\n"
        "  polls=$((polls + 1))\n"
        "  if [ \"$polls\" -ge {1} ]; then exit 1; fi\n"
        "done\n"
        "sleep 0.3\n"
        "exec \"$1\"\n",
        pid, pollLimit);
}

std::optional<std::string> spawnRelaunchHelper(const std::filesystem::path& executable) {
    // Its own session, so that the terminal's hang-up at the old process's end does not reach it.
    return platform::startDetached("/bin/sh", {"-c", relaunchScript(static_cast<std::int32_t>(::getpid())), "quillbay-relaunch",
                                               executable.string()});
}

}  // namespace quillbay::program
