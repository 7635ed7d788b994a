#pragma once
// Where the dictation pill belongs: beside the text caret, the focused element, or the
// mouse pointer (a rectangle of zero size). Screen coordinates with the origin at the
// lower-left corner of the primary screen and y growing upwards.

#include "platform/ui/geometry.hpp"

namespace dictation {

struct Anchor {
    enum class Kind { caret, element, mouse };

    Kind kind = Kind::mouse;
    platform::ui::Rect rect;
    bool operator==(const Anchor&) const = default;
};

}  // namespace dictation
