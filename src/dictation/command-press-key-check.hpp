#pragma once
// A release of the dictation key after any other key went down during the press
// (Control-C, Control-Tab) is no tap. The counter is the input source's count of key
// presses, read when the key went down and again when it came up.

#include <cstdint>
#include <optional>

#include "dictation/modifier-event.hpp"

namespace dictation {

class CommandPressKeyCheck {
public:
    // The event to feed the detector: a release becomes otherKey when the counter moved.
    ModifierEvent filter(const ModifierEvent& event, std::uint64_t keyDowns);

    std::optional<std::uint64_t> keyDownsAtPress;
};

}  // namespace dictation
