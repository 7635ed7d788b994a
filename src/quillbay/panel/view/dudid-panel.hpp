#pragma once
// The window the notch panel lives in: a floating window at the top of the screen, clear
// where nothing is drawn, on every desktop, that takes the keyboard only when a text field
// in it asks. The controller sees it through this interface; the live one is a
// platform::ui::PanelWindow, tests pass their own.

#include <functional>
#include <memory>
#include <optional>

#include "platform/ui/geometry.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui {
class PanelWindow;
}

namespace quillbay {

class DudidPanel {
public:
    virtual ~DudidPanel() = default;

    virtual platform::ui::ViewHost& host() = 0;
    // Screen coordinates (y up).
    virtual platform::ui::Rect frame() const = 0;
    virtual void setFrame(const platform::ui::Rect& frame) = 0;
    // Shows it above the other windows without taking the keyboard.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // Takes the keyboard (the application may still be inactive).
    virtual void makeKeyAndOrderFront() = 0;
    // Gives the keyboard back, staying on screen.
    virtual void resignKey() = 0;
    virtual bool isKey() const = 0;
    virtual int level() const = 0;
    // Where it takes clicks, in its own points (y down); none: everywhere.
    virtual void setInputRegion(std::optional<platform::ui::Rect> region) = 0;
    // Told when the pointer enters (true) or leaves (false) where the panel takes clicks.
    virtual void onPointerInside(std::function<void(bool inside)> observer) = 0;

    // A text field of the panel is being edited: the panel has the keyboard and its focused
    // element is a text field.
    virtual bool editingText() { return isKey() && host().editingText(); }
    // One of its context menus is open (the menu holds the pointer, not the panel).
    virtual bool menuShowing() { return false; }

    // The floating window itself, for the windows stacked with it; none in tests.
    virtual platform::ui::PanelWindow* floatingWindow() { return nullptr; }

    // The live floating window, hidden, showing content.
    static std::unique_ptr<DudidPanel> window(platform::ui::View content);
};

}  // namespace quillbay
