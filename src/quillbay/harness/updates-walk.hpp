#pragma once
// The Updates window walk (`quillbay --render --updates-walk [--keyboard] [--out DIR]`): the
// real Updates window content opened once per posed state in a live window on the screen,
// read back through the accessibility tree and checked the way a user without a pointer
// meets it: roles, frames, headings, where the footer sits, the content's height, and with
// --keyboard the keys Return, Escape, Ctrl-W, Tab and Space and the focus ring's contrast.
// One line per check, a summary and a verdict; the user's real preferences stay untouched,
// and the isolation line proves it. Main thread only; every wait serves the event loop.

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillbay/harness/ax-element.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "updates/updates-report.hpp"

namespace platform::ui {
class Window;
}

namespace quillbay::harness::UpdatesWalk {

using Action = updates::UpdatesReport::Action;

// The case name of an action, as the keyboard lines print it ("install", "done", …).
std::string name(Action action);

// What one state measured.
struct Measurement {
    int controls = 0;  // interactive elements with a frame
    std::vector<std::string> problems;  // in the order found
    // Points from the lowest footer control's bottom edge up to the window's bottom edge.
    double footerGap = std::numeric_limits<double>::infinity();
    // Points of the scroll band the content leaves unused.
    double spare = std::numeric_limits<double>::infinity();
};

// A state in its window; the view's actions go to actions, in order.
struct StateWindow {
    std::unique_ptr<platform::ui::Window> window;
    AXElement host;
    std::shared_ptr<std::vector<Action>> actions;
};
StateWindow open(const UpdatesShot& shot, bool activating);

// The state's controls, footer, scroll band, headings and images, read from root (the
// window's host) in the live window; content is where the window shows its content on the
// screen.
Measurement measure(const AXElement& root, const platform::ui::Rect& content, const UpdatesShot& shot);
Measurement measure(const AXElement& root, const platform::ui::Window& window, const UpdatesShot& shot);
// Every state of updatesShots(), a snapshot of each in out when given.
SectionResult reachability(const std::optional<std::filesystem::path>& out);
// Return, Escape and Ctrl-W, then Tab, the rings and Space, in three states.
SectionResult keyboard();
// The Tab check of one state: focus order, rings, the wrap and Space; true without a problem.
bool tabOrder(const UpdatesShot& shot);

// The sections the run composes.
struct Sections {
    std::function<SectionResult(const std::optional<std::filesystem::path>& out)> reachability;
    std::function<SectionResult()> keyboard;
    static Sections live();
};

// The mode; arguments are the whole command line.
int run(const std::vector<std::string>& arguments, const Sections& sections = Sections::live());

}  // namespace quillbay::harness::UpdatesWalk
