/*
 * Answers three questions about the focused element: where to put the pill, whether the field
 * takes a password, and what its role is. Each starts with the same element lookup and reaches the
 * outside world through Effects, whose functions a caller can replace. Positions from the bus have
 * y growing downwards and are flipped before they are returned.
 */
#include "quillbay/dictation/model/caret-locator.hpp"

#include <optional>

#include "platform/capture/screen-grabber.hpp"
#include "platform/input/pointer.hpp"
#include "quillbay/program/trace.hpp"

namespace quillbay::dictation {
namespace {

// The tracker's element, else a search of the frontmost application.
std::shared_ptr<platform::input::AccessibleElement> focusedElement(const CaretLocator::Effects& effects) {
    // The application is searched only when the tracker has no element. A null result means that
    // neither way found one.
    if (auto element = effects.accessibility->focusedElement()) return element;
    if (auto process = effects.accessibility->frontmostProcess()) return effects.accessibility->focusedElement(*process);
    return nullptr;
}

void traceOnce(const CaretLocator::Effects& effects, const char* line) {
    // Without a trace function the line is not marked as traced either.
    if (!effects.trace || !effects.traced) return;
    {
        // The lock covers only the set and is released before the trace function runs, so a slow
        // one holds up no other caller.
        std::lock_guard guard(effects.traced->lock);
        if (!effects.traced->lines.insert(line).second) return;
    }
    effects.trace(line);
}

// The primary display comes first.
double primaryDisplayHeight() {
    // No displays and a failed grabber both give 0, so callers get a number and no exception.
    try {
        auto displays = platform::makeX11ScreenGrabber()->displays();
        return displays.empty() ? 0 : displays.front().height;
    } catch (const platform::ScreenGrabberError&) {
        return 0;
    }
}

}  // namespace

CaretLocator::Effects CaretLocator::Effects::live() {
    Effects effects;
    effects.accessibility = platform::input::Accessibility::live();
    // The function itself is stored, not its result, so the height is measured afresh each time it
    // is asked for.
    effects.primaryScreenHeight = primaryDisplayHeight;
    effects.mouseLocation = [] {
        const auto pointer = platform::input::pointerLocation().value_or(platform::ui::Point{});
        // Turns the pointer's y upwards: on a display 1080 high, 100 from the top becomes 980.
        return platform::ui::Point{pointer.x, primaryDisplayHeight() - pointer.y};
    };
    effects.trace = [](const std::string& line) { program::Trace::log([&line] { return line; }); };
    // Once for the process, however many live effects there are.
    static const auto traced = std::make_shared<TracedLines>();
    // Replaces the separate set that each Effects gets by default.
    effects.traced = traced;
    return effects;
}

platform::ui::Rect CaretLocator::flip(const platform::ui::Rect& rect, double primaryScreenHeight) {
    // The bottom edge becomes the new origin: with a height of 1080, a rectangle from y 100 to 120
    // starts at 1080 - 120 = 960 and keeps its size.
    return {rect.minX(), primaryScreenHeight - rect.maxY(), rect.width, rect.height};
}

::dictation::Anchor CaretLocator::anchor(const Effects& effects) {
    using Kind = ::dictation::Anchor::Kind;
    if (auto element = focusedElement(effects)) {
        // A caret without height counts as not found, and the element's frame is tried next.
        if (auto caret = element->caretRect(); caret && caret->height > 0)
            return {Kind::caret, flip(*caret, effects.primaryScreenHeight())};
        if (auto frame = element->frame(); frame && frame->width > 0)
            return {Kind::element, flip(*frame, effects.primaryScreenHeight())};
    }
    // Traced only when the bus is out of reach; a working bus with no usable element falls back to
    // the pointer silently.
    if (!effects.accessibility->reachable()) traceOnce(effects, pillWithoutBus);
    const platform::ui::Point mouse = effects.mouseLocation();
    return {Kind::mouse, platform::ui::Rect(mouse.x, mouse.y, 0, 0)};
}

::dictation::PasswordFieldPolicy::Focus CaretLocator::focus(const Effects& effects) {
    using Focus = ::dictation::PasswordFieldPolicy::Focus;
    auto element = focusedElement(effects);
    // No element is reported as unreadable, which stays distinct from a field that was found and
    // has no subrole.
    if (!element) {
        if (!effects.accessibility->reachable()) traceOnce(effects, passwordWithoutBus);
        return Focus::unreadable();
    }
    // The other platform's text fields carry no subrole; only a secure one has one.
    if (element->role() == passwordRole) return Focus::field(::dictation::PasswordFieldPolicy::secureTextFieldSubrole);
    return Focus::field(std::nullopt);
}

std::optional<std::string> CaretLocator::focusedRole(const Effects& effects) {
    auto element = focusedElement(effects);
    if (!element) return std::nullopt;
    return element->role();
}

}  // namespace quillbay::dictation
