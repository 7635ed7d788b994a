#pragma once
// A connection of our own to the X display, used by one thread at a time, so that Xlib
// needs no locks of its own. Its loss is noted instead of ending the process, and protocol
// errors are recorded for the thread whose request caused them instead of ending it.

#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace platform {

class X11Connection {
public:
    // Xlib's extension libraries keep one list of displays per extension, changed on a
    // connection's first use of the extension and at its close; libXext changes it without
    // holding its lock throughout, so threads that open and close connections at once can
    // leave a freed display on it (a crash in XextFindDisplay). Every open and close is one
    // at a time, and `prepare` makes the first use of the extensions a caller needs right
    // after the open, within the same turn.
    using Prepare = void (*)(Display*);

    // The display named (else $DISPLAY); none when it cannot be opened.
    static std::unique_ptr<X11Connection> open(const std::optional<std::string>& name, Prepare prepare = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    Display* display() const { return display_; }
    bool broken() const { return *broken_; }
    unsigned long root() const;

    // The error code of the last protocol error this thread's requests caused since the
    // last clear, 0 for none. A request's error arrives once it has been answered (XSync).
    static int protocolError();
    static void clearProtocolError();

private:
    explicit X11Connection(Display* display);

    Display* display_ = nullptr;
    std::unique_ptr<bool> broken_ = std::make_unique<bool>(false);
};

}  // namespace platform
