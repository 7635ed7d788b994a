#pragma once
// The offline stages' profiling lines: "[Profiling] <message>" and a line feed on standard
// error. A failed write is reported to the given logger as a warning and nowhere else.

#include <string_view>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

void writeProfilingLine(std::string_view message, const AppLogger& failureLogger);

}  // namespace sonavel
