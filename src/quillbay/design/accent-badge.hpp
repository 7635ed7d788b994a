#pragma once
// The accent pill's chrome and the two badges made of it: the accent badge and the
// "Copied" badge that springs in.

#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

// Turns a label into an accent pill: filled, dark ink on the accent; else the accent on a
// faint plate of it. The title is never cut.
platform::ui::View accentPillChrome(platform::ui::View label, platform::ui::Color accent, bool filled);

struct AccentBadge {
    std::string title;
    std::string systemImage;
    platform::ui::Color accent;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const AccentBadge&) const = default;
};

// A checkmark badge that grows from 60 % while fading in when it comes on screen; whole at
// once with reduce motion and offscreen.
struct CopiedBadge {
    std::string title;
    platform::ui::Color accent;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const CopiedBadge&) const = default;
    static constexpr double enteringScale = 0.6;
};

}  // namespace quillbay
