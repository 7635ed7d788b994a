// Floating windows of the view layer on the display in $DISPLAY, driven by a test. It
// answers commands on standard input, one a line, each with one line on standard output:
//   panel NAME X Y W H CLICKTHROUGH   a PanelWindow at that frame (screen coordinates, y up)
//                                     that draws a white square in its left half; answers
//                                     its X window id
//   halo NAME X Y W H                 a PanelWindow that draws a blue band (75 % opaque)
//                                     along its top quarter, a faint green light (30 %
//                                     opaque) below it and a white square in the middle;
//                                     answers its X window id
//   shadowed NAME X Y W H             a PanelWindow that draws a white square in the middle
//                                     over a dark shadow moved 20 points down; answers its
//                                     X window id
//   notice NAME X Y W H               a click-through notification window, as the dictation
//                                     pill is, drawing a white square; answers its X window id
//   hide NAME / show NAME             takes it off the screen, or shows it again; "ok"
//   window NAME W H                   an ordinary window of the application of that size,
//                                     shown and given the keyboard; answers its X window id
//   key NAME / resign NAME            makes it take the keyboard, or gives it back; "ok"
//   iskey NAME                        "1" or "0"
//   shared NAME                       "1" if Qt's paints of it reach the server through the
//                                     shared pictures an opaque window draws into, else "0"
//   puts NAME                         "1" if its last frame went to the server straight from its
//                                     own shared picture, "0" if through Qt's store
//   alpha NAME A                      sets its alpha; "ok"
//   below NAME OTHER                  stacks NAME directly below OTHER; "ok"
//   frame NAME                        its frame: "X Y W H"
//   input NAME X Y W H                takes clicks only inside that rectangle (window
//                                     points, y down); "ok"
//   alert                             runs the quit alert's three buttons, Cancel on Escape,
//                                     and answers the index of the one chosen
//   field NAME W H                    an ordinary window holding one text field labelled
//                                     "Probe field" that has the keyboard focus, shown and
//                                     given the keyboard; answers its X window id
//   announce WORDS                    the process's announcer says the rest of the line; "ok"
//   unshown NAME W H                  a PanelWindow made off the screen and moved through two
//                                     frames, the last W by H, without being shown; answers
//                                     whether its content has been laid out: "1" or "0"
//   laidout NAME                      once it is drawn: "1 W H", its content's size, or "0"
//   tray SECONDS                      a tray item with an icon and a one-entry menu, waiting
//                                     for the tray host to read it for at most SECONDS; "ok"
//   isread                            whether that wait is over: "1" or "0"
//   trayahead                         asks for the tray's host ahead of the next item, as a
//                                     start does; "ok"
//   trayiconahead                     the same, and has that question's thread look for the
//                                     item's icon in the theme as a start does; "ok"
//   waitintray SECONDS                runs events until a tray took that item, for at most
//                                     SECONDS: "1" or "0"
//   waitread SECONDS                  runs events until the wait is over, for at most SECONDS:
//                                     the milliseconds it took from the item's start, or "-1"
//   frontmost                         the class of the window the window manager names
//                                     active, as the process reads it: its name, or "none"
//   active                            the same as the application's thread keeps it
//   activerequests N                  reads it N times: how many requests those reads sent
//                                     to the X server
//   pointer                           where the pointer is, as the application's thread
//                                     reads it: "X Y" (screen coordinates, y up)
//   pointerrequests N                 reads it N times a tenth of a second apart, as the
//                                     notch's watch does: how many requests those reads sent,
//                                     and the milliseconds they took ("REQUESTS MILLISECONDS")
//   warp X Y                          moves the pointer there itself; "ok"
//   pointerkept                       "1" while reads answer the place kept until the display
//                                     reports a motion, else "0"
//   observescreens                    observes the screens from now on, as the notch does; "ok"
//   rootinput                         the XInput events the application's connection asks for
//                                     on the first screen's root window, by device:
//                                     "DEVICE=MASK ..." (masks in hex, devices in order), or "none"
//   slow NAME X Y W H                 a PanelWindow filled with one colour from a model, red at
//                                     first; answers its X window id once shown
//   pair NAME X Y W H [A COLOUR]      a slow window of two halves side by side, NAME's model on
//                                     the left and NAME-right's on the right, first at alpha A
//                                     with the left half COLOUR when given; answers as slow
//   fade NAME A COLOUR                sets its alpha and its model's colour in one turn; "ok"
//   hold NAME                         its drawings from now on wait until released; "ok"
//   release NAME                      lets them go on; "ok"
//   paint NAME COLOUR                 sets the model's colour ("red", "green", "blue" or
//                                     "white"; "broken" makes its drawing throw), as a
//                                     recording's level is set; "ok"
//   reach NAME H                      the colour fills only the window's top H points from
//                                     now on (its drawings are listed as "white@H"); "ok"
//   drawing NAME                      "1" while its drawing runs, else "0"
//   drawn NAME                        the colours its drawings drew, in order ("red green")
//   thrown                            how many errors reached the loop of events
//   reducemotion                      whether Reduce Motion is on, read now: "1" or "0"
//   gio                               whether GIO is loaded in the process: "1" or "0"
//   xrequests N                       reads Reduce Motion N times: how many requests those
//                                     reads sent to the X server
//   quit
// Between commands it runs the window system's events.

#include <dlfcn.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <poll.h>
#include <unistd.h>

#include <QGuiApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host/x11-display.hpp"
#include "platform/ui/active-window.hpp"
#include "platform/ui/alert.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/detail/host-window.hpp"
#include "platform/ui/detail/pointer-watch.hpp"
#include "platform/ui/panel-window.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/screens.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/status-item.hpp"
#include "platform/ui/window.hpp"

using namespace platform::ui;

namespace {

int thrown = 0;

// XIGetSelectedEvents for the first screen's root, laid out by hand (libXi would bring Xlib's
// names in beside ours): each device's mask that is not empty.
std::map<int, std::uint64_t> rootInputMasks(xcb_connection_t* connection) {
    static xcb_extension_t input{"XInputExtension", 0};
    struct {
        std::uint8_t major = 0, minor = 60;  // X_XIGetSelectedEvents
        std::uint16_t length = 0;  // both filled in by xcb
        std::uint32_t window;
    } request;
    request.window = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    iovec parts[3];  // xcb takes the two before the request's own
    parts[2] = {&request, sizeof request};
    xcb_protocol_request_t protocol{1, &input, 60, 0};
    const unsigned sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> reply(
        static_cast<std::uint8_t*>(xcb_wait_for_reply(connection, sequence, &error)), &std::free);
    std::free(error);
    std::map<int, std::uint64_t> masks;
    if (!reply) return masks;
    const auto word = [](const std::uint8_t* at) {
        std::uint16_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    };
    // After the 32 bytes of the reply's head: device, mask length in words, the mask.
    const std::uint8_t* at = reply.get() + 32;
    for (int i = word(reply.get() + 8); i > 0; --i) {
        const int device = word(at), bytes = word(at + 2) * 4;
        std::uint64_t bits = 0;
        for (int b = 0; b < bytes && b < 8; ++b) bits |= std::uint64_t{at[4 + b]} << (8 * b);
        if (bits) masks[device] = bits;
        at += 4 + bytes;
    }
    return masks;
}

// Runs events until a line can be read from standard input; what an event's handler throws
// is counted (the loop goes on where Qt's own dispatcher runs it, not glib's).
bool readLine(std::string& line) {
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, 10) > 0) return static_cast<bool>(std::getline(std::cin, line));
        try {
            processEvents(10);
        } catch (const std::exception& error) {
            ++thrown;
            std::cerr << "thrown: " << error.what() << std::endl;
        }
    }
}

// A field that keeps what is typed into it.
struct ProbeField {
    bool operator==(const ProbeField&) const = default;
};

View probeField() {
    return Component<ProbeField>("probeField", ProbeField{}, [](const ProbeField&, ViewContext& context) {
        auto text = context.state("text", std::string());
        TextFieldOptions options;
        options.accessibilityLabel = "Probe field";
        options.focused = true;
        return TextField("Type here", text.get(), [text](std::string next) { text.set(std::move(next)); }, options).padding(8);
    });
}

// The colour a slow window is filled with, and what its drawings did.
class Swatch : public ObservableObject {
public:
    void set(std::string next) { assign(colour, std::move(next)); }
    const std::string& get() const { return colour; }
    void setReach(double points) { assign(reach, points); }
    double getReach() const { return reach; }
    std::string drawnList() {
        std::lock_guard lock(mutex);
        std::string list;
        for (const std::string& each : drawn) list += (list.empty() ? "" : " ") + each;
        return list;
    }

    // Waited on by a drawing while held.
    void hold(bool held) {
        {
            std::lock_guard lock(mutex);
            this->held = held;
        }
        released.notify_all();
    }
    void waitWhileHeld() {
        std::unique_lock lock(mutex);
        released.wait(lock, [this] { return !held; });
    }

    std::atomic<bool> drawing = false;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::vector<std::string> drawn;

private:
    std::string colour = "red";
    double reach = -1;  // the whole window
};

Color named(const std::string& colour) {
    if (colour == "green") return Color::srgb(0, 1, 0);
    if (colour == "blue") return Color::srgb(0, 0, 1);
    if (colour == "white") return Color::white();
    return Color::srgb(1, 0, 0);
}

struct SlowFill {
    std::shared_ptr<Swatch> swatch;
    bool operator==(const SlowFill& other) const { return swatch == other.swatch; }
};

View slowFill(std::shared_ptr<Swatch> swatch) {
    return Component<SlowFill>("slowFill", SlowFill{std::move(swatch)}, [](const SlowFill& props, ViewContext& context) {
        context.observe(*props.swatch);
        return Canvas([swatch = props.swatch, colour = props.swatch->get(), reach = props.swatch->getReach()](GraphicsContext& graphics,
                                                                                                              Size size) {
            swatch->drawing = true;
            swatch->waitWhileHeld();
            if (colour == "broken") {
                swatch->drawing = false;
                throw std::runtime_error("a broken swatch");
            }
            Path filled;
            filled.addRect({0, 0, size.width, reach < 0 ? size.height : std::min(reach, size.height)});
            graphics.fill(filled, named(colour));
            {
                std::lock_guard lock(swatch->mutex);
                swatch->drawn.push_back(reach < 0 ? colour : colour + "@" + std::to_string(static_cast<int>(reach)));
            }
            swatch->drawing = false;
        });
    });
}

}  // namespace

int main() {
    ensureApplication();
    std::map<std::string, std::unique_ptr<PanelWindow>> windows;
    std::map<std::string, std::unique_ptr<Window>> ordinary;
    std::map<std::string, std::shared_ptr<Swatch>> swatches;  // the slow windows' models
    std::map<std::string, bool> laidOut;  // whether each unshown window's content was laid out
    std::unique_ptr<StatusItem> tray;
    std::chrono::steady_clock::time_point trayStart;
    std::optional<double> readAfter;  // milliseconds from the tray item's start to its read
    std::string line;
    while (readLine(line)) {
        std::istringstream words(line);
        std::string command, name;
        words >> command >> name;
        if (command == "quit") break;
        if (command == "reducemotion") {
            std::cout << (reduceMotion() ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "xrequests") {
            // Each request takes the connection's next number: a request made before and after
            // the reads tells how many they made.
            xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
            const unsigned before = xcb_no_operation(connection).sequence;
            for (int i = std::stoi(name); i > 0; --i) reduceMotion();
            std::cout << xcb_no_operation(connection).sequence - before - 1 << std::endl;
            continue;
        }
        if (command == "readable") {
            // The answer, and how many requests it made on Qt's own connection.
            xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
            const unsigned before = xcb_no_operation(connection).sequence;
            const bool readable = screenPixelsReadable();
            std::cout << (readable ? 1 : 0) << " " << xcb_no_operation(connection).sequence - before - 1 << std::endl;
            continue;
        }
        if (command == "active") {
            std::cout << activeWindowClass().value_or("none") << std::endl;
            continue;
        }
        if (command == "pointer") {
            const Point at = pointerLocation();
            std::cout << at.x << " " << at.y << std::endl;
            continue;
        }
        if (command == "pointerkept") {
            std::cout << (detail::pointerMotionAwaited() ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "observescreens") {
            observeScreens([] {});
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "rootinput") {
            // Asked on Qt's own connection, whose selections are the ones to see.
            std::ostringstream answer;
            for (const auto& [device, bits] : rootInputMasks(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection()))
                answer << (answer.tellp() > 0 ? " " : "") << device << "=" << std::hex << bits << std::dec;
            std::cout << (answer.tellp() > 0 ? answer.str() : std::string("none")) << std::endl;
            continue;
        }
        if (command == "warp") {
            double x = 0, y = 0;
            std::istringstream(line.substr(line.find(' ') + 1)) >> x >> y;
            warpPointer({x, y});
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "activerequests" || command == "pointerrequests") {
            xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
            const auto start = std::chrono::steady_clock::now();
            const unsigned before = xcb_no_operation(connection).sequence;
            for (int i = std::stoi(name); i > 0; --i) {
                if (command == "activerequests") {
                    activeWindowClass();
                    continue;
                }
                pointerLocation();
                processEvents(100);
            }
            std::cout << xcb_no_operation(connection).sequence - before - 1;
            if (command == "pointerrequests")
                std::cout << " "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            std::cout << std::endl;
            continue;
        }
        if (command == "gio") {
            std::cout << (::dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD) ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "frontmost") {
            std::cout << platform::x11ActiveWindowClass().value_or("none") << std::endl;
            continue;
        }
        if (command == "alert") {
            std::cout << runAlert({"A recording is in progress.", "Stop and save it, or discard it and quit.",
                                   {"Stop and Save", "Cancel", "Discard and Quit"}, 1})
                      << std::endl;
            continue;
        }
        if (command == "panel") {
            double x = 0, y = 0, w = 0, h = 0;
            int clickThrough = 0;
            words >> x >> y >> w >> h >> clickThrough;
            View square = HStack({Fill(Shape::rectangle(), Color::white()).frame(w / 2, h), Spacer()}, VerticalAlignment::center, 0);
            auto window = std::make_unique<PanelWindow>(square, Rect{x, y, w, h},
                                                        PanelWindow::Options{name, clickThrough != 0});
            window->orderFront();
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            windows[name] = std::move(window);
            continue;
        }
        if (command == "tray") {
            const double seconds = std::stod(name);
            tray = StatusItem::make();
            Image mask(16, 16, 1.0);
            for (auto& word : mask.words()) word = 0xff000000u;
            tray->setTemplateIcon(mask);
            tray->setMenu({StatusMenuEntry{"probe.quit", "Quit", false, true, std::nullopt, "", "", [] {}}});
            trayStart = std::chrono::steady_clock::now();
            tray->whenRead(seconds, [&] {
                readAfter = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - trayStart).count();
            });
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "trayiconahead") {
            StatusItem::askForTrayAhead();
            StatusItem::findTrayIconAhead();
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "trayahead") {
            StatusItem::askForTrayAhead();
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "waitintray") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(name));
            while (tray && !tray->inTray() && std::chrono::steady_clock::now() < deadline) processEvents(10);
            std::cout << (tray && tray->inTray() ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "isread") {
            std::cout << (readAfter ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "waitread") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::stod(name));
            while (!readAfter && std::chrono::steady_clock::now() < deadline) processEvents(10);
            std::cout << (readAfter ? *readAfter : -1.0) << std::endl;
            continue;
        }
        if (command == "announce") {
            const std::string prefix = "announce ";
            Announcer::shared().announce(line.size() > prefix.size() ? line.substr(prefix.size()) : std::string());
            processEvents(50);
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "field") {
            int w = 0, h = 0;
            words >> w >> h;
            auto window = std::make_unique<Window>(probeField(), Size{double(w), double(h)}, name);
            window->show(true);
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            ordinary[name] = std::move(window);
            continue;
        }
        if (command == "window") {
            int w = 0, h = 0;
            words >> w >> h;
            auto window = std::make_unique<Window>(Fill(Shape::rectangle(), Color::white()), Size{double(w), double(h)}, name);
            window->show(true);
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            ordinary[name] = std::move(window);
            continue;
        }
        if (command == "shadowed") {
            double x = 0, y = 0, w = 0, h = 0;
            words >> x >> y >> w >> h;
            View content = Fill(Shape::rectangle(), Color::white()).frame(w / 2, h / 2).shadow(Color::black(0.9), 8, 0, 20).frame(w, h);
            auto window = std::make_unique<PanelWindow>(content, Rect{x, y, w, h}, PanelWindow::Options{name});
            window->orderFront();
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            windows[name] = std::move(window);
            continue;
        }
        if (command == "halo" || command == "notice") {
            double x = 0, y = 0, w = 0, h = 0;
            words >> x >> y >> w >> h;
            View content = command == "halo"
                               ? ZStack({VStack({Fill(Shape::rectangle(), Color::srgb(0, 0, 1, 0.75)).frame(w, h / 4),
                                                 Fill(Shape::rectangle(), Color::srgb(0.2, 0.8, 0.2, 0.3)).frame(w, h * 3 / 4)},
                                                HorizontalAlignment::center, 0),
                                         Fill(Shape::rectangle(), Color::white()).frame(w / 2, h / 2)})
                               : Fill(Shape::rectangle(), Color::white());
            auto window = std::make_unique<PanelWindow>(content, Rect{x, y, w, h},
                                                        PanelWindow::Options{name, command == "notice", command == "notice"});
            window->orderFront();
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            windows[name] = std::move(window);
            continue;
        }
        if (command == "slow") {
            double x = 0, y = 0, w = 0, h = 0;
            words >> x >> y >> w >> h;
            auto swatch = std::make_shared<Swatch>();
            auto window = std::make_unique<PanelWindow>(slowFill(swatch), Rect{x, y, w, h}, PanelWindow::Options{name});
            window->orderFront();
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            windows[name] = std::move(window);
            swatches[name] = std::move(swatch);
            continue;
        }
        if (command == "pair") {
            double x = 0, y = 0, w = 0, h = 0, alpha = 1, given = 1;
            std::string colour = "red";
            words >> x >> y >> w >> h;
            if (words >> given >> colour) alpha = given;
            auto left = std::make_shared<Swatch>(), right = std::make_shared<Swatch>();
            left->set(colour);
            auto window = std::make_unique<PanelWindow>(
                HStack({slowFill(left).frame(w / 2, h), slowFill(right).frame(w / 2, h)}, VerticalAlignment::center, 0),
                Rect{x, y, w, h}, PanelWindow::Options{name});
            window->setAlpha(alpha);
            window->orderFront();
            window->waitUntilDrawn(5000);
            std::cout << window->nativeId() << std::endl;
            windows[name] = std::move(window);
            swatches[name] = std::move(left);
            swatches[name + "-right"] = std::move(right);
            continue;
        }
        if (command == "fade") {
            double alpha = 1;
            std::string colour;
            words >> alpha >> colour;
            windows.at(name)->setAlpha(alpha);
            swatches.at(name)->set(colour);
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "paint") {
            std::string colour;
            words >> colour;
            swatches.at(name)->set(colour);
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "reach") {
            double points = -1;
            words >> points;
            swatches.at(name)->setReach(points);
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "hold" || command == "release") {
            swatches.at(name)->hold(command == "hold");
            std::cout << "ok" << std::endl;
            continue;
        }
        if (command == "drawing") {
            std::cout << (swatches.at(name)->drawing ? 1 : 0) << std::endl;
            continue;
        }
        if (command == "thrown") {
            std::cout << thrown << std::endl;
            continue;
        }
        if (command == "drawn") {
            std::cout << swatches.at(name)->drawnList() << std::endl;
            continue;
        }
        if (command == "unshown") {
            double w = 0, h = 0;
            words >> w >> h;
            bool& evaluated = laidOut[name];
            View content = Component<int>("Unshown", 0, [&evaluated](const int&, ViewContext&) {
                evaluated = true;
                return Fill(Shape::rectangle(), Color::white());
            });
            auto window = std::make_unique<PanelWindow>(content, Rect{0, 0, 120, 40}, PanelWindow::Options{name});
            for (const Rect frame : {Rect{10, 10, w / 2, h / 2}, Rect{20, 20, w, h}}) {
                window->setFrame(frame);
                processEvents(100);
            }
            std::cout << (evaluated ? 1 : 0) << std::endl;
            windows[name] = std::move(window);
            continue;
        }
        auto found = windows.find(name);
        if (found == windows.end()) {
            std::cout << "no window " << name << std::endl;
            continue;
        }
        PanelWindow& window = *found->second;
        if (command == "key") window.makeKey();
        else if (command == "hide") window.orderOut();
        else if (command == "show") window.orderFront();
        else if (command == "resign") window.resignKey();
        else if (command == "alpha") {
            double alpha = 1;
            words >> alpha;
            window.setAlpha(alpha);
        } else if (command == "input") {
            double x = 0, y = 0, w = 0, h = 0;
            words >> x >> y >> w >> h;
            window.setInputRegion(Rect{x, y, w, h});
        } else if (command == "below") {
            std::string other;
            words >> other;
            if (windows.count(other)) window.orderBelow(*windows[other]);
        } else if (command == "shared") {
            // How its frames reach the server.
            for (QWindow* each : QGuiApplication::allWindows())
                if (auto* shown = dynamic_cast<platform::ui::detail::HostWindow*>(each);
                    shown && shown->handle() && static_cast<unsigned long>(shown->winId()) == window.nativeId())
                    std::cout << (shown->showsThroughSharedMemory() ? 1 : 0) << std::endl;
            continue;
        } else if (command == "puts") {
            processEvents(50);
            std::cout << (window.showsFromSharedPicture() ? 1 : 0) << std::endl;
            continue;
        } else if (command == "iskey") {
            processEvents(50);
            std::cout << (window.isKey() ? 1 : 0) << std::endl;
            continue;
        } else if (command == "laidout") {
            const bool drawn = window.waitUntilDrawn(5000);
            const Size size = window.host().size();
            if (drawn && laidOut[name]) std::cout << "1 " << size.width << " " << size.height << std::endl;
            else std::cout << "0" << std::endl;
            continue;
        } else if (command == "frame") {
            const Rect f = window.frame();
            std::cout << f.x << " " << f.y << " " << f.width << " " << f.height << std::endl;
            continue;
        }
        processEvents(50);
        std::cout << "ok" << std::endl;
    }
    return 0;
}
