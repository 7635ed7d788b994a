#pragma once
// A popover: a view that floats next to the view it is anchored to while presented, drawn
// over everything else in the host and taking the pointer before it. A press outside it, or
// Escape from inside it, asks the caller to dismiss it.

#include <functional>

#include "platform/ui/view.hpp"

namespace platform::ui {

// Below the anchor, centred on it, moved in to stay inside the host (above the anchor when
// it does not fit below); content takes its ideal size and brings its own surface.
View Popover(View anchor, bool isPresented, View content, std::function<void()> onDismiss);

}  // namespace platform::ui
