#pragma once
// A row with an icon on a small tinted plate, a title, a subtitle of up to two lines and
// optional trailing content, on a rounded background; and the idle recorder's row that
// decides whether the next recording also captures the screen.

#include <functional>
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

// The switch row while screen-recording access is held, else the blocked row with its
// Allow button (openSettings: what Allow does; none: the Screen Recording settings).
struct ScreenCaptureToggle {
    bool isOn = false;
    std::function<void(bool)> setOn;
    bool granted = true;
    std::function<void()> openSettings;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
