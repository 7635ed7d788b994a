#pragma once
// Seconds on the steady clock since a point read from it, for timings in logs and results.

#include <chrono>

namespace platform {

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace platform
