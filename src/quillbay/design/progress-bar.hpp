#pragma once
// A bar of progress: a capsule track across its width and, from the leading edge, a
// capsule of the tint as wide as the fraction (clamped to 0...1). It is as high as the
// caller makes it and does not animate by itself.

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct ProgressBar {
    double fraction = 0;
    platform::ui::Color tint;
    platform::ui::Color track;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
