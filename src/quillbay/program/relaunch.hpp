#pragma once
// Opening this program again once the running copy has ended: after the walk-through's
// quit for a screen-recording grant, and after an update is swapped in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillbay::program {

inline constexpr int relaunchPollLimit = 600;

// The script run as "quillbay-relaunch": polls every 0.1 s until process pid has gone
// (exit 1 after pollLimit polls, opening nothing), pauses 0.3 s and execs its first
// argument. The path to open is never part of the text, only that argument.
std::string relaunchScript(std::int32_t pid, int pollLimit = relaunchPollLimit);
// Starts the script for this process under /bin/sh, detached, to open executable once
// this process has ended. Returns why it could not be started.
std::optional<std::string> spawnRelaunchHelper(const std::filesystem::path& executable);
// This program as it was when the process started (an update may replace the file later).
const std::filesystem::path& startedExecutable();

}  // namespace quillbay::program
