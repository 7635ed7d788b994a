/*
 * Builds the complete line first, then writes and flushes it in one go; a short write or a failed
 * flush becomes a warning with the text of errno.
 */
#include "sonavel/diarizer/offline/profiling-log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace sonavel {

void writeProfilingLine(std::string_view message, const AppLogger& failureLogger) {
    const std::string text = "[Profiling] " + std::string(message) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
        failureLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    }
}

}  // namespace sonavel
