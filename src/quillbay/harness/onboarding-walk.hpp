#pragma once
// The onboarding walk (`quillbay --onboarding-walk [--out DIR] [--pointer]`): the real
// first-run window driven inside the process, with real windows on the screen, through the
// accessibility tree, posted keys and clicks, and fake dependencies (walk-fixtures.hpp). Its
// sections run in a fixed order; then it proves the user's real preferences were not
// touched, prints a summary and ends with 0 when everything passed, else 1.
//
// Here: the driver and the helpers that drive windows by hand, which the Updates walk and
// the Ask-AI self-check use too; the sections are walk-sections.hpp. Everything runs on the main thread; every wait serves the event
// loop in short slices until its condition holds or its time is up, and never sleeps.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/wcag-contrast.hpp"
#include "quillbay/harness/ax-element.hpp"

namespace platform::ui {
class Window;
}

namespace quillbay::harness {

// What one section of a walk found: its name, and how many of its checks passed of how many.
struct SectionResult {
    std::string name;
    int passed = 0;
    int total = 0;
    bool operator==(const SectionResult&) const = default;
};

// The report's column rule: text followed by blanks up to width characters, or by one
// blank when it has width characters or more.
std::string pad(const std::string& text, std::size_t width);
// The text in double quotes, as the reports name labels.
std::string inQuotes(const std::string& text);
// The whole text as a decimal integer; none for anything else.
std::optional<long long> integerValue(const std::optional<std::string>& text);

}  // namespace quillbay::harness

namespace quillbay::harness::OnboardingWalk {

// Serves the event loop for seconds in slices of 0.005 s; at least one slice.
void pump(double seconds);
// Whether condition held within timeout seconds: checked first, then after every 0.01 s of
// events. A condition that holds at once serves no event.
bool pumpUntil(const std::function<bool()>& condition, double timeout);

// The keys the walks press, by the key codes their tables are written in; each stands for
// one X keysym (see keysym).
namespace KeyCode {
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t w = 13;
inline constexpr std::uint16_t tab = 48;
inline constexpr std::uint16_t space = 49;
}  // namespace KeyCode
// The X keysym of a key code; none for a code the walks do not press.
std::optional<std::uint32_t> keysym(std::uint16_t code);

// Posts a key press to the window through the application's event queue, so that the
// window's own key path runs: the window takes the keyboard first (waiting up to 2.0 s),
// then a key-down and a key-up follow, 0.04 s of events after each. Control stands for the
// other platform's Command. True when the window kept the keyboard and the application
// stayed active throughout, false when it lost them, none when it never got them.
std::optional<bool> key(const std::string& characters, std::uint16_t code, platform::ui::Window& window, bool control = false);
// Only the key-down, with no wait for the keyboard; false when the event could not be made.
bool postKeyDown(const std::string& characters, std::uint16_t code, platform::ui::Window& window, bool control = false);
// A left click at the centre of the element's frame, posted as key presses are, 0.03 s of
// events after each of its two events.
std::optional<bool> click(const AXElement& element, platform::ui::Window& window);
// Synthetic clicks so far in this process; each click's two events carry its number.
int clicks();
// Who has the keyboard and what lies under the element's centre, for a failure line:
// "[key …, active …, frontmost …, hit-test at (x, y) finds …]".
std::string focusState(platform::ui::Window& window, const std::optional<AXElement>& element);

// The window's pixels as it draws them now; none when it cannot draw.
std::optional<platform::ui::Image> bitmap(platform::ui::Window& window);
// The colour of the pixel under a point of the window (points from its top-left corner),
// scaled to the bitmap's pixels; none outside the bitmap.
std::optional<WCAGContrast::RGB> colour(const platform::ui::Image& bitmap, platform::ui::Point point, const platform::ui::Window& window);

// How a focus ring stands out: the smallest contrast ratio, over four points 3 points
// outside the middle of each edge of the control's frame (screen points), between the
// window now and the window before any control had the focus; 1 where a colour cannot be
// read.
double ringContrast(const platform::ui::Image& now, const platform::ui::Image& before, const platform::ui::Rect& control,
                    const platform::ui::Window& window);

// A number of points: a whole number without a decimal point (-0 as 0), anything else with
// one decimal; "inf" and "-inf" for the infinities.
std::string format(double points);

// Whether the window is the front one of the ordinary windows on the screen: the first in
// the X stacking order that is mapped, not placed past the window manager, not transparent
// and at least 40 × 40 points.
bool isFrontmost(const platform::ui::Window& window);

// "<domain>:<key>" to the stored value as JSON text.
using PreferenceSnapshot = std::map<std::string, std::string>;
// The domains the walks prove untouched: the application's own, and the domain named after
// the process when that is another.
std::vector<std::string> realPreferenceDomains();
// What those domains hold now, read from their files; nothing is written.
PreferenceSnapshot realPreferences();
// The keys whose values differ (a key on one side only included), in ascending order.
std::vector<std::string> changedKeys(const PreferenceSnapshot& before, const PreferenceSnapshot& after);

// The walks show real windows: true with the X display ready for them, else false with
// "quillbay: <what is wrong>" on standard error. Call before anything draws.
bool prepareWindowSystem();

// One line of a walk's report on standard output.
void say(const std::string& line);
// The summary block of a walk's results and its verdict line ("<walk> passed" or
// "<walk> FAILED"); whether every result passed all it counted.
bool printSummary(const std::vector<SectionResult>& results, const std::string& walk);

// What the sections are given.
struct Options {
    std::optional<std::filesystem::path> out;  // where section 1 writes a picture per pose
    bool pointer = false;  // section 2 walks by clicks as well as by accessibility presses
};
using Section = std::function<SectionResult(const Options&)>;
// The sections of the walk, in their order.
std::vector<Section> liveSections();

// The mode; arguments are the whole command line.
int run(const std::vector<std::string>& arguments, const std::vector<Section>& sections = liveSections());

}  // namespace quillbay::harness::OnboardingWalk
