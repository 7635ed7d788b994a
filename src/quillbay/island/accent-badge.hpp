#pragma once
// A filled pill in an accent colour with a symbol and a title, and the badge that confirms
// a copy: the pill with a check that springs in when it first comes on screen (at once with
// reduce motion and in offscreen renders).

#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct AccentBadge {
    std::string title;
    std::string systemImage;  // a symbol name
    platform::ui::Color accent;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const AccentBadge&) const = default;

    static constexpr double height = 16;
};

struct CopiedBadge {
    std::string title;
    platform::ui::Color accent;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const CopiedBadge&) const = default;

    static constexpr double startScale = 0.6;  // of its size, before it has appeared
    static constexpr double springResponse = 0.32;  // seconds
    static constexpr double springDamping = 0.6;
    static constexpr double reducedSeconds = 0.15;  // the ease-out under reduce motion
};

}  // namespace quillbay
