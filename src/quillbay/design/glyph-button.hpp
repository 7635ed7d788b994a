#pragma once
// The standard small symbol button: a symbol in an 18-point square that lights up under
// the pointer.

#include <functional>
#include <string>

#include "platform/ui/view.hpp"

namespace quillbay {

struct GlyphButton {
    std::string symbol;            // a symbol name
    std::string help;              // the help tag shown on hover, and the name read out
    std::function<void()> action;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }

    static constexpr double side = 18;
    static constexpr double cornerRadius = 5;
};

}  // namespace quillbay
