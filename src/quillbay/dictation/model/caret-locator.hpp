#pragma once
// Where the text caret of the focused application is, so that the pill sits beside it,
// and what is known of the focused element, so that dictation refuses password fields.
// The caret, else the focused element's frame, else the pointer: every question asked of
// another application over the accessibility bus waits at most 0.2 s for its answer, and
// none of these fails. Main thread only.

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>

#include "dictation/anchor.hpp"
#include "dictation/password-field-policy.hpp"
#include "platform/input/accessibility.hpp"

namespace quillbay::dictation::CaretLocator {

// The bus's name of the role that reads as the secure text field subrole.
inline constexpr const char* passwordRole = "password text";

// Without the accessibility bus the pill goes to the pointer's screen and a password field
// is told only by another client holding the keyboard; each is traced once.
inline constexpr const char* pillWithoutBus = "no accessibility bus: the dictation pill follows the pointer";
inline constexpr const char* passwordWithoutBus =
    "no accessibility bus: a password field is told only by another client holding the keyboard";

// The lines already traced, shared by every copy of one set of effects (and by all the
// live ones).
struct TracedLines {
    std::mutex lock;
    std::set<std::string> lines;
};

struct Effects {
    std::shared_ptr<platform::input::Accessibility> accessibility;
    // Points; the primary screen's top edge, where the bus's y axis starts (0 without screens).
    std::function<double()> primaryScreenHeight;
    // The pointer in screen coordinates (y up, as Anchor).
    std::function<platform::ui::Point()> mouseLocation;
    std::function<void(const std::string& line)> trace = {};  // none traces nothing
    std::shared_ptr<TracedLines> traced = std::make_shared<TracedLines>();

    static Effects live();
};

::dictation::Anchor anchor(const Effects& effects);
::dictation::PasswordFieldPolicy::Focus focus(const Effects& effects);
// The focused element's role on the bus ("terminal", "text", ...); none when no focused
// element is found.
std::optional<std::string> focusedRole(const Effects& effects);

// A rectangle of the bus (y down from the primary screen's top) in screen coordinates.
platform::ui::Rect flip(const platform::ui::Rect& rect, double primaryScreenHeight);

}  // namespace quillbay::dictation::CaretLocator
