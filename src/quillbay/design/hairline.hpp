#pragma once
// A divider: one point high, as wide as offered.

#include "platform/ui/view.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

struct Hairline {
    platform::ui::View body() const {
        return platform::ui::ColorFill(Ink::ghost.opacity(0.8)).frame(std::nullopt, 1.0);
    }
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
