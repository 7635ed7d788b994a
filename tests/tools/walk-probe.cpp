// The walks in real windows on the display in $DISPLAY, with the hooks their tests need:
//   walk-probe updates-walk [ARGS…]      the Updates walk as `quillbay --render --updates-walk ARGS`
//   walk-probe onboarding-walk [ARGS…]   the onboarding walk as `quillbay --onboarding-walk ARGS`
//   walk-probe isolation                 a walk whose only section writes the user's own defaults
//   walk-probe broken-view               one Updates state measured against a view with faults
//   walk-probe focus                     which control holds the focus after the host moves it
//   walk-probe windows                   keys, clicks, colours and the stacking of real windows
// The walks exit with their own status; the other cases print what they read, one fact a
// line, and exit 0 (2 on bad usage).

#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/harness/ax-element.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/harness/updates-shots.hpp"
#include "quillbay/harness/updates-walk.hpp"
#include "quillbay/harness/walk-fixtures.hpp"

using namespace platform::ui;
using namespace quillbay::harness;
namespace Walk = OnboardingWalk;

namespace {

void print(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string flag(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "none"; }

std::unique_ptr<Window> shown(View view, Size size, bool activating) {
    auto window = std::make_unique<Window>(std::move(view), size, "walk probe");
    window->setFixedSize();
    window->centre();
    window->show(activating);
    Walk::pumpUntil([&] { return !AXElement::hostOf(*window).children().empty(); }, 3.0);
    Walk::pump(0.05);
    return window;
}

// The Updates window's layout in outline, with three faults: Close 3 points past the
// window's bottom, an image exposed, a heading too many.
int brokenView() {
    // The first state with a footer of its action and Close and no buttons on its card.
    UpdatesShot shot;
    ::updates::UpdatesReport report;
    for (const UpdatesShot& each : updatesShots()) {
        report = ::updates::UpdatesReport::resolve(each.facts.status, each.facts.install, each.facts.offeredVersion, each.facts.notes);
        shot = each;
        if (report.showsClose() && report.updateInline.empty()) break;
    }
    print("state " + shot.name);
    const View header = VStack({Text("Quillbay").accessibilityAddTraits(AccessibilityTrait::heading),
                                Text("Version 0.4.2")},
                               HorizontalAlignment::center, 4)
                            .accessibilityElement(AccessibilityChildren::contain);
    const View card = VStack({Text(report.update.title()).accessibilityAddTraits(AccessibilityTrait::heading),
                              Text("Release notes").accessibilityAddTraits(AccessibilityTrait::heading),
                              SymbolImage("checkmark").accessibilityLabel("Up-to-date mark")},
                             HorizontalAlignment::center, 4)
                          .accessibilityElement(AccessibilityChildren::contain);
    const View band = ScrollView(VStack({header, card}, HorizontalAlignment::center, 16).padding(16).frame(FrameSpec().maxWidth(1e9)),
                                 Axis::vertical)
                          .frame(std::nullopt, 540);
    const View footer = HStack({Button([] {}, Text(::updates::UpdatesReport::label(report.primary))).frame(80, 26),
                                // Its label stands 5 points above the row's bottom, 16 above the window's.
                                Button([] {}, Text("Close")).frame(80, 26).offset(0, 24)},
                               VerticalAlignment::center, 8)
                            .frame(std::nullopt, 26)
                            .padding(EdgeInsets{0, 0, 16, 0});
    auto window = shown(VStack({band, Spacer(), footer}, HorizontalAlignment::center, 0).frame(560, 624), {560, 624}, false);
    const UpdatesWalk::Measurement measurement = UpdatesWalk::measure(AXElement::hostOf(*window), *window, shot);
    print("controls " + std::to_string(measurement.controls));
    print("footer " + Walk::format(measurement.footerGap));
    for (const std::string& problem : measurement.problems) print("problem " + problem);
    const Rect content = window->screenFrame();
    for (const auto& [element, clip] : AXElement::hostOf(*window).flattened(content))
        if (const auto frame = element.frame())
            print("frame " + element.role() + " " + element.label() + " " + Walk::format(frame->y - content.y) + " " +
                  Walk::format(frame->height));
    return 0;
}

int isolation() {
    const UpdatesWalk::Sections sections{[](const std::optional<std::filesystem::path>&) {
                                             platform::UserDefaults::standard()->setBool("com.tarnwick.dudid.walkProbe", true);
                                             return SectionResult{"reachability", 1, 1};
                                         },
                                         [] { return SectionResult{"keyboard", 0, 0}; }};
    return UpdatesWalk::run({"walk-probe", "--render", "--updates-walk"}, sections);
}

int focus() {
    const View view = VStack({Text("Choices").accessibilityAddTraits(AccessibilityTrait::heading),
                              HStack({Button([] {}, Text("First")), Button([] {}, Text("Second"))}, VerticalAlignment::center, 8),
                              Button([] {}, Text("Third"))},
                             HorizontalAlignment::center, 12)
                          .frame(300, 200);
    auto window = shown(view, {300, 200}, true);
    Walk::pumpUntil([&] { return window->isKey(); }, 2.0);
    print("key " + flag(window->isKey()));
    const auto before = AXElement::focusedControl();
    print("before " + (before ? before->label() : std::string("none")));
    print("focused before " + (AXElement::focused() ? AXElement::focused()->subrole() : std::string("none")));
    for (int step = 1; step <= 3; ++step) {
        window->host().moveFocus(true);
        Walk::pump(0.02);
        const auto control = AXElement::focusedControl();
        print("after " + std::to_string(step) + " " + (control ? control->label() + " " + control->role() : std::string("none")));
    }
    return 0;
}

int windows() {
    int presses = 0;
    std::vector<std::string> keys;
    const View view = VStack({Button([&] { ++presses; }, Text("Press me")).frame(120, 40),
                              ColorFill(Color::rgb255(200, 30, 40)).frame(100, 100)},
                             HorizontalAlignment::center, 20)
                          .frame(300, 240)
                          .background(ColorFill(Color::rgb255(10, 20, 30)))
                          .onKeyPress([&](const KeyPress& key) {
                              keys.push_back(key.text + (key.control ? "+control" : ""));
                              return true;
                          });
    auto window = shown(view, {300, 240}, false);
    print("frontmost: " + flag(Walk::isFrontmost(*window)));
    print("key before: " + flag(window->isKey()));
    const auto button = AXElement::hostOf(*window).find("Press me", AXElement::interactiveRoles());
    print("button: " + flag(button.has_value()));
    print("click: " + flag(button ? Walk::click(*button, *window) : std::nullopt));
    print("presses: " + std::to_string(presses));
    print("clicks: " + std::to_string(Walk::clicks()));
    print("key w: " + flag(Walk::key("w", Walk::KeyCode::w, *window, true)));
    print("key unknown: " + flag(Walk::key("x", 99, *window)));
    for (const std::string& each : keys) print("heard: " + each);
    if (const auto picture = Walk::bitmap(*window)) {
        print("bitmap: " + std::to_string(picture->width()) + "x" + std::to_string(picture->height()));
        const auto report = [&](const char* where, Point point) {
            const auto rgb = Walk::colour(*picture, point, *window);
            print(std::string("colour ") + where + ": " +
                  (rgb ? std::to_string(int(std::lround(rgb->red * 255))) + "," + std::to_string(int(std::lround(rgb->green * 255))) + "," +
                             std::to_string(int(std::lround(rgb->blue * 255)))
                       : std::string("none")));
        };
        report("corner", {0, 0});
        report("red", {150, 150});
        report("right-edge", {300, 10});
        report("bottom-edge", {10, 240});
        report("inside-bottom", {299.5, 239.5});
    }
    // A second ordinary window over the first takes the front.
    auto other = shown(ColorFill(Color::rgb255(0, 0, 0)).frame(200, 200), {200, 200}, false);
    Walk::pump(0.1);
    print("frontmost under another: " + flag(Walk::isFrontmost(*window)));
    print("other frontmost: " + flag(Walk::isFrontmost(*other)));
    print("focus state: " + Walk::focusState(*window, button));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 2) {
        std::cerr << "usage: walk-probe updates-walk|onboarding-walk|isolation|broken-view|focus|windows [ARGS…]\n";
        return 2;
    }
    const std::string which = arguments[1];
    std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
    if (which == "updates-walk") {
        std::vector<std::string> line = {"walk-probe", "--render", "--updates-walk"};
        line.insert(line.end(), rest.begin(), rest.end());
        return UpdatesWalk::run(line);
    }
    if (which == "onboarding-walk") {
        std::vector<std::string> line = {"walk-probe", "--onboarding-walk"};
        line.insert(line.end(), rest.begin(), rest.end());
        return Walk::run(line);
    }
    if (!Walk::prepareWindowSystem()) return 1;
    if (which == "isolation") return isolation();
    if (which == "broken-view") return brokenView();
    if (which == "focus") return focus();
    if (which == "windows") return windows();
    std::cerr << "walk-probe: no case " << which << "\n";
    return 2;
}
