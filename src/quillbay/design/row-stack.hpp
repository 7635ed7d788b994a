#pragma once
// The vertical stack of rows of the library and the windows that borrow its look: a
// column made lazily in a scroll view without indicators on screen, the top of a plain
// column clipped to the offered frame when drawn offscreen (nothing scrolls there unless a
// row is asked to show there), the last 8 points fading out either way. In a render drawn
// at its whole length it is the plain column.

#include <optional>
#include <vector>

#include "platform/ui/view.hpp"

namespace quillbay {

// scrollTo moves the scroll view on screen; offscreen it is ignored unless alsoOffscreen,
// for a row that a render must show as a user would see it.
platform::ui::View RowStack(double spacing, std::vector<platform::ui::View> content,
                            std::optional<platform::ui::ScrollRequest> scrollTo = std::nullopt, bool alsoOffscreen = false);

}  // namespace quillbay
