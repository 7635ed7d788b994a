#include "quillbay/onboarding/onboarding-window.hpp"

#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process/child-process.hpp"
#include "platform/ui/application.hpp"

namespace quillbay {

namespace {

std::filesystem::path readSelfExe() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error);
}

// Read while the process starts: an update may replace or remove the file later.
const std::filesystem::path executableAtStart = readSelfExe();

}  // namespace

const std::filesystem::path& OnboardingWindow::startedExecutable() { return executableAtStart; }

void OnboardingWindow::relaunchApp() {
    const auto controller = open();
    if (controller) controller->prepareForTermination();
    const std::filesystem::path& executable = startedExecutable();
    if (const auto problem = spawnRelaunchHelper(executable)) {
        const std::string line = fmt::format(
            "could not spawn the relaunch helper ({}) — Quillbay is about to quit for its Screen Recording grant "
            "and will not come back on its own; reopen it from {}\n",
            *problem, executable.string());
        std::fputs(line.c_str(), stderr);
    }
    // The shell's quit may be cancelled, by the question asked while a recording runs.
    platform::ui::requestQuit();
    if (controller) controller->restoreAfterQuitDidNotHappen();
}

std::string OnboardingWindow::relaunchScript(std::int32_t pid, int pollLimit) {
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

std::optional<std::string> OnboardingWindow::spawnRelaunchHelper(const std::filesystem::path& executable) {
    // Its own session, so that the terminal's hang-up at the old process's end does not reach it.
    return platform::startDetached("/bin/sh", {"-c", relaunchScript(static_cast<std::int32_t>(::getpid())), "quillbay-relaunch",
                                               executable.string()});
}

}  // namespace quillbay
