#pragma once
// One copy of the application per user. The first start-up step: a copy that finds the
// instance lock held waits up to 10 s (re-checking every 0.1 s while the main queue runs)
// in case the other copy goes away, then asks it to come forward and exits 0. The lock
// decides, so of two copies started together exactly one runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/instance-lock.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"

namespace quillbay::shell {

struct SingleInstanceEffects {
    std::filesystem::path folder;  // of the lock and the socket
    std::int32_t ownPID = 0;
    // Runs the main queue for a slice of seconds.
    std::function<void(double seconds)> runFor;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(const std::string& line)> printError;
    std::function<void(int status)> exit;

    static SingleInstanceEffects live();
};

namespace SingleInstanceGuard {

inline constexpr double handOverSeconds = 10.0;
inline constexpr double recheckSeconds = 0.1;

// "Quillbay is already running (pid 412); this copy (pid 977) is handing over to it and exiting\n"
std::string handOverLine(std::int32_t other, std::int32_t own);

// Returns the lock this copy now holds (keep it for the life of the process), or none when
// the lock cannot be made at all (the copy runs unguarded); hands over and exits otherwise.
std::unique_ptr<platform::InstanceLock> yieldIfAnotherCopyIsRunning(const SingleInstanceEffects& effects);

}  // namespace SingleInstanceGuard
}  // namespace quillbay::shell
