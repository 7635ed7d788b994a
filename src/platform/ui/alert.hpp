#pragma once
// An application-modal alert kept above every window: a message, its informative text and
// buttons in order, the first the default. Runs the event loop until a button is chosen.
// On X11 it is raised through the window manager as the user's own request.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct Alert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // at least one
    std::optional<std::size_t> cancelButton;  // chosen by Escape or by closing the alert; none: the first
};

// The index of the button chosen.
std::size_t runAlert(const Alert& alert);

}  // namespace platform::ui
