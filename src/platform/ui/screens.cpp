#include "platform/ui/screens.hpp"

#include "platform/ui/hooks.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <map>

#include "platform/ui/application.hpp"

namespace platform::ui {

namespace {

struct ScreenState {
    std::optional<std::vector<Screen>> simulated;
    std::map<long, std::function<void()>> observers;
    long next = 1;
    bool connected = false;
};

ScreenState& state() {
    static ScreenState s;
    return s;
}

void notifyObservers() {
    // A copy: an observer may stop observing while it is told.
    const auto observers = state().observers;
    for (const auto& [id, observer] : observers) observer();
}

void watchScreen(QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, qApp, [] { notifyObservers(); });
    QObject::connect(screen, &QScreen::availableGeometryChanged, qApp, [] { notifyObservers(); });
}

void connectOnce() {
    if (state().connected) return;
    state().connected = true;
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    QObject::connect(qApp, &QGuiApplication::screenAdded, qApp, [](QScreen* screen) {
        watchScreen(screen);
        notifyObservers();
    });
    QObject::connect(qApp, &QGuiApplication::screenRemoved, qApp, [](QScreen*) { notifyObservers(); });
    QObject::connect(qApp, &QGuiApplication::primaryScreenChanged, qApp, [](QScreen*) { notifyObservers(); });
}

// The window system's top edge of the primary screen and its height: the flip's axis.
double flipAxis() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return 0;
    const QRect g = primary->geometry();
    return g.y() + g.height();
}

Rect fromQt(const QRect& r) { return {double(r.x()), flipAxis() - (r.y() + r.height()), double(r.width()), double(r.height())}; }

}  // namespace

std::vector<Screen> screens() {
    if (state().simulated) return *state().simulated;
    ensureApplication();
    std::vector<Screen> result;
    QScreen* primary = QGuiApplication::primaryScreen();
    auto add = [&](QScreen* screen) {
        Screen s;
        s.name = screen->name().toStdString();
        if (screen->refreshRate() > 0) s.refreshRate = screen->refreshRate();
        s.frame = fromQt(screen->geometry());
        s.visibleFrame = fromQt(screen->availableGeometry());
        s.isMain = screen == primary;
        result.push_back(std::move(s));
    };
    if (primary) add(primary);
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != primary) add(screen);
    return result;
}

void simulateScreens(std::optional<std::vector<Screen>> simulated) {
    state().simulated = std::move(simulated);
    notifyObservers();
}

std::vector<Screen> notchedLaptopScreens() {
    Screen s;
    s.name = "Built-in Retina Display";
    s.frame = {0, 0, 1512, 982};
    s.visibleFrame = {0, 0, 1512, 950};
    s.isMain = true;
    s.safeAreaTop = 32;
    s.auxiliaryTopLeftArea = Rect{0, 950, 665, 32};
    s.auxiliaryTopRightArea = Rect{850, 950, 662, 32};
    return {s};
}

long observeScreens(std::function<void()> observer) {
    ensureApplication();
    connectOnce();
    const long id = state().next++;
    state().observers[id] = std::move(observer);
    return id;
}

void stopObservingScreens(long observation) { state().observers.erase(observation); }

Point pointerLocation() {
    if (const auto& hook = detail::pointerLocationHook()) return hook();
    return realPointerLocation();
}

Point realPointerLocation() {
    ensureApplication();
    const QPoint p = QCursor::pos();
    return {double(p.x()), flipAxis() - p.y()};
}

void warpPointer(Point location) {
    ensureApplication();
    QCursor::setPos(static_cast<int>(std::lround(location.x)), static_cast<int>(std::lround(flipAxis() - location.y)));
}

Rect windowSystemRect(const Rect& r) {
    ensureApplication();
    return {r.x, flipAxis() - (r.y + r.height), r.width, r.height};
}

}  // namespace platform::ui
