#pragma once
// What the reads of the pointer on the application's thread rest on (screens.hpp).

namespace platform::ui::detail {

// Whether the display is to report the pointer's next motion, none having come since it was
// asked: reads then answer the place kept, asking the display only once a second.
bool pointerMotionAwaited();

}  // namespace platform::ui::detail
