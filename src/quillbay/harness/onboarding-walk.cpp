#include "quillbay/harness/onboarding-walk.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/defaults/user-defaults.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/onboarding/view/onboarding-window.hpp"
#include "quillbay/panel/model/panel-motion.hpp"
#include "quillbay/shell/command-line.hpp"

namespace quillbay::harness {

std::string pad(const std::string& text, std::size_t width) {
    // Columns count characters, not bytes: the texts hold arrows and dashes.
    std::size_t characters = 0;
    for (const unsigned char byte : text) characters += (byte & 0xC0) != 0x80 ? 1 : 0;
    return text + std::string(characters < width ? width - characters : 1, ' ');
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::optional<long long> integerValue(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::size_t used = 0;
    try {
        const long long number = std::stoll(*text, &used);
        if (used == text->size()) return number;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace quillbay::harness

namespace quillbay::harness::OnboardingWalk {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Window;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double slice = 0.005;
constexpr double waitRound = 0.01;
constexpr double focusTimeout = 2.0;
constexpr double keySettle = 0.04;
constexpr double clickSettle = 0.03;

// The one table of the keys the walks press.
struct KeyEntry {
    std::uint16_t code;
    std::uint32_t keysym;
    Qt::Key qtKey;
};
constexpr KeyEntry keyTable[] = {
    {KeyCode::returnKey, 0xff0d, Qt::Key_Return},  // XK_Return
    {KeyCode::escape, 0xff1b, Qt::Key_Escape},     // XK_Escape
    {KeyCode::w, 0x0077, Qt::Key_W},               // XK_w
    {KeyCode::tab, 0xff09, Qt::Key_Tab},           // XK_Tab
    {KeyCode::space, 0x0020, Qt::Key_Space},       // XK_space
};

const KeyEntry* entryOf(std::uint16_t code) {
    for (const KeyEntry& entry : keyTable)
        if (entry.code == code) return &entry;
    return nullptr;
}

int& clickCount() {
    static int count = 0;
    return count;
}

// The Qt window that shows the layer's window.
QWindow* qtWindowOf(const Window& window) {
    const auto id = static_cast<WId>(window.nativeId());
    for (QWindow* candidate : QGuiApplication::allWindows())
        if (candidate->handle() && candidate->winId() == id) return candidate;
    return nullptr;
}

bool holdsKeyboard(const Window& window) { return window.isKey() && platform::ui::applicationIsActive(); }

// The first step of a key press or click: the window gets the keyboard, or none after 2.0 s.
bool takeFocus(Window& window) {
    if (holdsKeyboard(window)) return true;
    window.bringToFront();
    window.show(true);
    const auto deadline = Clock::now() + std::chrono::duration<double>(focusTimeout);
    while (!holdsKeyboard(window)) {
        if (Clock::now() >= deadline) return false;
        pump(waitRound);
    }
    return true;
}

bool post(Window& window, QEvent* event) {
    QWindow* target = qtWindowOf(window);
    if (!target) {
        delete event;
        return false;
    }
    QCoreApplication::postEvent(target, event);
    return true;
}

bool postKey(Window& window, const std::string& characters, std::uint16_t code, bool control, bool down) {
    const KeyEntry* entry = entryOf(code);
    if (!entry) return false;
    const Qt::KeyboardModifiers modifiers = control ? Qt::ControlModifier : Qt::NoModifier;
    return post(window, new QKeyEvent(down ? QEvent::KeyPress : QEvent::KeyRelease, entry->qtKey, modifiers, 0, entry->keysym,
                                      0, QString::fromStdString(characters)));
}

std::string jsonText(const platform::JsonValue& value) { return value.dump(); }

std::string processName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

bool prepareWindowSystem() {
    if (const auto problem = platform::x11DisplayProblem()) {
        std::fputs(fmt::format("quillbay: {}\n", *problem).c_str(), stderr);
        return false;
    }
    // Real X11 windows, whatever platform the environment asks for, when the application
    // object is yet to be made.
    if (!QCoreApplication::instance()) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::ui::ensureApplication();
    if (std::string_view(platform::ui::platformName()) != "xcb") {
        std::fputs("quillbay: the walks show real windows, and this process draws offscreen\n", stderr);
        return false;
    }
    return true;
}

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stdout); }

void pump(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    do {
        platform::ui::runEventLoopFor(slice);
    } while (Clock::now() < end);
}

bool pumpUntil(const std::function<bool()>& condition, double timeout) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
    if (condition()) return true;
    for (;;) {
        if (Clock::now() >= deadline) return false;
        pump(waitRound);
        if (condition()) return true;
    }
}

std::optional<std::uint32_t> keysym(std::uint16_t code) {
    if (const KeyEntry* entry = entryOf(code)) return entry->keysym;
    return std::nullopt;
}

bool postKeyDown(const std::string& characters, std::uint16_t code, Window& window, bool control) {
    return postKey(window, characters, code, control, true);
}

std::optional<bool> key(const std::string& characters, std::uint16_t code, Window& window, bool control) {
    if (!takeFocus(window)) return std::nullopt;
    bool held = true;
    for (const bool down : {true, false}) {
        // An event that cannot be made is skipped and leaves the answer as it was.
        if (!postKey(window, characters, code, control, down)) continue;
        pump(keySettle);
        held = held && holdsKeyboard(window);
    }
    return held;
}

std::optional<bool> click(const AXElement& element, Window& window) {
    if (!takeFocus(window)) return std::nullopt;
    const Rect frame = element.frame().value_or(Rect{});
    const Rect content = window.screenFrame();
    const QPointF local(frame.midX() - content.x, frame.midY() - content.y);
    const QPointF global(frame.midX(), frame.midY());
    ++clickCount();
    bool held = true;
    for (const bool down : {true, false}) {
        auto* event = new QMouseEvent(down ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local, global, Qt::LeftButton,
                                      down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        if (!post(window, event)) continue;
        pump(clickSettle);
        held = held && holdsKeyboard(window);
    }
    return held;
}

int clicks() { return clickCount(); }

std::string focusState(Window& window, const std::optional<AXElement>& element) {
    const Rect frame = element ? element->frame().value_or(Rect{}) : Rect{};
    const Rect content = window.screenFrame();
    const Point at{frame.midX() - content.x, frame.midY() - content.y};
    // The innermost element of the window's tree under the point, by the kind of element it is.
    std::string hit = "nothing";
    for (const auto& each : window.host().frames())
        if (each.frame.contains(at)) hit = each.kind;
    return fmt::format("[key {}, active {}, frontmost {}, hit-test at ({}, {}) finds {}]", window.isKey() ? "true" : "false",
                       platform::ui::applicationIsActive() ? "true" : "false", platform::x11ActiveWindowClass().value_or("?"),
                       format(at.x), format(at.y), hit);
}

std::optional<platform::ui::Image> bitmap(Window& window) {
    try {
        return window.host().render(window.scale());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<WCAGContrast::RGB> colour(const platform::ui::Image& bitmap, Point point, const Window& window) {
    const platform::ui::Size size = window.screenFrame().size();
    if (size.width <= 0 || size.height <= 0) return std::nullopt;
    const double column = std::floor(point.x * bitmap.width() / size.width);
    const double row = std::floor(point.y * bitmap.height() / size.height);
    if (!std::isfinite(column) || !std::isfinite(row) || column < 0 || row < 0 || column >= bitmap.width() || row >= bitmap.height())
        return std::nullopt;
    const platform::ui::Color pixel = bitmap.pixel(static_cast<int>(column), static_cast<int>(row));
    return WCAGContrast::RGB{pixel.red, pixel.green, pixel.blue};
}

double ringContrast(const platform::ui::Image& now, const platform::ui::Image& before, const Rect& control, const Window& window) {
    constexpr double distance = 3;
    const Rect content = window.screenFrame();
    const Rect local = control.offsetBy(-content.x, -content.y);
    const Point points[] = {{local.midX(), local.minY() - distance},
                            {local.midX(), local.maxY() + distance},
                            {local.minX() - distance, local.midY()},
                            {local.maxX() + distance, local.midY()}};
    double lowest = std::numeric_limits<double>::infinity();
    for (const Point& point : points) {
        const auto a = colour(now, point, window), b = colour(before, point, window);
        if (!a || !b) return 1;
        lowest = std::min(lowest, WCAGContrast::ratio(*a, *b));
    }
    return lowest;
}

std::string format(double points) {
    if (std::isinf(points)) return points > 0 ? "inf" : "-inf";
    if (std::isnan(points)) return "nan";
    if (points == std::trunc(points) && std::abs(points) < 1e15) return fmt::format("{}", static_cast<long long>(points));
    return fmt::format("{:.1f}", points);
}

bool isFrontmost(const Window& window) {
    const double scale = window.scale() > 0 ? window.scale() : 1;
    for (const platform::X11StackedWindow& entry : platform::x11StackingOrder()) {
        const bool ordinary = entry.viewable && !entry.overrideRedirect && (!entry.opacity || *entry.opacity > 0.01) &&
                              entry.bounds.width / scale >= 40 && entry.bounds.height / scale >= 40;
        if (!ordinary) continue;
        // A window manager's frame holds the window it frames.
        return platform::x11WindowIsWithin(window.nativeId(), entry.window);
    }
    return false;
}

std::vector<std::string> realPreferenceDomains() {
    std::vector<std::string> domains = {"quillbay"};
    const std::string process = processName();
    if (!process.empty() && process != domains.front() && process.find('/') == std::string::npos) domains.push_back(process);
    return domains;
}

PreferenceSnapshot realPreferences() {
    PreferenceSnapshot snapshot;
    for (const std::string& domain : realPreferenceDomains())
        for (const auto& [key, value] : platform::UserDefaults::storedValues(domain)) snapshot[domain + ":" + key] = jsonText(value);
    return snapshot;
}

std::vector<std::string> changedKeys(const PreferenceSnapshot& before, const PreferenceSnapshot& after) {
    std::set<std::string> changed;
    for (const auto& [key, value] : before)
        if (auto other = after.find(key); other == after.end() || other->second != value) changed.insert(key);
    for (const auto& [key, value] : after)
        if (!before.count(key)) changed.insert(key);
    return {changed.begin(), changed.end()};
}

bool printSummary(const std::vector<SectionResult>& results, const std::string& walk) {
    say("");
    say("== Summary ==");
    bool passed = true;
    for (const SectionResult& result : results) {
        const bool whole = result.passed == result.total;
        passed = passed && whole;
        say(fmt::format("{}  {}: {}/{}", whole ? "PASS" : "FAIL", result.name, result.passed, result.total));
    }
    say(walk + (passed ? " passed" : " FAILED"));
    return passed;
}

int run(const std::vector<std::string>& arguments, const std::vector<Section>& sections) {
    if (!prepareWindowSystem()) return 1;
    std::fflush(stdout);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const shell::CommandLine line(arguments);
    Options options;
    if (const auto out = line.valueAfter("--out")) {
        std::error_code ignored;
        std::filesystem::create_directories(*out, ignored);
        options.out = std::filesystem::absolute(*out, ignored);
    }
    options.pointer = line.has("--pointer");
    AXElement::enableTree();
    const PreferenceSnapshot before = realPreferences();
    say("Quillbay --onboarding-walk");
    say("");

    std::vector<SectionResult> results;
    for (const Section& section : sections) {
        // What a section changes of the process goes back as it was before the next one runs.
        const Motion::Preset preset = Motion::preset;
        const auto launchFinish = OnboardingWindow::launchFinish();
        results.push_back(section(options));
        OnboardingWindow::simulateTermination();
        pump(0.05);
        OnboardingWindow::setLaunchFinish(launchFinish);
        Motion::preset = preset;
    }

    const PreferenceSnapshot after = realPreferences();
    const std::vector<std::string> changed = changedKeys(before, after);
    say("");
    say("== Isolation ==");
    if (changed.empty()) {
        say(fmt::format("PASS  real preferences untouched ({}; {} keys read before and after)",
                        fmt::join(realPreferenceDomains(), ", "), before.size()));
    } else {
        say(fmt::format("FAIL  real preferences changed: {}", fmt::join(changed, ", ")));
    }
    results.push_back({"isolation", changed.empty() ? 1 : 0, 1});

    const bool passed = printSummary(results, "onboarding walk");
    return passed ? 0 : 1;
}

}  // namespace quillbay::harness::OnboardingWalk
