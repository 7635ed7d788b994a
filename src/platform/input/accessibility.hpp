#pragma once
// The focused element of the desktop, from the accessibility bus (AT-SPI): a tracker that
// follows focus changes, and a search of an application for its focused element. Every
// message to an application waits at most 0.2 s for the answer. Rectangles are in the X
// root window's coordinates (origin at the top left, y growing downwards). The fake one
// is for tests.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/geometry.hpp"

namespace platform::input {

class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // The caret's rectangle (the character at the caret, else the end of the one before).
    virtual std::optional<ui::Rect> caretRect() = 0;
    virtual std::optional<ui::Rect> frame() = 0;
    // The element's role name on the bus ("text", "password text", ...).
    virtual std::optional<std::string> role() = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether the accessibility bus answers.
    virtual bool reachable() = 0;
    // The element that last took the focus, while it still has it.
    virtual std::shared_ptr<AccessibleElement> focusedElement() = 0;
    // The focused element of the application of this process, searched for.
    virtual std::shared_ptr<AccessibleElement> focusedElement(int processId) = 0;
    // The process of the window manager's active window.
    virtual std::optional<int> frontmostProcess() = 0;

    // The process's one tracker, following focus from its first use.
    static std::shared_ptr<Accessibility> live();
};

}  // namespace platform::input
