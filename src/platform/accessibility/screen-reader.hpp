#pragma once
// Whether a screen reader is running, as the desktop's accessibility bus says (AT-SPI's
// ScreenReaderEnabled on the session bus).

namespace platform {

// False when no bus answers or the property is missing.
bool screenReaderEnabled();

}  // namespace platform
