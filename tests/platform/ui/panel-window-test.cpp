// The floating windows on a private X server with a window manager (Openbox) and no
// compositing manager, driven through tests/tools/panel-window-probe.cpp and read back
// from outside with Xlib: kept above, on every desktop and out of the task bar, never
// taking the focus unless asked, letting clicks through when asked, cut to what they draw.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "platform/capture/screen-grabber.hpp"

#include "support/line-process.hpp"
#include "support/server-process.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

// Last: Xlib's macros (None, Bool, Status, ...) would rename what the headers above declare.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include "support/x-request-counter.hpp"
#include "platform/ui/detail/x11-atom.hpp"

// Outside platform::ui, whose Window would hide X's.
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RequestCounter;

// Polls until the condition holds or the seconds pass; whether it held.
bool within(double seconds, const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::vector<unsigned long> rootWindows(Display* display, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> result;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, property, False), 0, 4096, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success && data) {
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        result.assign(ids, ids + count);
        XFree(data);
    }
    return result;
}

unsigned long windowCardinal(Display* display, ::Window window, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, property, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success && data) {
        // Xlib hands 32-bit items over in longs, sign-extended.
        if (count == 1) value = *reinterpret_cast<const unsigned long*>(data) & 0xFFFFFFFFul;
        XFree(data);
    }
    return value;
}

unsigned long activeWindow(Display* display) {
    auto ids = rootWindows(display, "_NET_ACTIVE_WINDOW");
    return ids.empty() ? 0 : ids.front();
}

std::vector<std::string> windowStates(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success && data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            char* name = XGetAtomName(display, atoms[i]);
            names.emplace_back(name);
            XFree(name);
        }
        XFree(data);
    }
    return names;
}

// Where a window is in the manager's stacking order (bottom first); -1 when absent.
long stackingIndex(Display* display, unsigned long window) {
    const auto order = rootWindows(display, "_NET_CLIENT_LIST_STACKING");
    auto found = std::find(order.begin(), order.end(), window);
    return found == order.end() ? -1 : static_cast<long>(found - order.begin());
}

bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

void click(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

bool pressedWithin(Display* display, Window window, double seconds) {
    return within(seconds, [&] {
        XEvent event;
        return XCheckWindowEvent(display, window, ButtonPressMask, &event) == True;
    });
}

// A private X server of 800 × 600 with Openbox managing it; options are more of the server's
// arguments, and the probe reaches it through host (before the display's number) when given.
// The test probe on a display, its log in the given file.
testsupport::LineProcess panelProbe(const std::string& display, const std::filesystem::path& log,
                                    std::map<std::string, std::string> environment = {}) {
    environment.insert({{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}});
    return testsupport::LineProcess(
        {{(std::filesystem::read_symlink("/proc/self/exe").parent_path() / "panel-window-probe").string()}, environment, log, {}});
}

struct ManagedDisplay {
    testsupport::XvfbServer server;
    std::string host;
    testsupport::TemporaryFolder folder;
    std::unique_ptr<testsupport::ServerProcess> manager;
    Display* display = nullptr;

    explicit ManagedDisplay(const std::vector<std::string>& options = {}, std::string host = {})
        : server(800, 600, false, options), host(std::move(host)) {
        manager = std::make_unique<testsupport::ServerProcess>(testsupport::ServerProcess::Options{
            {"openbox", "--sm-disable"}, {{"DISPLAY", server.display()}, {"HOME", folder.path().string()}},
            folder / "openbox.log", {}});
        display = XOpenDisplay(server.display().c_str());
        if (!display) throw std::runtime_error("cannot open " + server.display());
        // Openbox names itself before it manages windows, and drops what is mapped in
        // between: it is ready once a window mapped again and again shows.
        if (!within(20, [&] { return !rootWindows(display, "_NET_SUPPORTING_WM_CHECK").empty(); }))
            throw std::runtime_error("openbox did not start: " + manager->log());
        ::Window trial = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        const bool managed = within(20, [&] {
            XMapWindow(display, trial);
            XFlush(display);
            return within(0.2, [&] { return isViewable(display, trial); });
        });
        XDestroyWindow(display, trial);
        XFlush(display);
        if (!managed) throw std::runtime_error("openbox never managed a window: " + manager->log());
    }
    ~ManagedDisplay() {
        XCloseDisplay(display);
        manager.reset();
    }

    // A normal window of another program, mapped, focused and noticing button presses.
    Window normalWindow(int x, int y, int width, int height) {
        Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0x336699);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;  // where the user put it: the manager keeps it there
        hints.x = x;
        hints.y = y;
        hints.width = width;
        hints.height = height;
        XSetWMNormalHints(display, w, &hints);
        XSelectInput(display, w, ButtonPressMask | StructureNotifyMask);
        XMapWindow(display, w);
        XFlush(display);
        if (!within(10, [&] { return isViewable(display, w); }))
            throw std::runtime_error("the normal window never showed: " + manager->log());
        within(5, [&] { return activeWindow(display) == w; });
        return w;
    }

    testsupport::LineProcess probe(std::map<std::string, std::string> environment = {}) {
        return panelProbe(host + server.display(), folder / "probe.log", std::move(environment));
    }
};

// A display with no window manager, for tests that set the root's properties themselves.
struct BareDisplay {
    testsupport::XvfbServer server{800, 600};
    testsupport::TemporaryFolder folder;
    Display* display = XOpenDisplay(server.display().c_str());

    BareDisplay() {
        if (!display) throw std::runtime_error("cannot open " + server.display());
    }
    ~BareDisplay() { XCloseDisplay(display); }
    testsupport::LineProcess probe() { return panelProbe(server.display(), folder / "probe.log"); }
};

void pressKey(Display* display, KeySym keysym) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

// The alert comes to the front over another program's active window, as the window
// manager's active window, and takes the keyboard there: Escape is its cancel button and
// Return its first.
TEST(Alert, ComesToTheFrontOverTheActiveWindowAndAnswersEscapeAndReturn) {
    ManagedDisplay x;
    const Window normal = x.normalWindow(0, 0, 400, 300);
    auto probe = x.probe();
    for (const auto& [key, answer] : {std::pair{XK_Escape, "1"}, std::pair{XK_Return, "0"}}) {
        SCOPED_TRACE(answer);
        XSetInputFocus(x.display, normal, RevertToParent, CurrentTime);
        XFlush(x.display);
        ASSERT_TRUE(within(5, [&] { return activeWindow(x.display) == normal; }));
        probe.writeLine("alert");
        ASSERT_TRUE(within(10, [&] {
            const unsigned long active = activeWindow(x.display);
            return active != 0 && active != normal;
        })) << probe.log();
        ::Window focus = 0;
        int revert = 0;
        ASSERT_TRUE(within(5, [&] {
            XGetInputFocus(x.display, &focus, &revert);
            return focus != normal && focus != PointerRoot && focus != 0;
        }));
        pressKey(x.display, key);
        EXPECT_EQ(probe.readLine(10), answer) << probe.log();
    }
    probe.writeLine("quit");
}

// A panel draws its own pictures with alpha at its own scale: Qt's paints of it never go
// through the pictures an opaque window draws into, also on a server that has no visual with
// alpha to give it (no Composite). (It puts its own pictures, as the tests further on show.)
TEST(PanelWindow, QtsPaintsOfAPanelNeverUseTheOpaqueWindowsSharedPicturesWithOrWithoutAlpha) {
    const std::vector<std::vector<std::string>> servers = {{}, {"-extension", "Composite"}};
    for (const auto& options : servers) {
        testsupport::XvfbServer server(640, 480, false, options);
        testsupport::TemporaryFolder folder;
        testsupport::LineProcess probe = panelProbe(server.display(), folder / "probe.log");
        ASSERT_FALSE(probe.ask("panel p 10 10 80 40 0").empty()) << probe.log();
        EXPECT_EQ(probe.ask("shared p"), "0") << probe.log();
        probe.writeLine("quit");
    }
}

TEST(PanelWindow, KeptAboveOnEveryDesktopAndNeverTakingTheFocus) {
    ManagedDisplay x;
    const Window normal = x.normalWindow(0, 0, 400, 300);
    ASSERT_EQ(activeWindow(x.display), normal);
    auto probe = x.probe();
    // Screen coordinates are y up: a frame at y 400, 100 tall, is 100 below the top.
    const unsigned long panel = std::stoul(probe.ask("panel solid 100 400 200 100 0"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    EXPECT_EQ(probe.ask("frame solid"), "100 400 200 100");

    // On every desktop: sticky, or (Openbox's way) on the desktop that stands for all.
    const auto states = windowStates(x.display, panel);
    const bool sticky = std::find(states.begin(), states.end(), "_NET_WM_STATE_STICKY") != states.end();
    EXPECT_TRUE(sticky || within(5, [&] { return windowCardinal(x.display, panel, "_NET_WM_DESKTOP") == 0xFFFFFFFF; }));
    for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
        EXPECT_NE(std::find(states.begin(), states.end(), state), states.end()) << state << " in " << ::testing::PrintToString(states);

    // Showing it and clicking it leave the focus where it was.
    click(x.display, 150, 150);
    EXPECT_FALSE(pressedWithin(x.display, normal, 0.3));  // the panel took the click
    EXPECT_EQ(activeWindow(x.display), normal);
    EXPECT_EQ(probe.ask("iskey solid"), "0");

    // Raising the normal window leaves the panel above it.
    XRaiseWindow(x.display, normal);
    XFlush(x.display);
    ASSERT_TRUE(within(5, [&] { return stackingIndex(x.display, normal) >= 0 && stackingIndex(x.display, panel) >= 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(stackingIndex(x.display, panel), stackingIndex(x.display, normal));

    // Asked for the keyboard it takes it, and gives it back.
    EXPECT_EQ(probe.ask("key solid"), "ok");
    EXPECT_TRUE(within(5, [&] { return activeWindow(x.display) == panel; }));
    EXPECT_EQ(probe.ask("iskey solid"), "1");
    EXPECT_EQ(probe.ask("resign solid"), "ok");
    probe.writeLine("quit");
}

TEST(PanelWindow, AClickThroughWindowLetsTheClickReachTheWindowBelow) {
    ManagedDisplay x;
    const Window normal = x.normalWindow(0, 0, 400, 300);
    auto probe = x.probe();
    const unsigned long glass = std::stoul(probe.ask("panel glass 100 400 200 100 1"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, glass); })) << probe.log();
    click(x.display, 150, 150);  // inside the drawn half
    EXPECT_TRUE(pressedWithin(x.display, normal, 5));
    EXPECT_EQ(activeWindow(x.display), normal);
    probe.writeLine("quit");
}

TEST(PanelWindow, WithoutACompositorItIsCutToWhatItDrawsAndStacksBelowAnother) {
    ManagedDisplay x;
    auto probe = x.probe();
    const unsigned long panel = std::stoul(probe.ask("panel solid 100 400 200 100 0"));
    const unsigned long glow = std::stoul(probe.ask("panel glow 100 400 200 100 1"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel) && isViewable(x.display, glow); })) << probe.log();

    // Only the white left half is left of the panel.
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x.display, panel, ShapeBounding, &count, &ordering);
    ASSERT_NE(rects, nullptr);
    int minX = 1000, maxX = -1, minY = 1000, maxY = -1;
    for (int i = 0; i < count; ++i) {
        minX = std::min<int>(minX, rects[i].x);
        minY = std::min<int>(minY, rects[i].y);
        maxX = std::max<int>(maxX, rects[i].x + rects[i].width);
        maxY = std::max<int>(maxY, rects[i].y + rects[i].height);
    }
    XFree(rects);
    EXPECT_EQ(minX, 0);
    EXPECT_EQ(maxX, 100);
    EXPECT_EQ(minY, 0);
    EXPECT_EQ(maxY, 100);

    // The glow shown last is on top; asked, it goes directly below the panel.
    ASSERT_TRUE(within(5, [&] { return stackingIndex(x.display, glow) > stackingIndex(x.display, panel); }));
    EXPECT_EQ(probe.ask("below glow solid"), "ok");
    EXPECT_TRUE(within(5, [&] { return stackingIndex(x.display, glow) + 1 == stackingIndex(x.display, panel); }));
    probe.writeLine("quit");
}

// The panel's bounding cut as its bounding box, "X Y W H"; "none" when it is not cut.
std::string boundingCut(Display* display, Window window) {
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (!XShapeQueryExtents(display, window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) || !bounding) return "none";
    return std::to_string(bx) + " " + std::to_string(by) + " " + std::to_string(bw) + " " + std::to_string(bh);
}

// The bounding-shape changes the server reports for the window, drained.
int boundingShapeChanges(Display* display, Window window, int shapeEvent) {
    int changes = 0;
    XSync(display, False);
    XEvent event;
    while (XCheckTypedWindowEvent(display, window, shapeEvent, &event))
        if (reinterpret_cast<XShapeEvent&>(event).kind == ShapeBounding) ++changes;
    return changes;
}

// A compositing manager that comes after the panel is shown lifts its cut once, however
// often the panel draws while it runs, without the panel asking the server whether one runs;
// as it goes, the cut to the outline comes back.
TEST(PanelWindow, ACompositorThatComesLiftsTheCutOnceAndOneThatGoesBringsItBack) {
    ManagedDisplay x;
    int shapeEvent = 0, shapeError = 0;
    ASSERT_TRUE(XShapeQueryExtension(x.display, &shapeEvent, &shapeError));
    auto probe = x.probe();
    const unsigned long panel = std::stoul(probe.ask("panel solid 100 400 200 100 0"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    EXPECT_TRUE(within(5, [&] { return boundingCut(x.display, panel) == "0 0 100 100"; })) << boundingCut(x.display, panel);
    XShapeSelectInput(x.display, panel, ShapeNotifyMask);
    boundingShapeChanges(x.display, panel, shapeEvent);

    // Owning the manager's selection is what makes one a compositing manager to its clients.
    Display* manager = XOpenDisplay(DisplayString(x.display));
    ASSERT_NE(manager, nullptr);
    const Atom selection = XInternAtom(manager, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(manager))).c_str(), False);
    const Window owner = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(manager, selection, owner, CurrentTime);
    XSync(manager, False);

    // Each new alpha draws the panel again; the draws span well over a second. Qt follows
    // the selection's owner from its events: drawing asks the server nothing about it.
    RequestCounter queries(DisplayString(x.display), X_GetSelectionOwner, X_GetSelectionOwner,
                           [&](const unsigned char* request, std::size_t length, XID) {
                               return RequestCounter::word(request, length, 4) == selection;
                           });
    int changes = 0;
    for (const char* alpha : {"0.9", "0.8", "0.7", "0.6", "0.5", "0.4", "0.3", "0.2"}) {
        EXPECT_EQ(probe.ask(std::string("alpha solid ") + alpha), "ok");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        changes += boundingShapeChanges(x.display, panel, shapeEvent);
    }
    EXPECT_EQ(boundingCut(x.display, panel), "none");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(queries.count(), 0);

    XSetSelectionOwner(manager, selection, 0, CurrentTime);
    XDestroyWindow(manager, owner);
    XCloseDisplay(manager);
    EXPECT_TRUE(within(5, [&] {
        probe.ask("alpha solid 1");
        probe.ask("alpha solid 0.95");
        return boundingCut(x.display, panel) == "0 0 100 100";
    })) << boundingCut(x.display, panel);
    probe.writeLine("quit");
}

// The frame a window manager put the window in; the window itself when none.
Window frameOf(Display* display, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return window;
    if (children) XFree(children);
    return parent == 0 || parent == root ? window : parent;
}

// Where the window takes clicks, its input shape's rectangles as "X Y W H;" each, moved by (dx, dy).
std::string inputShape(Display* display, Window window, int dx = 0, int dy = 0) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::to_string(rects[i].x - dx) + " " + std::to_string(rects[i].y - dy) + " " + std::to_string(rects[i].width) + " " +
                std::to_string(rects[i].height) + ";";
    if (rects) XFree(rects);
    return text;
}

// Where the window's corner lies in its frame.
std::pair<int, int> offsetIn(Display* display, Window window, Window frame) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, frame, 0, 0, &x, &y, &child);
    return {x, y};
}

// The clicks a panel takes follow each region it is given while it shows, in its frame too,
// without it reading its frames from the server again; shown again, in a new frame, the
// region holds there as well.
TEST(PanelWindow, AnInputRegionSetWhileShownReachesTheFrameWithoutReadingTheFramesAgain) {
    ManagedDisplay x;
    auto probe = x.probe();
    const unsigned long panel = std::stoul(probe.ask("panel solid 100 400 200 100 0"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    const Window frame = frameOf(x.display, panel);
    ASSERT_NE(frame, panel) << "the window manager put no frame around the panel";
    const auto [dx, dy] = offsetIn(x.display, panel, frame);

    struct Region {
        int x, y, width, height;
        std::string text() const {
            return std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height);
        }
    };
    const std::vector<Region> regions{{10, 0, 50, 40}, {20, 5, 60, 30}, {0, 0, 200, 100}, {30, 10, 20, 20}};
    {
        // The window tree read about the panel or its frame: what walking out to the root asks.
        RequestCounter walks(DisplayString(x.display), X_QueryTree, X_TranslateCoords,
                             [&, frame = frame](const unsigned char* request, std::size_t length, XID) {
                                 const auto first = RequestCounter::word(request, length, 4);
                                 const auto second = RequestCounter::word(request, length, 8);
                                 if (request[0] == X_QueryTree) return first == panel || first == frame;
                                 if (request[0] == X_TranslateCoords) return first == panel || second == frame;
                                 return false;
                             });
        for (const Region& r : regions) {
            SCOPED_TRACE(r.text());
            EXPECT_EQ(probe.ask("input solid " + r.text()), "ok");
            EXPECT_TRUE(within(2, [&] { return inputShape(x.display, panel) == r.text() + ";"; })) << inputShape(x.display, panel);
            EXPECT_TRUE(within(2, [&] { return inputShape(x.display, frame, dx, dy) == r.text() + ";"; }))
                << inputShape(x.display, frame, dx, dy);
        }
        EXPECT_EQ(walks.count(), 0);
    }

    EXPECT_EQ(probe.ask("hide solid"), "ok");
    EXPECT_EQ(probe.ask("show solid"), "ok");
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    const Window shownIn = frameOf(x.display, panel);
    const auto [sx, sy] = offsetIn(x.display, panel, shownIn);
    EXPECT_TRUE(within(5, [&] { return inputShape(x.display, shownIn, sx, sy) == regions.back().text() + ";"; }))
        << inputShape(x.display, shownIn, sx, sy);
    EXPECT_EQ(probe.ask("input solid 5 5 40 40"), "ok");
    EXPECT_TRUE(within(2, [&] { return inputShape(x.display, shownIn, sx, sy) == "5 5 40 40;"; }))
        << inputShape(x.display, shownIn, sx, sy);
    probe.writeLine("quit");
}

// The class of the window the manager names active, as the process reads it: a read waits on
// the display for one sync alone (the one that keeps earlier requests' errors out of its
// care), and an active window gone before it is read ends nothing.
TEST(X11Display, TheActiveWindowsClassIsReadWithOneSyncAndAWindowGoneEndsNothing) {
    ManagedDisplay x;
    const Window other = x.normalWindow(0, 0, 300, 200);
    ASSERT_TRUE(within(5, [&] { return activeWindow(x.display) == other; }));
    char name[] = "probe-other", className[] = "ProbeOther";
    XClassHint hint{name, className};
    XSetClassHint(x.display, other, &hint);
    XSync(x.display, False);
    auto probe = x.probe();

    const Atom activeAtom = XInternAtom(x.display, "_NET_ACTIVE_WINDOW", False);
    std::optional<XID> reader;  // the client that reads the active window
    std::map<XID, int> syncs;   // GetInputFocus, which a sync sends, by client
    {
        RequestCounter reads(DisplayString(x.display), X_GetProperty, X_GetInputFocus,
                             [&](const unsigned char* request, std::size_t length, XID client) {
                                 if (request[0] == X_GetInputFocus) ++syncs[client];
                                 if (request[0] != X_GetProperty || RequestCounter::word(request, length, 8) != activeAtom) return false;
                                 reader = client;
                                 return true;
                             });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.ask("frontmost"), "ProbeOther");
        EXPECT_EQ(reads.count(), 3);
    }
    ASSERT_TRUE(reader);
    EXPECT_EQ(syncs[*reader], 3);

    // A window destroyed, then named active.
    const Window gone = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x.display, gone);
    XChangeProperty(x.display, DefaultRootWindow(x.display), activeAtom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&gone), 1);
    XSync(x.display, False);
    EXPECT_EQ(probe.ask("frontmost"), "none");
    EXPECT_EQ(probe.ask("frontmost"), "none");
    probe.writeLine("quit");
}

// The XEmbed tray and the foreground it asks its icons to draw in, read on a connection the
// caller holds (the tray item asks on the application's own), for the screen it names.
TEST(X11Display, TheXEmbedTrayAndItsForegroundAreReadForTheScreenNamed) {
    testsupport::XvfbServer server(320, 240, false, {"-screen", "1", "320x240x24"});
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(ScreenCount(display), 2);
    xcb_connection_t* connection = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    struct Case {
        const char* name;
        int screen;  // whose tray selection the tray takes
        bool tray;
        std::vector<long> colors;  // _NET_SYSTEM_TRAY_COLORS, none when empty
        std::optional<unsigned> foreground;  // read for screen 0 and for screen 1
        std::optional<unsigned> otherForeground;
    };
    const Case cases[] = {
        {"no tray", 0, false, {}, std::nullopt, std::nullopt},
        {"a tray that names no colours", 0, true, {}, std::nullopt, std::nullopt},
        {"a dark foreground", 0, true, {0x1e1e, 0x1e1e, 0x1e1e, 0xffff, 0, 0, 0xffff, 0xffff, 0, 0, 0xffff, 0}, 0x1e1e1e,
         std::nullopt},
        // The high byte of each channel; the other colours play no part.
        {"three channels of their own", 0, true, {0xf2ff, 0x8001, 0x00ff, 0x1234, 0x5678, 0x9abc}, 0xf28000, std::nullopt},
        {"fewer than three values", 0, true, {0xffff, 0xffff}, std::nullopt, std::nullopt},
        {"the second screen's tray", 1, true, {0x4000, 0x8000, 0xc000}, std::nullopt, 0x4080c0},
    };
    const Atom colorsAtom = XInternAtom(display, "_NET_SYSTEM_TRAY_COLORS", False);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Window tray = None;
        if (c.tray) {
            tray = XCreateSimpleWindow(display, RootWindow(display, c.screen), 0, 0, 1, 1, 0, 0, 0);
            if (!c.colors.empty())
                XChangeProperty(display, tray, colorsAtom, XA_CARDINAL, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(c.colors.data()), static_cast<int>(c.colors.size()));
            const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(c.screen);
            XSetSelectionOwner(display, XInternAtom(display, selection.c_str(), False), tray, CurrentTime);
        }
        XSync(display, False);
        EXPECT_EQ(platform::ui::detail::systemTrayOwner(connection, c.screen), tray);
        EXPECT_EQ(platform::ui::detail::systemTrayOwner(connection, 1 - c.screen), xcb_window_t{XCB_WINDOW_NONE});
        EXPECT_EQ(platform::ui::detail::systemTrayForeground(connection, 0), c.foreground);
        EXPECT_EQ(platform::ui::detail::systemTrayForeground(connection, 1), c.otherForeground);
        // Its selection goes with it.
        if (tray != None) XDestroyWindow(display, tray);
        XSync(display, False);
    }
    xcb_disconnect(connection);
    XCloseDisplay(display);
}

// Whether the screen's pixels may be read, as the permissions ask at start-up: on the
// application's thread one request on its own connection, answered as a connection of the
// question's own (the capture's check) answers it.
TEST(X11Display, TheScreenIsFoundReadableWithOneRequestOnTheApplicationsConnection) {
    BareDisplay x;
    auto probe = x.probe();
    EXPECT_EQ(probe.ask("readable"), std::string(platform::x11ScreenIsReadable(x.server.display()) ? "1" : "0") + " 1") << probe.log();
    EXPECT_EQ(probe.ask("readable"), "1 1");
    probe.writeLine("quit");
}

// The active window's class as the application's thread keeps it: read again only once the
// window manager has named another window active, and a window gone by then ends nothing.
TEST(ActiveWindow, TheClassIsReadAgainOnlyAfterTheManagerNamesAnotherWindow) {
    // No window manager: the test names the active window itself, and one would name its own
    // (after its trial window, late under load) over the test's.
    BareDisplay x;
    const Atom activeAtom = XInternAtom(x.display, "_NET_ACTIVE_WINDOW", False);
    const auto windowWithClass = [&](const char* name, const char* className) {
        const Window w = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 10, 10, 0, 0, 0);
        std::string instance = name, kind = className;
        XClassHint hint{instance.data(), kind.data()};
        XSetClassHint(x.display, w, &hint);
        return w;
    };
    const Window one = windowWithClass("probe-one", "ProbeOne"), two = windowWithClass("probe-two", "");
    const Window gone = XCreateSimpleWindow(x.display, DefaultRootWindow(x.display), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow(x.display, gone);
    const auto nameActive = [&](Window w) {
        XChangeProperty(x.display, DefaultRootWindow(x.display), activeAtom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(x.display, False);
    };
    nameActive(one);
    auto probe = x.probe();
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* active;
    };
    const Step steps[] = {
        {"the first read", [] {}, "ProbeOne"},
        {"another window, with an instance name alone", [&] { nameActive(two); }, "probe-two"},
        {"a window gone before it is read", [&] { nameActive(gone); }, "none"},
        {"no window", [&] { nameActive(None); }, "none"},
        {"the first again", [&] { nameActive(one); }, "ProbeOne"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // The probe hears of the change with its events, between commands.
        EXPECT_TRUE(within(5, [&] { return probe.ask("active") == step.active; })) << probe.log();
        EXPECT_EQ(probe.ask("activerequests 20"), "0");
    }
    // A change of the window's class alone is not a change of the active window.
    XClassHint renamed{const_cast<char*>("probe-one"), const_cast<char*>("Renamed")};
    XSetClassHint(x.display, one, &renamed);
    XSync(x.display, False);
    EXPECT_EQ(probe.ask("active"), "ProbeOne");
    EXPECT_EQ(probe.ask("frontmost"), "Renamed");  // asked of the display each time
    probe.writeLine("quit");
}

// Without a window manager to name another, the active window's end is heard by itself: the
// answer is none after it, and kept again. Its structure is listened to only while it is the
// one named (the server's union of every client's mask is the probe's, the test asking none).
TEST(ActiveWindow, AWindowThatEndsWhileNamedIsNoneAfterIt) {
    testsupport::XvfbServer server(320, 240);
    testsupport::TemporaryFolder folder;
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const auto windowWithClass = [&](const char* className) {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        std::string instance = "probe", kind = className;
        XClassHint hint{instance.data(), kind.data()};
        XSetClassHint(display, w, &hint);
        return w;
    };
    const auto nameActive = [&](Window w) {
        XChangeProperty(display, DefaultRootWindow(display), activeAtom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(display, False);
    };
    const auto followed = [&](Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, w, &attributes) && (attributes.all_event_masks & StructureNotifyMask) != 0;
    };
    const Window first = windowWithClass("First"), ending = windowWithClass("Ending");
    nameActive(first);
    testsupport::LineProcess probe = panelProbe(server.display(), folder / "probe.log");
    EXPECT_EQ(probe.ask("active"), "First") << probe.log();
    EXPECT_TRUE(followed(first));
    nameActive(ending);
    EXPECT_TRUE(within(5, [&] { return probe.ask("active") == "Ending"; })) << probe.log();
    EXPECT_TRUE(followed(ending));
    EXPECT_FALSE(followed(first));
    XDestroyWindow(display, ending);
    XSync(display, False);
    EXPECT_TRUE(within(5, [&] { return probe.ask("active") == "none"; })) << probe.log();
    EXPECT_EQ(probe.ask("activerequests 20"), "0");
    EXPECT_EQ(probe.ask("frontmost"), "none");  // as the display answers it
    probe.writeLine("quit");
    XCloseDisplay(display);
}

// On a display of two screens the active window is the one the screen the process was opened
// on names, as the display itself answers it (each call asked again), and its changes are heard.
TEST(ActiveWindow, ItIsTheOneTheScreenOpenedOnNames) {
    testsupport::XvfbServer server(320, 240, false, {"-screen", "1", "320x240x24"});
    testsupport::TemporaryFolder folder;
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(ScreenCount(display), 2);
    const Atom activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const auto nameActive = [&](int screen, const char* className) {
        const Window w = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 10, 10, 0, 0, 0);
        std::string instance = "probe", kind = className;
        XClassHint hint{instance.data(), kind.data()};
        XSetClassHint(display, w, &hint);
        XChangeProperty(display, RootWindow(display, screen), activeAtom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(display, False);
    };
    struct Case {
        int screen;
        const char *named, *namedNext;
    };
    for (const Case& each : {Case{0, "ScreenZero", "ScreenZeroNext"}, Case{1, "ScreenOne", "ScreenOneNext"}}) {
        SCOPED_TRACE(each.screen);
        nameActive(0, "ScreenZero");
        nameActive(1, "ScreenOne");
        testsupport::LineProcess probe =
            panelProbe(server.display() + "." + std::to_string(each.screen), folder / ("probe" + std::to_string(each.screen) + ".log"));
        EXPECT_EQ(probe.ask("frontmost"), each.named) << probe.log();
        EXPECT_EQ(probe.ask("active"), each.named);
        // The other screen's change is not this one's.
        nameActive(1 - each.screen, "OtherScreen");
        nameActive(each.screen, each.namedNext);
        EXPECT_TRUE(within(5, [&] { return probe.ask("active") == each.namedNext; })) << probe.log();
        EXPECT_EQ(probe.ask("frontmost"), each.namedNext);
        probe.writeLine("quit");
    }
    XCloseDisplay(display);
}

// The pointer as the application's thread reads it, in screen coordinates (y up on the 600
// point high screen): at rest a read asks the display at most once a second. A hand's motion
// (XTest's, which the server reports as raw motion) ends the rest as soon as its report is
// handled, before any read; the process's own warp is seen at once, another program's (which
// the server reports to nobody) within the second.
TEST(PointerWatch, AtRestAReadAsksNothingAndEveryWayThePointerMovesIsSeen) {
    ManagedDisplay x;
    XTestFakeMotionEvent(x.display, -1, 100, 100, CurrentTime);
    XSync(x.display, False);
    auto probe = x.probe();
    const auto rest = [&] {
        // Two reads that agree, then the one that asks to hear of motion.
        probe.ask("pointerrequests 3");
        EXPECT_EQ(probe.ask("pointerkept"), "1");
        std::istringstream answer(probe.ask("pointerrequests 20"));
        long requests = -1, milliseconds = 0;
        answer >> requests >> milliseconds;
        EXPECT_GE(requests, 0);
        EXPECT_LE(requests, 1 + milliseconds / 1000) << milliseconds << " ms";
        EXPECT_EQ(probe.ask("pointerkept"), "1");
    };
    enum class Seen { onceReported, atOnce, withinTheSecond };
    struct Step {
        const char* name;
        std::function<void()> move;
        const char* seen;
        Seen when;
    };
    const Step steps[] = {
        {"a hand's motion", [&] { XTestFakeMotionEvent(x.display, -1, 300, 200, CurrentTime); }, "300 400", Seen::onceReported},
        {"a hand's small step", [&] { XTestFakeRelativeMotionEvent(x.display, 1, 0, CurrentTime); }, "301 400", Seen::onceReported},
        {"the process's own warp", [&] { EXPECT_EQ(probe.ask("warp 50 60"), "ok"); }, "50 60", Seen::atOnce},
        {"another program's warp", [&] { XWarpPointer(x.display, None, DefaultRootWindow(x.display), 0, 0, 0, 0, 700, 100); }, "700 500",
         Seen::withinTheSecond},
    };
    EXPECT_EQ(probe.ask("pointer"), "100 500");
    rest();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.move();
        XSync(x.display, False);
        if (step.when == Seen::onceReported) {
            EXPECT_TRUE(within(5, [&] { return probe.ask("pointerkept") == "0"; }));
        }
        if (step.when == Seen::withinTheSecond) {
            EXPECT_TRUE(within(1.5, [&] { return probe.ask("pointer") == step.seen; }));
        }
        EXPECT_EQ(probe.ask("pointer"), step.seen);
        rest();
    }
    probe.writeLine("quit");
}

// The watch asks for raw motion under the master devices' mask on the root, one of its own, so
// that Qt's selection there (all devices': their changes and hierarchy) is the same while it
// watches and after; and it asks for none once a motion or its own warp ended the rest, so that
// a moving pointer brings no stream of reports.
TEST(PointerWatch, QtsOwnSelectionOnTheRootHoldsAndTheReportsEndAtTheFirst) {
    ManagedDisplay x;
    XTestFakeMotionEvent(x.display, -1, 100, 100, CurrentTime);
    XSync(x.display, False);
    auto probe = x.probe();
    // Device id to mask, as the server holds them for the probe's connection.
    const auto selected = [&] {
        std::map<int, std::string> byDevice;
        std::istringstream answer(probe.ask("rootinput"));
        for (std::string each; answer >> each;)
            if (each != "none") byDevice[std::stoi(each.substr(0, each.find('=')))] = each.substr(each.find('=') + 1);
        return byDevice;
    };
    const auto maskOf = [](const std::map<int, std::string>& masks, int device) {
        const auto found = masks.find(device);
        return found == masks.end() ? std::string() : found->second;
    };
    std::ostringstream rawMotion;
    rawMotion << std::hex << (1u << XI_RawMotion);
    const std::string qts = maskOf(selected(), XIAllDevices);
    struct Step {
        const char* name;
        std::function<void()> act;
        bool watching;
    };
    const Step steps[] = {
        {"before any read", [] {}, false},
        {"at rest", [&] { probe.ask("pointerrequests 3"); }, true},
        {"after a hand's motion",
         [&] {
             XTestFakeMotionEvent(x.display, -1, 300, 200, CurrentTime);
             XSync(x.display, False);
             EXPECT_TRUE(within(5, [&] { return probe.ask("pointerkept") == "0"; }));
         },
         false},
        {"at rest again", [&] { probe.ask("pointerrequests 3"); }, true},
        {"after its own warp", [&] { EXPECT_EQ(probe.ask("warp 50 60"), "ok"); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(probe.ask("pointerkept"), step.watching ? "1" : "0");
        const auto masks = selected();
        EXPECT_EQ(maskOf(masks, XIAllDevices), qts);
        EXPECT_EQ(maskOf(masks, XIAllMasterDevices), step.watching ? rawMotion.str() : "");
    }
    probe.writeLine("quit");
}

// Another program's warp sends no raw motion, but one that crosses a window of ours, into it,
// within it or out of it, ends the rest as soon as the window's events are handled: the read
// after them gives the new place, in screen coordinates (y up on the 600 point high screen).
TEST(PointerWatch, AnotherProgramsWarpOverAWindowOfOursIsSeenOnceItsEventsAreHandled) {
    ManagedDisplay x;
    XTestFakeMotionEvent(x.display, -1, 500, 500, CurrentTime);
    XSync(x.display, False);
    auto probe = x.probe();
    // From x 100 to 300, y 100 to 300 counted down from the top; the points below are in its
    // left half, where it draws.
    const unsigned long panel = std::stoul(probe.ask("panel p 100 300 200 200 0"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    struct Step {
        const char* name;
        int x, y;  // y down
        const char* seen;
    };
    for (const Step& step : {Step{"into it", 120, 150, "120 450"}, Step{"within it", 180, 250, "180 350"},
                             Step{"out of it", 500, 500, "500 100"}}) {
        SCOPED_TRACE(step.name);
        probe.ask("pointerrequests 3");
        ASSERT_EQ(probe.ask("pointerkept"), "1");  // at rest
        XWarpPointer(x.display, None, DefaultRootWindow(x.display), 0, 0, 0, 0, step.x, step.y);
        XSync(x.display, False);
        EXPECT_TRUE(within(5, [&] { return probe.ask("pointerkept") == "0"; }));
        EXPECT_EQ(probe.ask("pointer"), step.seen);
    }
    probe.writeLine("quit");
}

// A screen that changes (here its work area, as a panel's strut would change it) can move the
// pointer with it: the rest ends, and the next read asks.
TEST(PointerWatch, AChangeOfTheScreenEndsTheRest) {
    testsupport::XvfbServer server(320, 240);
    testsupport::TemporaryFolder folder;
    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    testsupport::LineProcess probe = panelProbe(server.display(), folder / "probe.log");
    ASSERT_EQ(probe.ask("observescreens"), "ok") << probe.log();
    probe.ask("pointerrequests 3");
    ASSERT_EQ(probe.ask("pointerkept"), "1") << probe.log();  // at rest
    const long area[] = {0, 20, 320, 220};
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display, False);
    EXPECT_TRUE(within(5, [&] { return probe.ask("pointerkept") == "0"; })) << probe.log();
    probe.writeLine("quit");
    XCloseDisplay(display);
}

// The screen's colour at a point, as "#rrggbb".
std::string screenColour(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return "none";
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    char text[8];
    std::snprintf(text, sizeof text, "#%06lx", pixel & 0xffffff);
    return text;
}

// A point of the screen and the colour it should show.
struct ScreenPoint {
    const char* where;
    int x, y;
    std::string colour;
};

// Once the white square at the screen's (200, 200) shows, each point shows its colour.
void expectScreenShows(Display* display, const std::vector<ScreenPoint>& points) {
    ASSERT_TRUE(within(5, [&] { return screenColour(display, 200, 200) == "#ffffff"; }));
    // On a loaded machine the picture can reach the screen a few milliseconds before the window
    // manager has cut its frame to the window's outline; the cut must follow within a second.
    within(1, [&] {
        return std::all_of(points.begin(), points.end(), [&](const ScreenPoint& p) { return screenColour(display, p.x, p.y) == p.colour; });
    });
    for (const ScreenPoint& p : points) {
        SCOPED_TRACE(p.where);
        EXPECT_EQ(screenColour(display, p.x, p.y), p.colour);
    }
}

// Nothing blends without a compositing manager: a light that needs alpha is left out, so
// the desktop shows around the window's body in its own colour (never black), and what is
// mostly opaque shows in its own colour at full strength.
TEST(PanelWindow, WithoutACompositorSoftLightIsLeftOutRatherThanPaintedBlack) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    // 200 × 200 at the screen's (100, 100), y down: the white square is 150..250.
    const unsigned long halo = std::stoul(probe.ask("halo light 100 300 200 200"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, halo); })) << probe.log();
    expectScreenShows(x.display, {
                                     {"the light's corner", 105, 295, "#3366aa"},
                                     {"the light just below the band", 120, 155, "#3366aa"},
                                     {"the light beside the square", 120, 200, "#3366aa"},
                                     {"the light below the square", 200, 280, "#3366aa"},
                                     {"the square", 200, 200, "#ffffff"},
                                     {"the band, three quarters opaque", 110, 110, "#0000ff"},
                                     {"beside the window", 90, 200, "#3366aa"},
                                 });
    probe.writeLine("quit");
}

// A shadow needs what lies below to show through it: without a compositing manager it is
// left out, never drawn as a solid band where it is dark enough to pass the window's cut.
TEST(PanelWindow, WithoutACompositorAShadowIsLeftOutRatherThanPaintedSolid) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    // 200 × 200 at the screen's (100, 100), y down: the white square is 150..250, its shadow
    // (90 % black) 170..270 but for its soft edge.
    const unsigned long window = std::stoul(probe.ask("shadowed shade 100 300 200 200"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, window); })) << probe.log();
    expectScreenShows(x.display, {
                                     {"the square", 200, 200, "#ffffff"},
                                     {"the shadow below the square", 200, 260, "#3366aa"},
                                     {"the shadow's lower corner", 240, 262, "#3366aa"},
                                     {"above the square", 200, 140, "#3366aa"},
                                 });
    // The window is cut to the square alone.
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(x.display, window, ShapeBounding, &count, &ordering);
    ASSERT_NE(rects, nullptr);
    int maxY = -1;
    for (int i = 0; i < count; ++i) maxY = std::max<int>(maxY, rects[i].y + rects[i].height);
    XFree(rects);
    EXPECT_EQ(maxY, 150);
    probe.writeLine("quit");
}

// The process's resident memory of its own, in kilobytes, as its status gives it: anonymous,
// and shared (the pictures a window puts to the X server from lie in memory shared with it).
long residentPictureKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    long anonymous = -1, shared = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) anonymous = std::stol(line.substr(8));
        if (line.rfind("RssShmem:", 0) == 0) shared = std::stol(line.substr(9));
    }
    return anonymous < 0 || shared < 0 ? -1 : anonymous + shared;
}

// The screen's pixels in a rectangle, as the server holds them.
std::vector<unsigned long> screenPixels(Display* display, int x, int y, int width, int height) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) pixels.push_back(XGetPixel(image, column, row));
    XDestroyImage(image);
    return pixels;
}

// The picture a window without a compositing manager keeps between the frames of a motion
// (to draw only what changed) is given back once the frames stop; shown again, the window
// shows the same pixels and the same cut.
TEST(PanelWindow, WithoutACompositorThePictureKeptBetweenFramesIsLetGoOnceTheyStop) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    // 700 × 500 at the screen's (50, 50), y down: a picture of 1.4 MB, the white square
    // in the middle at (400, 300).
    const unsigned long halo = std::stoul(probe.ask("halo big 50 50 700 500"));
    // Shown once the window manager has cut its frame as the window is cut: the faint light
    // at the left below the band shows the desktop (until then the frame shows black there).
    ASSERT_TRUE(within(10, [&] {
        return isViewable(x.display, halo) && screenColour(x.display, 400, 300) == "#ffffff" &&
               screenColour(x.display, 60, 400) == "#3366aa";
    })) << probe.log();
    const std::string cut = boundingCut(x.display, halo);
    const auto shown = screenPixels(x.display, 50, 50, 700, 500);
    ASSERT_FALSE(shown.empty());

    // Frames of a motion, a few dozen milliseconds apart.
    long moving = 0;
    for (int frame = 0; frame < 20; ++frame) {
        ASSERT_EQ(probe.ask(frame % 2 ? "alpha big 1" : "alpha big 0.99"), "ok");
        moving = std::max(moving, residentPictureKilobytes(probe.pid()));
    }
    ASSERT_EQ(probe.ask("alpha big 1"), "ok");
    const long picture = 700 * 500 * 4 / 1024;
    EXPECT_TRUE(within(5, [&] { return residentPictureKilobytes(probe.pid()) <= moving - picture * 9 / 10; }))
        << "resident anonymous and shared " << residentPictureKilobytes(probe.pid()) << " kB, " << moving << " kB while moving";

    EXPECT_EQ(probe.ask("hide big"), "ok");
    ASSERT_TRUE(within(10, [&] { return !isViewable(x.display, halo); }));
    EXPECT_EQ(probe.ask("show big"), "ok");
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, halo) && screenColour(x.display, 400, 300) == "#ffffff"; }));
    EXPECT_TRUE(within(5, [&] { return screenPixels(x.display, 50, 50, 700, 500) == shown; }));
    EXPECT_EQ(boundingCut(x.display, halo), cut);
    probe.writeLine("quit");
}

// A slow window of 200 x 100 at the screen's (100, 100), y down, once it shows red; its X
// window id.
unsigned long shownSwatch(ManagedDisplay& x, testsupport::LineProcess& probe) {
    const unsigned long window = std::stoul(probe.ask("slow swatch 100 400 200 100"));
    if (!within(10, [&] { return isViewable(x.display, window) && screenColour(x.display, 200, 150) == "#ff0000"; }))
        throw std::runtime_error("the swatch never showed red: " + probe.log());
    return window;
}

// Without a compositing manager a change is drawn while the application goes on with its
// events, and shown once drawn: the probe answers while its window's slow drawing runs, the
// changes made meanwhile are drawn after it as one (the last state, never the one between),
// and the screen ends showing the last state whole.
TEST(PanelWindow, WithoutACompositorTheApplicationAnswersWhileAFrameIsDrawnAndTheLastStateIsShown) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    // 200 × 100 at the screen's (100, 100), y down.
    shownSwatch(x, probe);
    // Shown, it may have been drawn more than once.
    const std::string shownFirst = probe.ask("drawn swatch");
    ASSERT_EQ(shownFirst.substr(0, 3), "red");

    // Green's drawing waits until released: the probe answers meanwhile or not at all.
    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch green"), "ok");
    EXPECT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << "the probe answered only between drawings";
    // Both while green is drawn: only the last is drawn after it.
    ASSERT_EQ(probe.ask("paint swatch blue"), "ok");
    ASSERT_EQ(probe.ask("paint swatch white"), "ok");
    EXPECT_EQ(probe.ask("drawing swatch"), "1");
    ASSERT_EQ(probe.ask("release swatch"), "ok");

    ASSERT_TRUE(within(10, [&] { return screenColour(x.display, 200, 150) == "#ffffff"; })) << probe.log();
    EXPECT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "0"; }));
    EXPECT_EQ(probe.ask("drawn swatch"), shownFirst + " green white");
    const auto shown = screenPixels(x.display, 100, 100, 200, 100);
    ASSERT_EQ(shown.size(), 200u * 100u);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](unsigned long pixel) { return (pixel & 0xffffff) == 0xffffff; }));
    probe.writeLine("quit");
}

// Whether the window's 200 x 100 pixels at the screen's (100, 100) show colour in the top
// rows rows and the desktop's colour below them.
bool showsRowsOf(Display* display, int rows, unsigned long colour, unsigned long desktop, int width = 200, int height = 100, int left = 100,
                 int top = 100) {
    const auto shown = screenPixels(display, left, top, width, height);
    if (shown.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if ((shown[i] & 0xffffff) != (static_cast<int>(i / static_cast<std::size_t>(width)) < rows ? colour : desktop)) return false;
    return true;
}

// Without a compositing manager an outline that grows frame after frame shows each frame's
// pixels and cut. What the growing cut exposes is shown from the picture kept: nothing is
// drawn again for it, and the window's frames are not read again.
TEST(PanelWindow, WithoutACompositorAGrowingOutlineShowsEachFrameWithoutDrawingItAgain) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long window = shownSwatch(x, probe);
    const Window frame = frameOf(x.display, window);
    ASSERT_EQ(probe.ask("paint swatch white"), "ok");
    ASSERT_EQ(probe.ask("reach swatch 10"), "ok");
    ASSERT_TRUE(within(10, [&] { return showsRowsOf(x.display, 10, 0xffffff, 0x3366aa); })) << boundingCut(x.display, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string expected = probe.ask("drawn swatch");
    ASSERT_TRUE(expected.ends_with(" white@10")) << expected;

    // The window tree read about the panel or its frame: what walking out to the root asks.
    RequestCounter walks(DisplayString(x.display), X_QueryTree, X_TranslateCoords,
                         [&](const unsigned char* request, std::size_t length, XID) {
                             const auto first = RequestCounter::word(request, length, 4);
                             const auto second = RequestCounter::word(request, length, 8);
                             if (request[0] == X_QueryTree) return first == window || first == frame;
                             if (request[0] == X_TranslateCoords) return first == window || second == frame;
                             return false;
                         });
    for (const int reach : {25, 40, 55, 70, 85, 100}) {
        SCOPED_TRACE(reach);
        ASSERT_EQ(probe.ask("reach swatch " + std::to_string(reach)), "ok");
        EXPECT_TRUE(within(5, [&] { return boundingCut(x.display, window) == "0 0 200 " + std::to_string(reach); }))
            << boundingCut(x.display, window);
        EXPECT_TRUE(within(5, [&] { return showsRowsOf(x.display, reach, 0xffffff, 0x3366aa); }));
        expected += " white@" + std::to_string(reach);
    }
    // Each change drawn once, the exposes shown meanwhile included.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(probe.ask("drawn swatch"), expected);
    EXPECT_EQ(walks.count(), 0);
    probe.writeLine("quit");
}

// Fills all of window with colour, its own pixels lost, and tells it all of it is exposed, as
// when a window above it goes; whether the screen showed the colour there, at its middle or
// at the point of it given (the middle may lie outside its cut).
bool overpaint(Display* display, Window window, unsigned long colour, std::optional<std::pair<int, int>> seenAt = std::nullopt) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return false;
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, colour);
    XFillRectangle(display, window, gc, 0, 0, width, height);
    XFreeGC(display, gc);
    XSync(display, False);
    int screenX = 0, screenY = 0;
    Window child = 0;
    const auto [seenX, seenY] = seenAt.value_or(std::pair{static_cast<int>(width / 2), static_cast<int>(height / 2)});
    XTranslateCoordinates(display, window, root, seenX, seenY, &screenX, &screenY, &child);
    char expected[8];
    std::snprintf(expected, sizeof expected, "#%06lx", colour & 0xffffff);
    const bool filled = screenColour(display, screenX, screenY) == expected;
    XEvent expose{};
    expose.xexpose.type = Expose;
    expose.xexpose.window = window;
    expose.xexpose.width = static_cast<int>(width);
    expose.xexpose.height = static_cast<int>(height);
    XSendEvent(display, window, False, ExposureMask, &expose);
    XSync(display, False);
    return filled;
}

// Whether the 200 x 100 pixels at the screen's (left, 100) show left over their left half
// and right over their right half.
bool showsHalves(Display* display, int leftEdge, unsigned long left, unsigned long right) {
    const auto shown = screenPixels(display, leftEdge, 100, 200, 100);
    if (shown.size() != 200u * 100u) return false;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if ((shown[i] & 0xffffff) != (i % 200 < 100 ? left : right)) return false;
    return true;
}

// A pair window of 200 x 100 at the screen's (100, 100), y down, once both halves show red;
// its X window id.
unsigned long shownPair(ManagedDisplay& x, testsupport::LineProcess& probe) {
    const unsigned long window = std::stoul(probe.ask("pair swatch 100 400 200 100"));
    if (!within(10, [&] { return isViewable(x.display, window) && showsHalves(x.display, 100, 0xff0000, 0xff0000); }))
        throw std::runtime_error("the pair never showed red: " + probe.log());
    return window;
}

// An expose that comes while a frame is drawn ahead waits for no drawing: the application
// answers meanwhile, and the window shows that frame whole once it is drawn, drawn once,
// though the frame changed only a part of it and the expose lost all of its pixels.
TEST(PanelWindow, WithoutACompositorAnExposeWhileAFrameIsDrawnLeavesTheApplicationAnswering) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long window = shownPair(x, probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shownFirst = probe.ask("drawn swatch");

    // Only the left half changes.
    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch green"), "ok");
    ASSERT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << probe.log();
    // All of the window exposed, its pixels lost; the probe runs its events meanwhile.
    ASSERT_TRUE(overpaint(x.display, window, 0xff00ff));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string answer;
    try {
        answer = probe.ask("drawing swatch", 3);
    } catch (const std::exception&) {
    }
    // Else it waits for a drawing that waits for the release it cannot read.
    ASSERT_EQ(answer, "1") << "the expose waited for the drawing";
    ASSERT_EQ(probe.ask("release swatch"), "ok");

    EXPECT_TRUE(within(10, [&] { return showsHalves(x.display, 100, 0x00ff00, 0xff0000); })) << probe.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(showsHalves(x.display, 100, 0x00ff00, 0xff0000));
    EXPECT_EQ(probe.ask("drawn swatch"), shownFirst + " green");
    probe.writeLine("quit");
}

// A window faded across one half of its alpha (where a screen without a compositing manager
// cuts it from showing to not) while a part of it changes shows all of it at the new alpha,
// an expose after included: its pixels are those of a window drawn at that alpha from the start.
TEST(PanelWindow, WithoutACompositorAPartChangedAsTheAlphaChangesShowsAllOfTheWindowAtTheNewAlpha) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    // Qt's paint after the alpha change waits long enough for the change's drawing ahead to end first.
    auto probe = x.probe({{"QT_QPA_UPDATE_IDLE_TIME", "300"}});
    // 200 × 100 at the screen's (100, 100), y down, two red halves at an alpha that cuts them away.
    const unsigned long window = std::stoul(probe.ask("pair fading 100 400 200 100 0.4 red"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, window); })) << probe.log();
    ASSERT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0x3366aa, 0x3366aa); })) << boundingCut(x.display, window);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The left half changes with the alpha.
    ASSERT_EQ(probe.ask("fade fading 0.8 green"), "ok");
    // The same window drawn at that alpha from the start, at the screen's (400, 100).
    const unsigned long drawn = std::stoul(probe.ask("pair fresh 400 400 200 100 0.8 green"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, drawn) && screenColour(x.display, 450, 150) == "#00ff00"; }))
        << probe.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto expected = screenPixels(x.display, 400, 100, 200, 100);
    ASSERT_EQ(expected.size(), 200u * 100u);
    // Both halves show, each at full strength.
    EXPECT_TRUE(showsHalves(x.display, 400, 0x00ff00, 0xff0000));
    EXPECT_EQ(screenPixels(x.display, 100, 100, 200, 100), expected);
    EXPECT_EQ(boundingCut(x.display, window), boundingCut(x.display, drawn));

    ASSERT_TRUE(overpaint(x.display, window, 0xff00ff));
    EXPECT_TRUE(within(5, [&] { return screenPixels(x.display, 100, 100, 200, 100) == expected; }))
        << "exposed, it shows " << std::hex << screenPixels(x.display, 100, 100, 200, 100)[150];
    probe.writeLine("quit");
}

// A picture put to the window from memory shared with the server (MIT-SHM's ShmPutImage):
// the rectangle of the picture put and the bits a pixel it was put at.
struct SharedPut {
    int x, y, width, height, depth;
};

// Records the pictures put to window from shared memory while it stands.
class SharedPuts {
public:
    SharedPuts(Display* display, Window window)
        : counter_(DisplayString(display), "MIT-SHM", 3, 3, [this, window](const unsigned char* request, std::size_t length, XID) {
              if (RequestCounter::word(request, length, 4) != window) return false;
              const auto at = [&](std::size_t offset) { return static_cast<int>(RequestCounter::half(request, length, offset)); };
              puts_.push_back({at(16), at(18), at(20), at(22), length > 28 ? request[28] : -1});
              return true;
          }) {}
    const std::vector<SharedPut>& puts() {
        counter_.count();
        return puts_;
    }

private:
    std::vector<SharedPut> puts_;
    RequestCounter counter_;
};

int windowDepth(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) ? attributes.depth : -1;
}

// Without a compositing manager a panel puts each frame to the server from its own picture,
// shared with the server, at its own depth (32 bits where the server has a visual with alpha,
// 24 where not), and only the part that changed; a server that takes no shared memory (one
// without the extension, or one reached over the network) is shown the frames through Qt's
// store. On each, every frame shows its pixels and its cut.
TEST(PanelWindow, WithoutACompositorFramesGoStraightFromTheSharedPictureWhereTheServerTakesOne) {
    struct Case {
        std::string server;
        std::vector<std::string> options;
        std::string host;
        std::string puts;  // "1" straight from the shared picture, "0" through Qt's store
        int depth;
    };
    const std::vector<Case> cases = {{"local", {}, "", "1", 32},
                                     {"without a visual with alpha", {"-extension", "Composite"}, "", "1", 24},
                                     {"without shared memory", {"-extension", "MIT-SHM"}, "", "0", 0},
                                     {"over the network", {"-listen", "tcp"}, "localhost", "0", 0}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.server);
        ManagedDisplay x(each.options, each.host);
        x.server.paintRoot("#3366aa");
        auto probe = x.probe();
        const unsigned long window = shownSwatch(x, probe);
        if (each.depth) {
            EXPECT_EQ(windowDepth(x.display, window), each.depth);
        }
        ASSERT_EQ(probe.ask("paint swatch white"), "ok");
        for (const int reach : {30, 65, 100}) {
            SCOPED_TRACE(reach);
            ASSERT_EQ(probe.ask("reach swatch " + std::to_string(reach)), "ok");
            EXPECT_TRUE(within(5, [&] { return boundingCut(x.display, window) == "0 0 200 " + std::to_string(reach); }))
                << boundingCut(x.display, window);
            EXPECT_TRUE(within(5, [&] { return showsRowsOf(x.display, reach, 0xffffff, 0x3366aa); }));
            EXPECT_EQ(probe.ask("puts swatch"), each.puts);
        }

        // Two halves at the screen's (400, 100): only the left one changes.
        const unsigned long pair = std::stoul(probe.ask("pair halves 400 400 200 100"));
        ASSERT_TRUE(within(10, [&] { return isViewable(x.display, pair) && showsHalves(x.display, 400, 0xff0000, 0xff0000); }))
            << probe.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::optional<SharedPuts> puts;
        if (each.puts == "1") puts.emplace(x.display, pair);
        ASSERT_EQ(probe.ask("paint halves green"), "ok");
        EXPECT_TRUE(within(5, [&] { return showsHalves(x.display, 400, 0x00ff00, 0xff0000); })) << probe.log();
        EXPECT_EQ(probe.ask("puts halves"), each.puts);
        if (!puts) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto& put = puts->puts();
        EXPECT_FALSE(put.empty());
        for (const SharedPut& p : put) {
            EXPECT_EQ(p.depth, each.depth);
            // The left half, 100 points wide, is all that changed (with the few pixels of edge the
            // views' damage keeps around a change).
            EXPECT_LE(p.x + p.width, 104) << p.x << " " << p.y << " " << p.width << " " << p.height;
            EXPECT_LE(p.y + p.height, 100);
        }
        probe.writeLine("quit");
    }
}

// Exposed long after its last frame (its pixels lost, as when a window above it goes), a
// panel shows that frame again from the picture it keeps on the screen: nothing is drawn.
TEST(PanelWindow, WithoutACompositorAnExposeLongAfterTheLastFrameIsShownFromThePictureKeptWithoutDrawing) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long window = shownPair(x, probe);
    ASSERT_EQ(probe.ask("paint swatch-right blue"), "ok");
    ASSERT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0xff0000, 0x0000ff); })) << probe.log();
    // Well past the second after which pictures kept for a motion are let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::string left = probe.ask("drawn swatch"), right = probe.ask("drawn swatch-right");
    SharedPuts puts(x.display, window);
    for (const unsigned long colour : {0xff00ffu, 0x00ffffu}) {
        SCOPED_TRACE(colour);
        ASSERT_TRUE(overpaint(x.display, window, colour));
        EXPECT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0xff0000, 0x0000ff); })) << probe.log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(probe.ask("drawn swatch"), left);
    EXPECT_EQ(probe.ask("drawn swatch-right"), right);
    EXPECT_EQ(probe.ask("puts swatch"), "1");
    // Each expose put all of the window once.
    const auto& put = puts.puts();
    ASSERT_EQ(put.size(), 2u);
    for (const SharedPut& p : put) EXPECT_EQ(std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.width) + " " +
                                                 std::to_string(p.height), "0 0 200 100");
    probe.writeLine("quit");
}

// Claims the screen's compositing manager selection while it stands, as a compositing manager
// does when it starts: Qt then takes the screen as composited.
class CompositingManagerClaim {
public:
    explicit CompositingManagerClaim(Display* server) : display_(XOpenDisplay(DisplayString(server))) {
        if (!display_) throw std::runtime_error("no second connection to the server");
        const Atom selection = XInternAtom(display_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
        owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, selection, owner_, CurrentTime);
        XSync(display_, False);
    }
    // The selection goes with its owner.
    ~CompositingManagerClaim() {
        XDestroyWindow(display_, owner_);
        XCloseDisplay(display_);
    }
    CompositingManagerClaim(const CompositingManagerClaim&) = delete;
    CompositingManagerClaim& operator=(const CompositingManagerClaim&) = delete;

private:
    Display* display_;
    Window owner_ = None;
};

// Memory this process shares with the server for windows' pictures, as its map names it.
int sharedPictureMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) found += line.find("quillbay-picture") != std::string::npos;
    return found;
}

// Frames stopped for longer than the pictures kept for a motion, the one not shown is let go,
// whichever of the two that is: the next change is still put only where it changed.
TEST(PanelWindow, WithoutACompositorAChangeAfterAPauseIsPutOnlyWhereItChangedWhicheverPictureWasShown) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long window = shownPair(x, probe);
    // One quick frame between the pauses or none: the picture shown last alternates.
    const struct {
        const char* colour;
        bool quickAfter;
    } steps[] = {{"green", true}, {"blue", false}, {"white", true}, {"green", false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.colour);
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        EXPECT_EQ(sharedPictureMappings(probe.pid()), 1);
        SharedPuts puts(x.display, window);
        ASSERT_EQ(probe.ask(std::string("paint swatch ") + step.colour), "ok");
        const unsigned long colour = std::string(step.colour) == "green" ? 0x00ff00 : std::string(step.colour) == "blue" ? 0x0000ff : 0xffffff;
        ASSERT_TRUE(within(5, [&] { return showsHalves(x.display, 100, colour, 0xff0000); })) << probe.log();
        ASSERT_FALSE(puts.puts().empty());
        // The left half and the margin a redraw takes around it; the right half is not put.
        for (const SharedPut& p : puts.puts()) EXPECT_LT(p.x + p.width, 150) << p.x << " " << p.y << " " << p.width << " " << p.height;
        if (step.quickAfter) {
            ASSERT_EQ(probe.ask("paint swatch red"), "ok");
            ASSERT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0xff0000, 0xff0000); })) << probe.log();
        }
    }
    probe.writeLine("quit");
}

// Resident kilobytes of the memory this process shares with the server for windows' pictures.
long sharedPictureKilobytes(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    long kilobytes = 0;
    bool inPicture = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.find("quillbay-picture") != std::string::npos) inPicture = true;
        else if (line.rfind("Rss:", 0) == 0 && inPicture) kilobytes += std::stol(line.substr(4)), inPicture = false;
    }
    return kilobytes;
}

// Kilobytes of the whole pages that rows of 600 pixels (4 bytes each) take from the picture's start.
long kilobytesOfRows(int rows) { return (rows * 600 * 4 + 4095) / 4096 * 4; }

// A panel at rest that covers only its top rows (a notch in a window sized for it opened)
// gives back the memory of the rows below, which lie outside its cut; an expose shows the
// same pixels from the picture kept, put only where the window covers something, and the
// frames after it draw over the picture as before.
TEST(PanelWindow, WithoutACompositorAPanelAtRestGivesBackTheRowsOfItsPictureThatCoverNothing) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    // 600 x 400 at the screen's (100, 100), y down: a picture of 937.5 kB.
    const unsigned long window = std::stoul(probe.ask("slow swatch 100 100 600 400"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, window) && showsRowsOf(x.display, 400, 0xff0000, 0x3366aa, 600, 400); }))
        << probe.log();
    constexpr int covered = 40;
    ASSERT_EQ(probe.ask("paint swatch white"), "ok");
    ASSERT_EQ(probe.ask("reach swatch " + std::to_string(covered)), "ok");
    ASSERT_TRUE(within(5, [&] { return showsRowsOf(x.display, covered, 0xffffff, 0x3366aa, 600, 400); })) << probe.log();
    const auto shown = screenPixels(x.display, 100, 100, 600, 400);

    // Past the second after which the picture not shown is let go: what stays is the pages of
    // the covered rows (4 bytes a pixel), and the two pages they end in.
    const long coveredKilobytes = kilobytesOfRows(covered) + 2 * 4;
    EXPECT_TRUE(within(5, [&] { return sharedPictureKilobytes(probe.pid()) <= coveredKilobytes; }))
        << sharedPictureKilobytes(probe.pid()) << " kB resident, the covered rows' " << coveredKilobytes << " kB";
    EXPECT_EQ(sharedPictureMappings(probe.pid()), 1);
    const std::string drawn = probe.ask("drawn swatch");

    {
        SharedPuts puts(x.display, window);
        ASSERT_TRUE(overpaint(x.display, window, 0xff00ff, std::pair{300, covered / 2}));
        EXPECT_TRUE(within(5, [&] { return screenPixels(x.display, 100, 100, 600, 400) == shown; }));
        ASSERT_FALSE(puts.puts().empty());
        for (const SharedPut& p : puts.puts()) EXPECT_LE(p.y + p.height, covered) << p.x << " " << p.y << " " << p.width << " " << p.height;
        EXPECT_EQ(probe.ask("drawn swatch"), drawn);
    }

    // Narrower and then taller: the rows given back read as clear under what is drawn next.
    const struct {
        int reach;
        const char* colour;
        unsigned long shows;
    } steps[] = {{20, "green", 0x00ff00}, {300, "blue", 0x0000ff}, {covered, "white", 0xffffff}};
    int reachBefore = covered;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.reach);
        ASSERT_EQ(probe.ask("reach swatch " + std::to_string(step.reach)), "ok");
        ASSERT_EQ(probe.ask(std::string("paint swatch ") + step.colour), "ok");
        EXPECT_TRUE(within(5, [&] { return showsRowsOf(x.display, step.reach, step.shows, 0x3366aa, 600, 400); })) << probe.log();
        // The first frame after the rest brings back no row given back: what is resident is at
        // most the picture it drew whole and the covered rows of the one shown before.
        const long drawnKilobytes = kilobytesOfRows(400) + kilobytesOfRows(reachBefore) + 2 * 4;
        EXPECT_LE(sharedPictureKilobytes(probe.pid()), drawnKilobytes);
        reachBefore = step.reach;
        // Each step's frame starts from a picture given back at the rest before it.
        const long stepKilobytes = kilobytesOfRows(step.reach) + 2 * 4;
        EXPECT_TRUE(within(5, [&] { return sharedPictureKilobytes(probe.pid()) <= stepKilobytes; }))
            << sharedPictureKilobytes(probe.pid()) << " kB resident, the covered rows' " << stepKilobytes << " kB";
    }
    EXPECT_TRUE(within(5, [&] { return screenPixels(x.display, 100, 100, 600, 400) == shown; }));
    probe.writeLine("quit");
}

// At any scale the cut, set in points, may take in a pixel row below the last covered one: a
// panel at rest gives back only rows the cut as the server has it leaves out, so an expose
// shows the same pixels (that row black from the picture, not what overpainted it).
TEST(PanelWindow, WithoutACompositorAPanelAtRestAtAnyScaleGivesBackOnlyRowsOutsideItsCut) {
    // Each window is 600 x 450 pixels; the reaches end between points.
    const struct {
        const char* scale;
        const char* swatch;
        const char* reach;
    } cases[] = {{"1", "slow swatch 90 90 600 450", "40"},
                 {"1.5", "slow swatch 60 60 400 300", "26.6666"},
                 {"2", "slow swatch 45 45 300 225", "20.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        ManagedDisplay x;
        x.server.paintRoot("#3366aa");
        auto probe = x.probe({{"QT_SCALE_FACTOR", c.scale}});
        const unsigned long window = std::stoul(probe.ask(c.swatch));
        ASSERT_TRUE(within(10, [&] { return isViewable(x.display, window); })) << probe.log();
        // Where the window manager placed it.
        int left = 0, top = 0;
        Window child = 0;
        XTranslateCoordinates(x.display, window, DefaultRootWindow(x.display), 0, 0, &left, &top, &child);
        ASSERT_EQ(probe.ask("paint swatch white"), "ok");
        ASSERT_EQ(probe.ask(std::string("reach swatch ") + c.reach), "ok");
        const int coveredRows = static_cast<int>(std::ceil(std::stod(c.reach) * std::stod(c.scale)));
        // The covered rows shown (a row the cut takes in below them shows the picture's black).
        ASSERT_TRUE(within(5, [&] { return showsRowsOf(x.display, coveredRows, 0xffffff, 0x3366aa, 600, coveredRows, left, top); })) << boundingCut(x.display, window);
        // The cut's rows as the server reports them; the rest gives back every page below them.
        std::istringstream cut(boundingCut(x.display, window));
        int cutX = 0, cutY = 0, cutWidth = 0, cutRows = 0;
        ASSERT_TRUE(cut >> cutX >> cutY >> cutWidth >> cutRows) << boundingCut(x.display, window);
        const long cutKilobytes = kilobytesOfRows(cutRows) + 2 * 4;
        ASSERT_TRUE(within(5, [&] { return sharedPictureKilobytes(probe.pid()) <= cutKilobytes; }))
            << sharedPictureKilobytes(probe.pid()) << " kB resident, the cut's rows' " << cutKilobytes << " kB";
        const auto shown = screenPixels(x.display, left, top, 600, 450);
        SharedPuts puts(x.display, window);
        ASSERT_TRUE(overpaint(x.display, window, 0xff00ff, std::pair{300, coveredRows / 2}));
        EXPECT_TRUE(within(5, [&] { return screenPixels(x.display, left, top, 600, 450) == shown; }))
            << "the row below the covered ones: " << screenColour(x.display, left + 300, top + coveredRows);
        // The expose puts every row of the cut again, and none of those given back.
        int putRows = 0;
        for (const SharedPut& p : puts.puts()) {
            EXPECT_LE(p.y + p.height, cutY + cutRows) << p.x << " " << p.y << " " << p.width << " " << p.height;
            putRows = std::max(putRows, p.y + p.height);
        }
        EXPECT_EQ(putRows, cutY + cutRows);
        probe.writeLine("quit");
    }
}

// A compositing manager that comes while a panel rests, its frames put from shared pictures,
// blends what Qt's store holds: the pictures are given back once the next frame is painted.
TEST(PanelWindow, AFrameUnderACompositingManagerThatCameAfterAPauseGivesTheSharedPicturesBack) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long halo = std::stoul(probe.ask("halo big 50 50 700 500"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, halo) && screenColour(x.display, 400, 300) == "#ffffff"; }));
    for (int frame = 0; frame < 6; ++frame) ASSERT_EQ(probe.ask(frame % 2 ? "alpha big 1" : "alpha big 0.99"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    ASSERT_EQ(probe.ask("puts big"), "1");
    ASSERT_GT(sharedPictureMappings(probe.pid()), 0);
    const CompositingManagerClaim manager(x.display);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int frame = 0; frame < 6; ++frame) ASSERT_EQ(probe.ask(frame % 2 ? "alpha big 0.9" : "alpha big 0.8"), "ok");
    EXPECT_TRUE(within(5, [&] { return sharedPictureMappings(probe.pid()) == 0; })) << sharedPictureMappings(probe.pid());
    EXPECT_EQ(probe.ask("puts big"), "0");
    probe.writeLine("quit");
}

// A compositing manager that comes while a frame is drawn ahead for the window without one:
// that frame is never shown, and the window goes on showing its changes.
TEST(PanelWindow, ACompositingManagerThatComesWhileAFrameIsDrawnAheadLeavesTheWindowShowingItsChanges) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    shownPair(x, probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch green"), "ok");
    ASSERT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << probe.log();
    const CompositingManagerClaim manager(x.display);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(probe.ask("release swatch"), "ok");
    EXPECT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0x00ff00, 0xff0000); })) << probe.log();
    ASSERT_EQ(probe.ask("paint swatch blue"), "ok");
    EXPECT_TRUE(within(5, [&] { return showsHalves(x.display, 100, 0x0000ff, 0xff0000); })) << probe.log();
    probe.writeLine("quit");
}

// A frame drawn while the server has not yet read the one before it (the server busy with
// another client, here one that grabbed it) goes into another picture: the server shows the
// frame before it whole, never a mix with the frame being drawn, and then that frame.
TEST(PanelWindow, WithoutACompositorAFrameDrawnWhileTheLastIsStillBeingPutLeavesThatOneWhole) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    auto probe = x.probe();
    const unsigned long window = shownSwatch(x, probe);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto showsAll = [&](unsigned long colour) { return showsHalves(x.display, 100, colour, colour); };

    XGrabServer(x.display);
    XSync(x.display, False);
    ASSERT_EQ(probe.ask("paint swatch green"), "ok");
    ASSERT_TRUE(within(5, [&] { return probe.ask("drawn swatch").ends_with(" green"); })) << probe.log();
    // Green's frame is put (the server reads it once let go); blue's drawing then starts and
    // waits, its picture cleared where it draws.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch blue"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XUngrabServer(x.display);
    XSync(x.display, False);

    EXPECT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << probe.log();
    EXPECT_TRUE(within(5, [&] { return showsAll(0x00ff00); })) << std::hex << screenPixels(x.display, 100, 100, 200, 100)[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(showsAll(0x00ff00)) << std::hex << screenPixels(x.display, 100, 100, 200, 100)[0];
    EXPECT_EQ(boundingCut(x.display, window), "0 0 200 100");
    ASSERT_EQ(probe.ask("release swatch"), "ok");
    EXPECT_TRUE(within(5, [&] { return showsAll(0x0000ff); })) << std::hex << screenPixels(x.display, 100, 100, 200, 100)[0];
    probe.writeLine("quit");
}

// Hidden while a frame is drawn into it, a panel lets its kept picture go once that drawing
// ends, as a shown one does once its frames stop.
TEST(PanelWindow, WithoutACompositorAPanelHiddenWhileItsFrameIsDrawnLetsItsPictureGo) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    // Out of the way: the pointer leaving the window as it hides would wait for the drawing.
    XTestFakeMotionEvent(x.display, -1, 0, 0, CurrentTime);
    XFlush(x.display);
    auto probe = x.probe();
    // 700 × 500 at the screen's (50, 50), y down: a picture of 1.4 MB.
    const unsigned long window = std::stoul(probe.ask("slow swatch 50 50 700 500"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, window) && screenColour(x.display, 400, 300) == "#ff0000"; }))
        << probe.log();

    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch green"), "ok");
    ASSERT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << probe.log();
    ASSERT_EQ(probe.ask("hide swatch"), "ok");
    ASSERT_TRUE(within(10, [&] { return !isViewable(x.display, window); }));
    const long kept = residentPictureKilobytes(probe.pid());
    ASSERT_EQ(probe.ask("release swatch"), "ok");
    const long picture = 700 * 500 * 4 / 1024;
    EXPECT_TRUE(within(5, [&] { return residentPictureKilobytes(probe.pid()) <= kept - picture * 9 / 10; }))
        << "resident anonymous and shared " << residentPictureKilobytes(probe.pid()) << " kB, " << kept << " kB as hidden";
    probe.writeLine("quit");
}

// A drawing ahead that throws leaves no window frozen over a picture drawn in part: the error
// reaches the loop of events, and the change made while it drew is drawn and shown.
TEST(PanelWindow, WithoutACompositorADrawingThatThrowsLeavesTheWindowShowingTheNextChange) {
    ManagedDisplay x;
    x.server.paintRoot("#3366aa");
    // Glib's dispatcher cannot go on after a handler threw through it; Qt's own can.
    auto probe = x.probe({{"QT_NO_GLIB", "1"}});
    shownSwatch(x, probe);

    ASSERT_EQ(probe.ask("hold swatch"), "ok");
    ASSERT_EQ(probe.ask("paint swatch broken"), "ok");
    ASSERT_TRUE(within(5, [&] { return probe.ask("drawing swatch") == "1"; })) << probe.log();
    // Put off until the broken drawing ends.
    ASSERT_EQ(probe.ask("paint swatch white"), "ok");
    ASSERT_EQ(probe.ask("release swatch"), "ok");

    ASSERT_TRUE(within(10, [&] { return screenColour(x.display, 200, 150) == "#ffffff"; })) << probe.log();
    EXPECT_EQ(probe.ask("thrown"), "1");
    const std::string drawn = probe.ask("drawn swatch");
    EXPECT_TRUE(drawn.ends_with(" white")) << drawn;
    const auto shown = screenPixels(x.display, 100, 100, 200, 100);
    ASSERT_EQ(shown.size(), 200u * 100u);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](unsigned long pixel) { return (pixel & 0xffffff) == 0xffffff; }));
    probe.writeLine("quit");
}

// The dictation pill's kind of window: a notification the window manager keeps out of the
// task bar and pager however often it is shown again, and never flashes.
TEST(PanelWindow, ANotificationWindowStaysOutOfTheTaskBarEachTimeItShows) {
    ManagedDisplay x;
    const Window normal = x.normalWindow(0, 0, 400, 300);
    auto probe = x.probe();
    const unsigned long notice = std::stoul(probe.ask("notice pill 100 400 200 40"));
    auto typeOf = [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::string> names;
        if (XGetWindowProperty(x.display, notice, XInternAtom(x.display, "_NET_WM_WINDOW_TYPE", False), 0, 16, False, XA_ATOM,
                               &type, &format, &count, &after, &data) == Success && data) {
            for (unsigned long i = 0; i < count; ++i) {
                char* name = XGetAtomName(x.display, reinterpret_cast<const Atom*>(data)[i]);
                names.emplace_back(name);
                XFree(name);
            }
            XFree(data);
        }
        return names;
    };
    const auto types = typeOf();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    for (int showing = 0; showing < 3; ++showing) {
        SCOPED_TRACE(showing);
        if (showing > 0) {
            EXPECT_EQ(probe.ask("hide pill"), "ok");
            ASSERT_TRUE(within(10, [&] { return !isViewable(x.display, notice); }));
            EXPECT_EQ(probe.ask("show pill"), "ok");
        }
        ASSERT_TRUE(within(10, [&] { return isViewable(x.display, notice); })) << probe.log();
        // The window manager applies the states a moment after the window maps; a loaded
        // machine makes that moment longer.
        auto holds = [&](const char* state) {
            const auto now = windowStates(x.display, notice);
            return std::find(now.begin(), now.end(), state) != now.end();
        };
        within(10, [&] { return holds("_NET_WM_STATE_SKIP_TASKBAR") && holds("_NET_WM_STATE_SKIP_PAGER"); });
        const auto states = windowStates(x.display, notice);
        for (const char* state : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            EXPECT_NE(std::find(states.begin(), states.end(), state), states.end())
                << state << " in " << ::testing::PrintToString(states);
        EXPECT_EQ(std::find(states.begin(), states.end(), "_NET_WM_STATE_DEMANDS_ATTENTION"), states.end());
        EXPECT_EQ(activeWindow(x.display), normal);
    }
    probe.writeLine("quit");
}

// A window of the application that takes the keyboard comes above the panel, which steps
// back from the top until the keyboard goes to another program.
TEST(PanelWindow, StepsBackWhileAWindowOfTheApplicationHasTheKeyboard) {
    ManagedDisplay x;
    const Window normal = x.normalWindow(0, 0, 400, 300);
    auto probe = x.probe();
    const unsigned long panel = std::stoul(probe.ask("panel solid 100 400 200 100 0"));
    ASSERT_TRUE(within(10, [&] { return isViewable(x.display, panel); })) << probe.log();
    auto above = [&] {
        const auto states = windowStates(x.display, panel);
        return std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE") != states.end();
    };
    ASSERT_TRUE(within(5, above)) << ::testing::PrintToString(windowStates(x.display, panel));

    const unsigned long settings = std::stoul(probe.ask("window settings 200 200"));
    ASSERT_TRUE(within(10, [&] { return activeWindow(x.display) == settings; })) << probe.log();
    EXPECT_TRUE(within(5, [&] { return !above() && stackingIndex(x.display, settings) > stackingIndex(x.display, panel); }))
        << ::testing::PrintToString(windowStates(x.display, panel));

    // Another program takes the keyboard: the panel is on top again.
    click(x.display, 380, 280);
    ASSERT_TRUE(within(10, [&] { return activeWindow(x.display) == normal; }));
    EXPECT_TRUE(within(5, [&] { return above() && stackingIndex(x.display, panel) > stackingIndex(x.display, normal); }));
    probe.writeLine("quit");
}

// Made before it is shown, as the notch panel is at start-up: moving and sizing it off the
// screen lays nothing out, and it comes on laid out at its last frame.
TEST(PanelWindow, OffTheScreenIsLaidOutOnlyAsItComesOnAtItsLastFrame) {
    ManagedDisplay x;
    auto probe = x.probe();
    EXPECT_EQ(probe.ask("unshown notch 300 80"), "0");
    EXPECT_EQ(probe.ask("show notch"), "ok");
    EXPECT_EQ(probe.ask("laidout notch"), "1 300 80");
    probe.writeLine("quit");
}

}  // namespace
