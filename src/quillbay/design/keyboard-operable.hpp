#pragma once
// The keyboard side of a window's buttons: a control bound to the window's focus state,
// reached by Tab, pressed by Space (the view layer's buttons are both), with a focus ring
// while it has the focus and the window shows rings; and the default button, which
// Return presses wherever the focus is.

#include <functional>
#include <optional>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct KeyboardOperable {
    bool focused = false;                     // the window's focus is this control
    std::function<void(bool)> focusChanged;   // Tab moved the focus to it (true) or away (false)
    bool ringVisible = false;
    double cornerRadius = 8;                  // of the control's own shape
    std::function<void()> perform;            // what Space does, when the control is no button

    // For a window whose focus state names its controls: the control gains the focus as
    // control, and the state clears when the focus leaves it.
    template <class Control>
    static KeyboardOperable bound(Control control, const platform::ui::State<std::optional<Control>>& focus, bool ringVisible,
                                  double cornerRadius, std::function<void()> perform) {
        return {focus.get() == control,
                [control, focus](bool gained) {
                    if (gained) focus.set(control);
                    else if (focus.get() == control) focus.set(std::nullopt);
                },
                ringVisible, cornerRadius, std::move(perform)};
    }

    // A button of the view layer takes the focus and Space itself; other content is made
    // focusable here, with Space calling perform.
    platform::ui::View modify(platform::ui::View content, bool isButton = true) const;

    static constexpr double ringOutset = 4;
    static constexpr double ringWidth = 2;
};

struct DefaultAction {
    bool enabled = false;
    platform::ui::View modify(platform::ui::View button) const;
};

}  // namespace quillbay
