#pragma once
// The first-run walk-through window. The relaunch lives here: a screen-recording grant
// reaches only a process started after it, and an installed update only the new copy, so
// the application quits and a small shell script started just before opens it again once
// the old process has gone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillbay {

class OnboardingWindow {
public:
    static constexpr int relaunchPollLimit = 600;

    // The script run as "quillbay-relaunch": polls every 0.1 s until process pid has gone
    // (exit 1 after pollLimit polls, opening nothing), pauses 0.3 s and execs its first
    // argument. The path to open is never part of the text, only that argument.
    static std::string relaunchScript(std::int32_t pid, int pollLimit = relaunchPollLimit);

    // Starts the script for this process under /bin/sh, detached, to open executable once
    // this process has ended. Returns why it could not be started.
    static std::optional<std::string> spawnRelaunchHelper(const std::filesystem::path& executable);
};

}  // namespace quillbay
