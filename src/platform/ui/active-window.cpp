#include "platform/ui/active-window.hpp"

#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QThread>
#include <string>

#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/x11-atom.hpp"
// After the others (Xlib's macros).
#include <X11/Xlib.h>

namespace platform::ui {

namespace {

class ActiveWindowWatch : public QAbstractNativeEventFilter {
public:
    ActiveWindowWatch(xcb_connection_t* connection, int screen) : connection_(connection), root_(detail::rootOf(connection, screen)) {
        // The atom and the root's events asked at once: one wait for the two (a start makes
        // the watch before its tray item).
        const auto atomAsked = detail::askAtom(connection_, "_NET_ACTIVE_WINDOW");
        if (root_ == XCB_WINDOW_NONE) {
            active_ = detail::internedAtom(connection_, atomAsked);
        } else {
            const auto listeningAsked = detail::askListening(connection_, root_);
            active_ = detail::internedAtom(connection_, atomAsked);
            // Listened to before the first read, so that no change falls between the two.
            detail::listenTo(connection_, root_, listeningAsked, XCB_EVENT_MASK_PROPERTY_CHANGE);
        }
        qGuiApp->installNativeEventFilter(this);
    }

    std::optional<std::string> windowClass() {
        if (stale_) {
            stale_ = false;
            answer_ = read();
        }
        return answer_;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* changed = static_cast<const xcb_property_notify_event_t*>(message);
            if (changed->window == root_ && changed->atom == active_) stale_ = true;
        }
        // Gone with nobody left to name another (no window manager, or one that died).
        if ((event->response_type & 0x7f) == XCB_DESTROY_NOTIFY && named_ != XCB_WINDOW_NONE &&
            static_cast<const xcb_destroy_notify_event_t*>(message)->window == named_) {
            named_ = XCB_WINDOW_NONE;
            added_ = 0;
            stale_ = true;
        }
        // Qt reads them too.
        return false;
    }

private:
    std::optional<std::string> read() {
        if (root_ == XCB_WINDOW_NONE || active_ == XCB_ATOM_NONE) return std::nullopt;
        const auto named = detail::windowProperty(connection_, root_, active_, XCB_ATOM_WINDOW, 1);
        xcb_window_t window = XCB_WINDOW_NONE;
        if (named && named->type == XCB_ATOM_WINDOW && named->format == 32 && xcb_get_property_value_length(named.get()) == 4)
            window = *static_cast<const xcb_window_t*>(xcb_get_property_value(named.get()));
        follow(window);
        if (window == XCB_WINDOW_NONE) return std::nullopt;
        // The instance name, then the class, each ended by a zero byte.
        const auto hint = detail::windowProperty(connection_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 1024);
        if (!hint || hint->format != 8) return std::nullopt;
        const std::string bytes(static_cast<const char*>(xcb_get_property_value(hint.get())),
                                static_cast<std::size_t>(xcb_get_property_value_length(hint.get())));
        const std::size_t nameEnd = bytes.find('\0');
        const std::string name = bytes.substr(0, nameEnd);
        const std::string className =
            nameEnd == std::string::npos ? std::string() : bytes.substr(nameEnd + 1, bytes.find('\0', nameEnd + 1) - nameEnd - 1);
        if (!className.empty()) return className;
        if (!name.empty()) return name;
        return std::nullopt;
    }

    // Listens for the named window's end (before its class is read, so that no end falls
    // between the two), and no longer for the one named before.
    void follow(xcb_window_t window) {
        if (window == named_) return;
        if (named_ != XCB_WINDOW_NONE) detail::stopListeningTo(connection_, named_, added_);
        named_ = window;
        added_ = window == XCB_WINDOW_NONE ? 0 : detail::listenTo(connection_, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t active_ = XCB_ATOM_NONE;
    xcb_window_t named_ = XCB_WINDOW_NONE;  // the window last read as active
    std::uint32_t added_ = 0;  // the events listened to on it that Qt had not asked for
    bool stale_ = true;
    std::optional<std::string> answer_;
};

}  // namespace

std::optional<std::string> activeWindowClass() {
    if (!applicationHoldsX11Display() || QThread::currentThread() != qGuiApp->thread()) return x11ActiveWindowClass();
    const auto x11 = detail::applicationX11();
    if (!x11) return x11ActiveWindowClass();
    static ActiveWindowWatch* watch = new ActiveWindowWatch(x11->connection, x11->screen);
    return watch->windowClass();
}

}  // namespace platform::ui
