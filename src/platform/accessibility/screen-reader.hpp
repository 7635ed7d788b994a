#pragma once
// The desktop's accessibility bus switches on the session bus (AT-SPI's org.a11y.Status):
// whether a screen reader is running, and IsEnabled, which tells toolkits started while it
// is on to export their accessibility trees.

#include <optional>

namespace platform {

// False when no bus answers or the property is missing.
bool screenReaderEnabled();
// None when no bus answers.
std::optional<bool> accessibilityBusEnabled();
// Starts the accessibility bus when it is not running; false when it did not take the value.
bool setAccessibilityBusEnabled(bool enabled);

}  // namespace platform
