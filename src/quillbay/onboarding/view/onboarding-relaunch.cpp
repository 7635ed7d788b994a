/*
 * Restarts the application: the open window's controller prepares, a helper is started to open the
 * executable again, and only then is the quit requested. The helper has to come first, because it
 * is this process that spawns it.
 */
#include "quillbay/onboarding/view/onboarding-window.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/ui/application.hpp"
#include "quillbay/program/relaunch.hpp"

namespace quillbay {

void OnboardingWindow::relaunchApp() {
    const auto controller = open();
    if (controller) controller->prepareForTermination();
    const std::filesystem::path& executable = program::startedExecutable();
    if (const auto problem = program::spawnRelaunchHelper(executable)) {
        const std::string line = fmt::format(
            "could not spawn the relaunch helper ({}) — Quillbay is about to quit for its Screen Recording grant "
            "and will not come back on its own; reopen it from {}\n",
            *problem, executable.string());
        std::fputs(line.c_str(), stderr);
    }
    // The shell's quit may be cancelled, by the question asked while a recording runs.
    platform::ui::requestQuit();
    // Runs only if requestQuit returns, and undoes prepareForTermination.
    if (controller) controller->restoreAfterQuitDidNotHappen();
}

}  // namespace quillbay
