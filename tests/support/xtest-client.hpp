#pragma once
// A test's own X client driving the server with XTest: key and button events with delays
// the server keeps, so that nothing in the test sleeps. Include it after every other
// header: Xlib's macros (None, KeyPress, ...) would rename what those declare.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class XTestClient {
public:
    explicit XTestClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("no display " + display);
    }
    ~XTestClient() { XCloseDisplay(display_); }
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    // Each delay in milliseconds after the previous event.
    void key(KeySym keysym, bool press, unsigned long delay = 0) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, keysym), press, delay);
        XFlush(display_);
    }
    void button(unsigned int button, bool press, unsigned long delay = 0) {
        XTestFakeButtonEvent(display_, button, press, delay);
        XFlush(display_);
    }
    // The pointer to x, y of the screen.
    void move(int x, int y, unsigned long delay = 0) {
        XTestFakeMotionEvent(display_, -1, x, y, delay);
        XFlush(display_);
    }
    // A primary click: the press after delay, the release 20 ms later.
    void click(unsigned long delay = 0) {
        button(1, true, delay);
        button(1, false, 20);
    }
    // Returns once the server has handled everything sent so far.
    void finish() { XSync(display_, False); }
    KeyCode keycode(KeySym keysym) { return XKeysymToKeycode(display_, keysym); }
    Display* display() { return display_; }

private:
    Display* display_;
};

}  // namespace testsupport
