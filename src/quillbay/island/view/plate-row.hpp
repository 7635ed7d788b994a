#pragma once
// The idle recorder's row that decides whether the next recording also captures the screen.

#include <functional>
#include "platform/ui/view.hpp"

namespace quillbay {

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
