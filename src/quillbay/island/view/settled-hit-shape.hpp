#pragma once
// The area of the panel's window that takes hits and hover.

#include "platform/ui/geometry.hpp"
#include "platform/ui/path.hpp"

namespace quillbay {

// The body at rest, centred at the top of the rect, so a running transition meets the
// target body's size.
struct SettledHitShape {
    platform::ui::Size settled;
    bool expanded = false;
    bool hasDudid = false;
    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
    bool operator==(const SettledHitShape&) const = default;
};

}  // namespace quillbay
