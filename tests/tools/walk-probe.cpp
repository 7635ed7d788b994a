// The walks in real windows on the display in $DISPLAY, with the hooks their tests need:
//   walk-probe section N [--pointer]     section N of the onboarding walk alone
//   walk-probe broken-walk               section 2 over a tour whose preferences never move on
//   walk-probe broken-close              section 3 over a store that loses the completed version
//   walk-probe broken-keyboard           section 4 over a dictation step Tab skips a control of
//   walk-probe broken-resume             section 6 over a relaunch that reads the step before
//   walk-probe stores                    sections 3 and 6, then every fake store they used
//   walk-probe isolation                 a walk whose only section writes the user's own defaults
//   walk-probe broken-view               one Updates state measured against a view with faults
//   walk-probe focus                     which control holds the focus after the host moves it
//   walk-probe windows                   keys, clicks, colours and the stacking of real windows
// The walks and sections print their own lines (a section ends with "result NAME P/T");
// the other cases print what they read, one fact a line, and exit 0 (2 on bad usage).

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
#include "quillbay/harness/walk-sections.hpp"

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

// A store in front of the walk's fake that changes what passes through.
class AlteredStore : public platform::DefaultsStore {
public:
    explicit AlteredStore(std::shared_ptr<platform::DefaultsStore> inner) : inner_(std::move(inner)) {}
    std::function<bool(std::string_view key)> dropsWritesOf = [](std::string_view) { return false; };
    std::function<std::optional<std::string>(std::string_view key, std::optional<std::string>)> readsString =
        [](std::string_view, std::optional<std::string> text) { return text; };

    std::optional<platform::JsonValue> object(std::string_view key) const override { return inner_->object(key); }
    std::optional<bool> boolean(std::string_view key) const override { return inner_->boolean(key); }
    std::optional<std::string> string(std::string_view key) const override { return readsString(key, inner_->string(key)); }
    void set(std::string_view key, platform::JsonValue value) override {
        if (!dropsWritesOf(key)) inner_->set(key, std::move(value));
    }
    void remove(std::string_view key) override { inner_->remove(key); }
    void synchronize() override { inner_->synchronize(); }

private:
    std::shared_ptr<platform::DefaultsStore> inner_;
};

void printResult(const SectionResult& result) {
    print("result " + result.name + " " + std::to_string(result.passed) + "/" + std::to_string(result.total));
}

int section(const std::vector<std::string>& rest) {
    if (rest.empty()) return 2;
    const std::size_t number = std::stoul(rest.front());
    const auto all = Walk::sections({});
    if (number < 1 || number > all.size()) return 2;
    Walk::Options options;
    options.pointer = std::find(rest.begin(), rest.end(), "--pointer") != rest.end();
    printResult(all[number - 1](options));
    return 0;
}

// The preferences step of a tour whose microphone and screen recording are granted never
// moves on: its login item always refuses.
int brokenWalk() {
    Walk::Hooks hooks;
    hooks.dependencies = [](quillbay::OnboardingWindow::Dependencies& dependencies) {
        const auto readings = dependencies.readings();
        if (readings.microphone != Walk::Access::granted || readings.screenRecording != Walk::ScreenRecordingPreview::granted) return;
        dependencies.effects.setLoginItemEnabled = [](bool) { return quillbay::program::LoginItem::Failure{"refused by the test"}; };
    };
    printResult(Walk::walk({Walk::PressMethod::accessibility}, hooks));
    return 0;
}

int brokenClose() {
    Walk::Hooks hooks;
    hooks.dependencies = [](quillbay::OnboardingWindow::Dependencies& dependencies) {
        auto store = std::make_shared<AlteredStore>(dependencies.defaults);
        store->dropsWritesOf = [](std::string_view key) { return key == quillbay::OnboardingWindow::completedVersionKey; };
        dependencies.defaults = store;
    };
    printResult(Walk::closing(hooks));
    return 0;
}

// The dictation step's stand-in: its title and counter, "Turn on" a button without a
// ring (not even the view layer's), "Not now" pressable but out of Tab's reach, and no
// default button.
int brokenKeyboard() {
    Walk::Hooks hooks;
    hooks.poseView = [](const Walk::Pose& pose, const quillbay::OnboardingView& view) -> View {
        if (pose.step != quillbay::OnboardingStep::dictation) return view;
        return VStack({Text(Walk::stepTitle(pose.step)).accessibilityAddTraits(AccessibilityTrait::heading),
                       Text(Walk::stepCounter(pose.step)),
                       HStack({Button(view.onGrantAccessibility, Text("Turn on")).focusEffectDisabled(),
                               Text("Not now").accessibilityRole(AccessibilityRole::button).accessibilityAction("press", view.onAdvance)},
                              VerticalAlignment::center, 8)},
                      HorizontalAlignment::center, 16)
            .frame(560, 488)
            .background(ColorFill(Color::rgb255(0, 0, 0)));
    };
    printResult(Walk::keyboard(hooks));
    return 0;
}

// A relaunch reads the step before the stored one.
int brokenResume() {
    Walk::Hooks hooks;
    hooks.dependencies = [](quillbay::OnboardingWindow::Dependencies& dependencies) {
        if (!dependencies.activates) return;  // the walk's relaunches take the keyboard, its first launches do not
        auto store = std::make_shared<AlteredStore>(dependencies.defaults);
        store->readsString = [](std::string_view key, std::optional<std::string> text) -> std::optional<std::string> {
            if (key != quillbay::OnboardingWindow::stepKey || !text) return text;
            const auto step = quillbay::OnboardingStep::fromStored(*text);
            if (!step || step->index() == 0) return text;
            return std::string(quillbay::OnboardingStep::allCases()[static_cast<std::size_t>(step->index() - 1)].rawValue());
        };
        dependencies.defaults = store;
    };
    printResult(Walk::resumeAfterTermination(hooks));
    return 0;
}

// Every fake store sections 3 and 6 used, in order: each key, its value (none once
// removed) and how many times it was written.
int stores() {
    std::vector<std::shared_ptr<Walk::QuillDefaults>> used;
    Walk::Hooks hooks;
    hooks.dependencies = [&used](quillbay::OnboardingWindow::Dependencies& dependencies) {
        auto store = std::dynamic_pointer_cast<Walk::QuillDefaults>(dependencies.defaults);
        if (store && std::find(used.begin(), used.end(), store) == used.end()) used.push_back(store);
    };
    const auto show = [&](const char* name) {
        for (std::size_t i = 0; i < used.size(); ++i) {
            std::string line = std::string(name) + " " + std::to_string(i + 1) + ":";
            for (const auto& [key, writes] : used[i]->writeCounts()) {
                const auto value = used[i]->object(key);
                line += " " + key.substr(key.rfind('.') + 1) + "=" + (value ? value->dump() : std::string("none")) + "(" +
                        std::to_string(writes) + ")";
            }
            print(line);
        }
        used.clear();
    };
    printResult(Walk::closing(hooks));
    show("close");
    printResult(Walk::resumeAfterTermination(hooks));
    show("resume");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() < 2) {
        std::cerr << "usage: walk-probe CASE [ARGS…]\n";
        return 2;
    }
    const std::string which = arguments[1];
    std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
    if (!Walk::prepareWindowSystem()) return 1;
    if (which == "section") return section(rest);
    if (which == "broken-walk") return brokenWalk();
    if (which == "broken-close") return brokenClose();
    if (which == "broken-keyboard") return brokenKeyboard();
    if (which == "broken-resume") return brokenResume();
    if (which == "stores") return stores();
    if (which == "isolation") return isolation();
    if (which == "broken-view") return brokenView();
    if (which == "focus") return focus();
    if (which == "windows") return windows();
    std::cerr << "walk-probe: no case " << which << "\n";
    return 2;
}
