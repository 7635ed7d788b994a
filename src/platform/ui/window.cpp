/*
 * Wraps a Qt host window that shows a view tree, and forwards showing, placing, naming and closing
 * to it. Each window enters a process-wide list when built and leaves it when destroyed; the
 * lookups by focus and by native id walk that list. The send methods build Qt input events and
 * deliver them straight to the host window, so input made by the program takes the same event
 * handlers as a user's. The bridged methods read the window back through Qt's accessibility
 * interface.
 */
#include "platform/ui/window.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <cmath>
#include <vector>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/accessible.hpp"
#include "platform/ui/detail/host-window.hpp"
#include "platform/ui/hooks.hpp"

namespace platform::ui {

namespace {

// Every window of this kind that exists, in the order they were made (main thread only).
std::vector<Window*>& made() {
    // Made at the first call, so it exists whenever a window registers. The pointers do not own
    // their windows.
    static std::vector<Window*> held;
    return held;
}

}  // namespace

class Window::Impl {
public:
    Impl(View root, Size size, const std::string& title) : window(std::move(root), size) {
        window.setTitle(QString::fromStdString(title));
        detail::installAccessibleFactory();
    }
    detail::HostWindow window;
};

Window::Window(View root, Size size, const std::string& title) {
    // Qt needs its application object before any window is made, so this comes ahead of Impl.
    ensureApplication();
    impl_ = std::make_unique<Impl>(std::move(root), size, title);
    // Registered last: if building Impl throws, no pointer to a half-made window stays in the
    // list.
    made().push_back(this);
}

// The body runs before impl_ is destroyed, so the window is off the list while its Qt window still
// exists.
Window::~Window() { std::erase(made(), this); }

ViewHost& Window::host() { return impl_->window.host(); }
void Window::show() { impl_->window.show(); }
void Window::close() { impl_->window.close(); }
// Pins both limits to the size at the time of the call, so any resizing has to come first.
void Window::setFixedSize() {
    impl_->window.setMinimumSize(impl_->window.size());
    impl_->window.setMaximumSize(impl_->window.size());
}
void Window::bringToFront() {
    detail::raiseWindowThroughHook([this] {
        impl_->window.raise();
        impl_->window.requestActivate();
    });
}
void Window::show(bool activates) {
    // The lambda holds activates by reference, so it may only run before show returns.
    detail::raiseWindowThroughHook([&] {
        impl_->window.show();
        // The offscreen platform has no stacking order to raise in.
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) impl_->window.raise();
        if (activates) impl_->window.requestActivate();
    });
}

bool Window::isVisible() const { return impl_->window.isVisible(); }

void Window::centre() {
    auto& window = impl_->window;
    if (QScreen* screen = window.screen()) {
        const QRect area = screen->availableGeometry();
        // On a 1920 by 1080 area at the origin, QRect's centre is (959, 539), so an 800 by 600
        // window goes to (559, 239).
        window.setPosition(area.center() - QPoint(window.width() / 2, window.height() / 2));
    }
}

void Window::onClose(std::function<void()> handler) { impl_->window.onClose = std::move(handler); }
bool Window::hasCloseHandler() const { return bool(impl_->window.onClose); }
void Window::sendToBack() { impl_->window.lower(); }
double Window::scale() const { return impl_->window.devicePixelRatio(); }
std::string Window::title() const { return impl_->window.title().toStdString(); }
unsigned long Window::nativeId() const { return static_cast<unsigned long>(impl_->window.winId()); }

Rect Window::screenFrame() const {
    const QRect r = impl_->window.geometry();
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// Includes the window manager's frame, which screenFrame leaves out.
Rect Window::outerFrame() const {
    const QRect r = impl_->window.frameGeometry();
    return {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

bool Window::isKey() const { return QGuiApplication::focusWindow() == &impl_->window; }

// Returns a copy, so a caller may destroy windows while going through it.
std::vector<Window*> Window::existing() { return made(); }

Window* Window::keyWindow() {
    for (Window* window : made())
        if (window->isKey()) return window;
    return nullptr;
}

Window* Window::withNativeId(unsigned long id) {
    // handle() is tested first because winId() would create a native window for one that has none
    // yet.
    for (Window* window : made())
        if (window->impl_->window.handle() && window->nativeId() == id) return window;
    return nullptr;
}
void Window::setColorScheme(std::optional<ColorScheme> scheme) { impl_->window.setColorScheme(scheme); }
bool Window::waitUntilDrawn(int milliseconds) { return impl_->window.waitUntilDrawn(milliseconds); }
Image Window::grabFromScreen() { return impl_->window.grabFromScreen(); }

void Window::sendKey(Key key, bool shift) {
    const auto [code, text] = [&]() -> std::pair<int, QString> {
        switch (key) {
        // Qt reports Shift-Tab as a key code of its own; the other keys keep their code and differ
        // only in the modifier.
        case Key::tab: return {shift ? Qt::Key_Backtab : Qt::Key_Tab, "\t"};
        case Key::enter: return {Qt::Key_Return, "\r"};
        case Key::space: return {Qt::Key_Space, " "};
        case Key::escape: return {Qt::Key_Escape, "\x1b"};
        case Key::left: return {Qt::Key_Left, {}};
        case Key::right: return {Qt::Key_Right, {}};
        case Key::up: return {Qt::Key_Up, {}};
        case Key::down: return {Qt::Key_Down, {}};
        case Key::backspace: return {Qt::Key_Backspace, "\b"};
        case Key::home: return {Qt::Key_Home, {}};
        case Key::end: return {Qt::Key_End, {}};
        case Key::deleteForward: return {Qt::Key_Delete, {}};
        case Key::other: break;
        }
        return {Qt::Key_unknown, {}};
    }();
    QKeyEvent press(QEvent::KeyPress, code, shift ? Qt::ShiftModifier : Qt::NoModifier, text);
    // sendEvent handles the event before returning, so one on the stack will do. No key release
    // follows.
    QCoreApplication::sendEvent(&impl_->window, &press);
}

void Window::sendClick(Point location) {
    const QPointF local(location.x, location.y), global = impl_->window.mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&impl_->window, &press);
    // The buttons argument is the state after the event: left held for the press, none for the
    // release.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&impl_->window, &release);
}

void Window::sendPointer(Point location) {
    const QPointF local(location.x, location.y), global = impl_->window.mapToGlobal(local);
    QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&impl_->window, &move);
}

void Window::sendWheel(Point location, double notches) {
    const QPointF local(location.x, location.y), global = impl_->window.mapToGlobal(local);
    // Qt counts 120 units to a wheel notch, positive away from the user. The minus makes positive
    // notches scroll towards the content's end: 1.5 notches give -180.
    QWheelEvent wheel(local, global, QPoint(), QPoint(0, static_cast<int>(std::lround(-120 * notches))), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&impl_->window, &wheel);
}

AccessibilityNode Window::bridgedAccessibilityTree() {
    return detail::readAccessible(QAccessible::queryAccessibleInterface(&impl_->window));
}

std::optional<std::string> Window::bridgedText(const std::string& label) {
    return detail::textThrough(QAccessible::queryAccessibleInterface(&impl_->window), label);
}

}  // namespace platform::ui
