#pragma once
// Whether the X display the process is given can be reached.

#include <optional>
#include <string>

namespace platform {

// None when $DISPLAY names a display that opens; otherwise what is wrong, in words.
std::optional<std::string> x11DisplayProblem();

}  // namespace platform
