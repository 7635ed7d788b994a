/*
 * Talks to the X server and the window manager about windows: their states, stacking, input shapes
 * and activation, and the system tray. Nearly all of it goes over one Xlib connection, opened on
 * first use and shared from then on; without a display, functions do nothing or answer with what
 * needs no server. Changes are written as properties or sent as messages to the root window, then
 * flushed, or synced where the order against other clients or errors matters. Functions that
 * expect a window to vanish replace Xlib's error handler, which is one for the whole process, and
 * put the previous one back before returning.
 */
#include "platform/host/x11-display.hpp"

#include <algorithm>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

namespace platform {

namespace {

// Opened once, by the first caller, and never closed. A failed open is kept too: the null stays
// for the life of the process, so each caller checks for it and no later call tries again.
Display* connection() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// False lets the server create an atom it does not know yet, so a name nobody has used still gets
// a usable atom.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Whether the running window manager says it supports the atom.
bool managerSupports(Display* display, Atom wanted) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Window root = DefaultRootWindow(display);
    // The length counts 32-bit units, so up to 4096 atoms are read. A property of another type
    // comes back with a count of 0, and the search below finds nothing.
    if (XGetWindowProperty(display, root, atom(display, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &data) != Success || !data)
        return false;
    bool found = false;
    // Xlib hands out format 32 data as an array of longs, whatever their size in memory, which is
    // why the cast to Atom fits.
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
    XFree(data);
    return found;
}

}  // namespace

// Belongs before the process's other Xlib calls: it sets up the locks that let several threads use
// Xlib.
void x11PrepareThreads() { XInitThreads(); }

// Gives none when the display can be reached, otherwise the reason as a phrase for a message.
std::optional<std::string> x11DisplayProblem() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return std::string("needs an X display, and DISPLAY is not set");
    // The connection's setup alone, as the toolkit's own connection makes it: Xlib's open
    // asks the server several more questions, at a start's expense.
    xcb_connection_t* display = xcb_connect(name, nullptr);
    // xcb_connect returns a connection object even when it fails, so the failure is asked of that
    // object, and before xcb_disconnect frees it.
    const bool failed = xcb_connection_has_error(display) != 0;
    xcb_disconnect(display);
    if (failed) return "cannot open the X display " + std::string(name);
    return std::nullopt;
}

// Writes the states into the window's property itself, which suits a window about to be mapped,
// since the manager reads the property then. For a window already shown, x11RequestWindowStates
// asks the manager to make the change.
void x11AddWindowStates(unsigned long window, const std::vector<std::string>& states) {
    Display* display = connection();
    if (!display || states.empty()) return;
    const Atom property = atom(display, "_NET_WM_STATE");
    // Merged with what is there, each atom once: a window shown again is given them again.
    std::vector<Atom> atoms;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        // Stays empty when the window has no such property yet; the new states then make up the
        // whole list.
        if (type == XA_ATOM && format == 32) atoms.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
        XFree(data);
    }
    // With A present and A, B asked for, only B is appended and A, B is written back. The same
    // search drops duplicates within states.
    for (const auto& state : states) {
        const Atom wanted = atom(display, state.c_str());
        if (std::find(atoms.begin(), atoms.end(), wanted) == atoms.end()) atoms.push_back(wanted);
    }
    XChangeProperty(display, window, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
    // Done before the toolkit, on its own connection, reads the property back to map.
    XSync(display, False);
}

// Asks the window manager to add the states, by messages it is free to ignore. Nothing waits for
// the outcome, and an empty list sends nothing.
void x11RequestWindowStates(unsigned long window, const std::vector<std::string>& states) {
    Display* display = connection();
    if (!display) return;
    constexpr long add = 1, fromApplication = 1;
    // Two states a message.
    for (std::size_t i = 0; i < states.size(); i += 2) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = atom(display, "_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = add;
        event.xclient.data.l[1] = long(atom(display, states[i].c_str()));
        // An odd count leaves the last message half filled: three states go out as the first and
        // second, then the third with 0 for no second property.
        event.xclient.data.l[2] = i + 1 < states.size() ? long(atom(display, states[i + 1].c_str())) : 0;
        event.xclient.data.l[3] = fromApplication;
        // Sent to the root window with the substructure masks, because that is where a window
        // manager listens for such requests.
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    XFlush(display);
}

void x11ShowOnAllDesktops(unsigned long window) {
    Display* display = connection();
    if (!display) return;
    // All 32 bits set stands for every desktop. It is held in an unsigned long because Xlib reads
    // format 32 data as longs; a 32-bit variable would be read past its end where long is wider.
    const unsigned long all = 0xFFFFFFFF;
    XChangeProperty(display, window, atom(display, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&all), 1);
    XFlush(display);
}

// Changes the input shape of the windows around the given one, not of that window itself. For
// root, frame, wrapper, window it changes the wrapper, then the frame, and stops because the
// frame's parent is the root.
void x11PassClicksThroughFrame(unsigned long window, bool through) {
    Display* display = connection();
    if (!display) return;
    Window current = window;
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) break;
        // Only the parent is wanted, but Xlib allocates the list of children as well and leaves
        // freeing it to the caller.
        if (children) XFree(children);
        if (parent == 0 || parent == root) break;
        // No rectangles at all make an empty input region, so the pointer misses this window; the
        // None mask in the other branch removes the shape and restores the default region.
        if (through) XShapeCombineRectangles(display, parent, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        else XShapeCombineMask(display, parent, ShapeInput, 0, 0, None, ShapeSet);
        current = parent;
    }
    XFlush(display);
}

namespace {

// The server's time now: the stamp of a property change made for it on window.
Time serverTime(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return CurrentTime;
    // Selecting replaces this connection's whole mask for the window, so the present mask is kept
    // in the new one and put back at the end.
    XSelectInput(display, window, attributes.your_event_mask | PropertyChangeMask);
    const Atom stamp = atom(display, "_QUILLBAY_TIME_STAMP");
    // Appending zero bytes leaves the property's content as it was, yet the server still reports a
    // change, with its time.
    XChangeProperty(display, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    // Once the server has answered, its event is in our queue (none when the window went).
    XSync(display, False);
    XEvent event{};
    // Takes only the matching event out of the queue and does not block; when there is none,
    // CurrentTime stands in for the stamp.
    const bool stamped = XCheckIfEvent(
        display, &event,
        [](Display*, XEvent* candidate, XPointer wanted) -> Bool {
            return candidate->type == PropertyNotify && candidate->xproperty.atom == *reinterpret_cast<Atom*>(wanted);
        },
        reinterpret_cast<XPointer>(const_cast<Atom*>(&stamp)));
    XSelectInput(display, window, attributes.your_event_mask);
    return stamped ? event.xproperty.time : CurrentTime;
}

}  // namespace

void x11ActivateWindow(unsigned long window) {
    Display* display = connection();
    if (!display) return;
    // Errors of earlier requests arrive during this sync and still reach the previous handler;
    // from here on, a window that has gone is ignored instead of ending the process.
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    message.xclient.format = 32;
    message.xclient.data.l[0] = 2;  // a pager's request: the user asked for it
    // A manager can compare this time with the user's last activity when it decides whether to
    // give the focus.
    message.xclient.data.l[1] = static_cast<long>(serverTime(display, window));
    message.xclient.data.l[2] = None;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
    // Brings in any error of the requests above while the ignoring handler is still in place.
    XSync(display, False);
    XSetErrorHandler(previous);
}

// Names the application of the active window by its class, or by its instance name when the class
// is empty. None without a display, an active window or either name.
std::optional<std::string> x11ActiveWindowClass() {
    Display* display = connection();
    if (!display) return std::nullopt;
    // The active window may be gone by the time it is read; its BadWindow must not end the process.
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom(display, "_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data) {
        if (type == XA_WINDOW && format == 32 && count == 1) active = *reinterpret_cast<const Window*>(data);
        XFree(data);
    }
    std::optional<std::string> result;
    XClassHint hint{};
    if (active != None && XGetClassHint(display, active, &hint)) {
        if (hint.res_class && *hint.res_class) result = hint.res_class;
        else if (hint.res_name && *hint.res_name) result = hint.res_name;
        // Xlib allocates both strings separately, so both are freed whichever was used; result
        // already holds its own copy.
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    // Each request since the first sync waited for its reply, which an error takes the place
    // of: none can come after, and another sync would only wait on the display again.
    XSetErrorHandler(previous);
    return result;
}

// Lists the window first, at 0, 0, then each window around it up to the one below the root, with
// the place of the window's origin in it. A window 4 right and 30 down in its only frame gives
// {window, 0, 0}, {frame, 4, 30}. The list suits x11SetInputShape.
std::vector<X11Framing> x11WindowAndFrames(unsigned long window) {
    Display* display = connection();
    if (!display) return {};
    std::vector<X11Framing> framing{{window, 0, 0}};
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, framing.back().window, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == 0 || parent == root) break;
        int dx = 0, dy = 0;
        Window child = 0;
        // Measured from the window itself at each level, so the offsets are complete and need no
        // adding up.
        XTranslateCoordinates(display, window, parent, 0, 0, &dx, &dy, &child);
        framing.push_back({parent, dx, dy});
    }
    return framing;
}

// No rects and empty rects differ: without a value the shape is removed and the windows take input
// as usual, while an empty list leaves them no input region at all.
void x11SetInputShape(const std::vector<X11Framing>& framing, const std::optional<std::vector<X11Rect>>& rects) {
    Display* display = connection();
    if (!display || framing.empty()) return;
    // X carries rectangles in 16-bit fields, so positions must lie within -32768 to 32767 and
    // sizes within 0 to 65535.
    std::vector<XRectangle> shape;
    if (rects)
        for (const X11Rect& r : *rects)
            shape.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                             static_cast<unsigned short>(r.height)});
    for (const X11Framing& frame : framing) {
        if (rects) {
            // Each frame takes the same rectangles, moved to where the window lies in it.
            XShapeCombineRectangles(display, frame.window, ShapeInput, frame.x, frame.y, shape.data(), static_cast<int>(shape.size()),
                                    ShapeSet, Unsorted);
        } else {
            XShapeCombineMask(display, frame.window, ShapeInput, 0, 0, None, ShapeSet);
        }
    }
    XFlush(display);
}

namespace {

// The tray of a screen is whoever owns that screen's selection, "_NET_SYSTEM_TRAY_S0" for screen
// 0; None means no tray runs there.
Window systemTrayOwner(Display* display) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, atom(display, name.c_str()));
}

}  // namespace

bool x11SystemTrayRuns() {
    Display* display = connection();
    return display && systemTrayOwner(display) != None;
}

// The tray's foreground colour as 0xRRGGBB; none when no tray runs or it does not publish its
// colours in the expected form.
std::optional<unsigned> x11SystemTrayForeground() {
    Display* display = connection();
    if (!display) return std::nullopt;
    const Window tray = systemTrayOwner(display);
    if (tray == None) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned> foreground;
    // Twelve cardinals: red, green and blue of the foreground, error, warning and success
    // colours, each 0 to 65535.
    if (XGetWindowProperty(display, tray, atom(display, "_NET_SYSTEM_TRAY_COLORS"), 0, 12, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count >= 3) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            // Keeps the upper byte of each 16-bit channel: 0xFFFF, 0x8000, 0x0000 become 0xFF,
            // 0x80, 0x00, together 0xFF8000.
            foreground = unsigned(((values[0] >> 8) & 0xff) << 16 | ((values[1] >> 8) & 0xff) << 8 | ((values[2] >> 8) & 0xff));
        }
        XFree(data);
    }
    return foreground;
}

void x11StackBelow(unsigned long window, unsigned long sibling) {
    Display* display = connection();
    if (!display) return;
    const Atom restack = atom(display, "_NET_RESTACK_WINDOW");
    // The message works only with a manager that announces it, so support is looked up on each
    // call, which also covers a manager replaced meanwhile.
    if (managerSupports(display, restack)) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = restack;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager-like tool: the manager follows it
        event.xclient.data.l[1] = static_cast<long>(sibling);
        event.xclient.data.l[2] = Below;
        XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        XWindowChanges changes{};
        changes.sibling = sibling;
        changes.stack_mode = Below;
        // Both flags go together: the server refuses a sibling given without a stack mode.
        XConfigureWindow(display, window, CWSibling | CWStackMode, &changes);
    }
    XFlush(display);
}

// The root's direct children, topmost first, unmapped ones included. Under a manager that
// reparents, these are the frames, not the application windows inside them.
std::vector<X11StackedWindow> x11StackingOrder() {
    Display* display = connection();
    if (!display) return {};
    // A window may go while it is read; its BadWindow must not end the process.
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<X11StackedWindow> order;
    // A failed query leaves nothing to walk, and the result is empty.
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) count = 0;
    // XQueryTree lists the children bottom first.
    for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;  // gone meanwhile
        X11StackedWindow entry;
        entry.window = children[i];
        entry.viewable = attributes.map_state == IsViewable;
        entry.overrideRedirect = attributes.override_redirect != False;
        entry.bounds = {attributes.x, attributes.y, attributes.width, attributes.height};
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], atom(display, "_NET_WM_WINDOW_OPACITY"), 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data) {
            // 0xFFFFFFFF gives 1.0 and 0x7FFFFFFF about 0.5. The mask is needed because Xlib may
            // sign-extend the 32-bit value into a wider long. Without the property, the entry
            // keeps its default opacity.
            if (format == 32 && items == 1) entry.opacity = double(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul) / 0xFFFFFFFFul;
            XFree(data);
        }
        order.push_back(entry);
    }
    if (children) XFree(children);
    XSync(display, False);
    XSetErrorHandler(previous);
    return order;
}

// Climbs from window through its parents until it meets ancestor; a window counts as within
// itself. Without a display, that equality is all that can be told.
bool x11WindowIsWithin(unsigned long window, unsigned long ancestor) {
    Display* display = connection();
    if (!display) return window == ancestor;
    XSync(display, False);
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    bool within = false;
    for (Window current = window; current != 0 && !within;) {
        within = current == ancestor;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (within || !XQueryTree(display, current, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        // Ends below the root, so asking for the root as ancestor gives true only for the root
        // itself.
        current = parent == root ? 0 : parent;
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return within;
}

}  // namespace platform
