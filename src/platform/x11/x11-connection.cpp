#include "platform/x11/x11-connection.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>

namespace platform {
namespace {

// Xlib reports protocol errors through one process-wide handler whose default ends the
// process; ours records the error for the thread whose request caused it.
thread_local int lastProtocolError = 0;

int recordProtocolError(Display*, XErrorEvent* event) {
    lastProtocolError = event->error_code;
    return 0;
}

// Xlib's default for a lost connection ends the process; ours only marks the connection.
int ignoreIOError(Display*) { return 0; }

void markBroken(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

// Held while a connection opens (and is prepared) or closes.
std::mutex& openingAndClosing() {
    static std::mutex lock;
    return lock;
}

void prepareXlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(&recordProtocolError);
        XSetIOErrorHandler(&ignoreIOError);
    });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const std::optional<std::string>& name, Prepare prepare) {
    prepareXlib();
    std::lock_guard turn(openingAndClosing());
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (!display) return nullptr;
    if (prepare) prepare(display);
    return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
    XSetIOErrorExitHandler(display_, &markBroken, broken_.get());
}

X11Connection::~X11Connection() {
    // Closing a lost connection would send requests into it; only its socket is let go.
    if (*broken_) {
        ::close(ConnectionNumber(display_));
    } else {
        std::lock_guard turn(openingAndClosing());
        XCloseDisplay(display_);
    }
}

unsigned long X11Connection::root() const { return DefaultRootWindow(display_); }

int X11Connection::protocolError() { return lastProtocolError; }

void X11Connection::clearProtocolError() { lastProtocolError = 0; }

}  // namespace platform
