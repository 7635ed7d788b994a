#include "platform/ui/screens.hpp"

#include "platform/ui/hooks.hpp"

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "platform/capture/screen-grabber.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/pointer-watch.hpp"
#include "platform/ui/detail/x11-atom.hpp"
// After the others (Xlib's macros).
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>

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

void forgetPointer();

void notifyObservers() {
    // A screen that changes can move the pointer with it.
    forgetPointer();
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

// The pointer as last read from the display, read again only when it may have moved: each
// read is a round trip that also wakes Qt's thread of events, ten times a second while the
// notch is watched. Once two reads in a row agree the pointer rests, and the display is asked
// to report its raw motion (every device's, delivered to the root window whoever holds the
// pointer) before the next read; the first report makes the next read ask again and ends the
// reports, so that a moving pointer costs no more than it did. Warps send no raw motion: this
// process's own forget the place themselves, others' are seen by the windows of ours they
// cross, or by the read that asks anyway once a second.
class PointerWatch : public QAbstractNativeEventFilter {
public:
    PointerWatch(xcb_connection_t* connection, int screen) : connection_(connection), root_(detail::rootOf(connection, screen)) {
        const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection_, &inputExtension);
        usable_ = root_ != XCB_WINDOW_NONE && input && input->present;
        if (usable_) inputOpcode_ = input->major_opcode;
        qGuiApp->installNativeEventFilter(this);
    }

    QPoint location() {
        const auto now = std::chrono::steady_clock::now();
        if (known_ && watching_ && now - readAt_ < fullReadEvery) return *known_;
        // Asked for before the read, so that no motion falls between the two.
        const bool startWatching = usable_ && !watching_ && rested_;
        if (startWatching) {
            watching_ = true;
            reportRawMotion(true);
        }
        const QPoint read = QCursor::pos();
        rested_ = known_ && *known_ == read;
        known_ = read;
        readAt_ = now;
        return read;
    }

    bool awaitingMotion() const { return watching_; }

    // The pointer may be elsewhere now.
    void forget() {
        known_.reset();
        rested_ = false;
        stopWatching();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
            case XCB_GE_GENERIC: {
                const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
                if (!usable_ || generic->extension != inputOpcode_) return false;
                switch (generic->event_type) {
                    case XI_RawMotion:
                        // Reports already on their way when they were ended still come.
                        if (watching_) forget();
                        return true;  // asked for here; Qt has no use for them
                    case XI_Motion:
                    case XI_Enter:
                    case XI_Leave:
                    case XI_ButtonPress:
                    case XI_ButtonRelease: forget(); break;
                    default: break;
                }
                break;
            }
            case XCB_MOTION_NOTIFY:
            case XCB_ENTER_NOTIFY:
            case XCB_LEAVE_NOTIFY:
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE: forget(); break;
            default: break;
        }
        return false;
    }

private:
    static constexpr auto fullReadEvery = std::chrono::seconds(1);
    static inline xcb_extension_t inputExtension{"XInputExtension", 0};

    void stopWatching() {
        if (!watching_) return;
        watching_ = false;
        reportRawMotion(false);
    }

    // XISelectEvents for the master devices on the root window: Qt selects there only for
    // all devices, a mask of its own. Sent, not waited for.
    void reportRawMotion(bool report) {
        struct {
            std::uint8_t major = 0, minor = 46;  // X_XISelectEvents
            std::uint16_t length = 0;  // both filled in by xcb
            std::uint32_t window;
            std::uint16_t masks = 1, unused = 0;
            std::uint16_t device = XIAllMasterDevices, maskWords = 1;
            std::uint32_t mask;
        } request;
        request.window = root_;
        request.mask = report ? std::uint32_t{1} << XI_RawMotion : 0;
        // xcb takes the two parts before the request's own.
        iovec parts[3];
        parts[2] = {&request, sizeof request};
        xcb_protocol_request_t protocol{1, &inputExtension, 46, 1};
        const xcb_void_cookie_t sent{xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
        if (!confirmed_) {
            // The first is waited for once: a server that refused it would never report a motion.
            xcb_generic_error_t* error = xcb_request_check(connection_, sent);
            confirmed_ = true;
            if (error) {
                std::free(error);
                usable_ = watching_ = false;
            }
            return;
        }
        // Refused later, it is dropped here (not left for Qt to report): the reads go on.
        xcb_discard_reply(connection_, sent.sequence);
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    bool usable_ = false;
    bool confirmed_ = false;  // the server took the first request
    std::uint8_t inputOpcode_ = 0;
    std::optional<QPoint> known_;  // the last read
    std::chrono::steady_clock::time_point readAt_;
    bool rested_ = false;  // the last two reads agreed
    bool watching_ = false;  // raw motion asked for, none reported since
};

PointerWatch* pointerWatch() {
    static PointerWatch* watch = [] () -> PointerWatch* {
        const auto x11 = detail::applicationX11();
        return x11 ? new PointerWatch(x11->connection, x11->screen) : nullptr;
    }();
    return watch;
}

// Only the thread of events hears the display's reports.
bool onApplicationThread() { return QThread::currentThread() == qGuiApp->thread(); }

void forgetPointer() {
    if (qGuiApp && onApplicationThread())
        if (PointerWatch* watch = pointerWatch()) watch->forget();
}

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
    PointerWatch* watch = onApplicationThread() ? pointerWatch() : nullptr;
    const QPoint p = watch ? watch->location() : QCursor::pos();
    return {double(p.x()), flipAxis() - p.y()};
}

std::optional<detail::ApplicationX11> detail::applicationX11() {
    if (!applicationHoldsX11Display()) return std::nullopt;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !x11->display()) return std::nullopt;
    return ApplicationX11{x11->connection(), DefaultScreen(x11->display())};
}

bool detail::pointerMotionAwaited() {
    PointerWatch* watch = qGuiApp && onApplicationThread() ? pointerWatch() : nullptr;
    return watch && watch->awaitingMotion();
}

bool screenPixelsReadable() {
    const auto x11 = detail::applicationX11();
    if (!x11 || !onApplicationThread()) return x11ScreenIsReadable();
    xcb_connection_t* connection = x11->connection;
    const xcb_window_t root = detail::rootOf(connection, x11->screen);
    if (root == XCB_WINDOW_NONE) return false;
    // One pixel of the root, as a capture's first frame asks; a refusal comes back here as the
    // request's error, not to Qt.
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> pixel(
        xcb_get_image_reply(connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1, 1, ~0u), &error),
        &std::free);
    std::free(error);
    return pixel != nullptr;
}

void warpPointer(Point location) {
    ensureApplication();
    forgetPointer();
    QCursor::setPos(static_cast<int>(std::lround(location.x)), static_cast<int>(std::lround(flipAxis() - location.y)));
}

Rect windowSystemRect(const Rect& r) {
    ensureApplication();
    return {r.x, flipAxis() - (r.y + r.height), r.width, r.height};
}

}  // namespace platform::ui
