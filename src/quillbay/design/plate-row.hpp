#pragma once
// A row with an icon on a small tinted plate, a title, a subtitle of up to two lines and
// optional trailing content, on a rounded background.

#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct PlateRow {
    std::string icon;  // a symbol name
    platform::ui::Color iconTint;
    platform::ui::Color plateFill;
    std::string title;
    std::string subtitle;
    platform::ui::Color background;
    platform::ui::View trailing;  // none: nothing after the 4 pt gap
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
