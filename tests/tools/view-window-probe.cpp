// Shows one view in a real window on the display in $DISPLAY, reads the window's pixels
// back from the screen, renders the same view offscreen, and writes both images:
//   view-window-probe SCREEN.png OFFSCREEN.png
// Or shows a list, takes steps on it and writes both images after each step as
// FOLDER/N-screen.png and FOLDER/N-offscreen.png, the offscreen one drawn from scratch by a
// host of its own that took the same steps:
//   view-window-probe scroll FOLDER STEP...
// where a step is wheel:POINTS (the wheel over the list, in halves of a point) or
// pointer:X,Y. After each step it prints "step N moves M" (M: times the window moved its kept
// pixels).
// Or shows the list and prints "shared memory: yes" or "no" (how its frames reach the
// server), then writes FOLDER/N-screen.png and FOLDER/N-offscreen.png after each of: 0, frames
// drawn one straight after the other without waiting for the server, the last two while
// another client holds the server (it then prints "frames into the lagging picture: N", the
// frames drawn into the picture the server was not reading); 1, the window covered
// by another (FOLDER/1-covered.png is the screen then) and uncovered again; 2, resized from
// outside as a window manager resizes, asking the window to say when it has drawn the new
// size (it then prints "resize answered: yes", or "no" when it never did); 3, closed and shown
// again (it then prints "shown again, shared memory: " and yes or no):
//   view-window-probe frames FOLDER
// Or refuses memory for pictures larger than the window's first, then makes the window larger
// and smaller again (see refusedWhenLarge):
//   view-window-probe refused FOLDER
// Or draws frames into both pictures shared with the server, then rests, printing "pictures
// while moving: N" and "pictures after a pause: M" (the process's maps of them), then is
// covered and uncovered (FOLDER/0-*.png) and scrolls once more (FOLDER/1-*.png):
//   view-window-probe pause FOLDER
// Exits 0 when all were written, 1 when the window was never drawn, 2 on bad usage.

#include <QCoreApplication>
#include <QGuiApplication>
#include <cmath>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sys/resource.h>
#include <string>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/host-window.hpp"
#include "platform/ui/detail/scroll-shift.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/window.hpp"
// After every other header (Xlib's macros).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

using namespace platform::ui;

namespace {

// Ours, not Xlib's.
using Window = platform::ui::Window;
using Font = platform::ui::Font;

// The window's pixels once the display shows its last frame: read until two reads agree.
Image settledShot(Window& window) {
    Image shot = window.grabFromScreen();
    for (int attempt = 0; attempt < 100; ++attempt) {
        processEvents(30);
        Image again = window.grabFromScreen();
        bool same = again.words() == shot.words();
        shot = again;
        if (same) break;
    }
    return shot;
}

// A title bar over a list of cards that wash when the pointer is over them, as a library's.
View listView() {
    std::vector<View> rows;
    for (int i = 0; i < 40; ++i)
        rows.push_back(Component<int>("Row", i, [](const int& index, ViewContext& context) {
            auto hovered = context.state("hovered", false);
            return VStack({Text("Note " + std::to_string(index) + " from the kitchen meeting").font(Font::system(12, FontWeight::semibold)),
                           HStack({Text("Tue 14:0" + std::to_string(index % 10)).font(Font::system(10)).foregroundColor(Color::white(0.6)),
                                   Text("house").font(Font::system(9)).padding(3).background(Fill(Shape::capsule(), Color::white(0.18)))},
                                  VerticalAlignment::center, 6)},
                          HorizontalAlignment::leading, 3)
                .foregroundColor(Color::white(0.92))
                .padding(8)
                .frame(210, std::nullopt, Alignment::leading())
                .background(Fill(Shape::roundedRectangle(7), hovered.get() ? Color::rgb255(70, 74, 96) : Color::rgb255(44, 46, 54)))
                .onHover([hovered](bool inside) { hovered.set(inside); });
        }));
    View list = ScrollView(LazyVStack(rows, HorizontalAlignment::leading, 6).padding(10));
    View bar = Text("Library").font(Font::system(13, FontWeight::bold)).foregroundColor(Color::white()).padding(8)
                   .frame(std::nullopt, 32, Alignment::leading())
                   .background(ColorFill(Color::rgb255(24, 25, 29)));
    return ZStack({ColorFill(Color::rgb255(30, 32, 36)), VStack({bar, list}, HorizontalAlignment::leading, 0)});
}

// Whether the window was drawn on screen within 10 seconds; says so when not.
bool drawnOnce(Window& window) {
    if (window.waitUntilDrawn(10000)) return true;
    std::cerr << "the window was never drawn\n";
    return false;
}

int scrollSteps(const std::string& folder, int count, char** steps) {
    const Size size{240, 220};
    const Point overList{120, 130};
    View view = listView();
    Window window(view, size, "view window probe");
    window.show();
    if (!drawnOnce(window)) return 1;
    ViewHost oracle(view, size);
    for (int i = 0; i < count; ++i) {
        const std::string step = steps[i];
        const long movesBefore = detail::keptPixelMoves();
        if (step.starts_with("wheel:")) {
            const double points = std::stod(step.substr(6));
            // A notch moves three lines of twenty points.
            window.sendWheel(overList, points / 60);
            oracle.scrolled(overList, 0, points);
        } else if (step.starts_with("pointer:")) {
            const std::string at = step.substr(8);
            const Point p{std::stod(at.substr(0, at.find(','))), std::stod(at.substr(at.find(',') + 1))};
            window.sendPointer(p);
            oracle.pointerMoved(p);
        } else {
            std::cerr << "no such step: " << step << "\n";
            return 2;
        }
        const Image shot = settledShot(window);
        Image drawn;
        oracle.render(drawn, window.scale());
        shot.savePng(folder + "/" + std::to_string(i) + "-screen.png");
        drawn.savePng(folder + "/" + std::to_string(i) + "-offscreen.png");
        std::cout << "step " << i << " moves " << detail::keptPixelMoves() - movesBefore << std::endl;
    }
    return 0;
}

detail::HostWindow* hostWindowOf(const Window& window) {
    for (QWindow* each : QGuiApplication::allWindows())
        if (each->handle() && static_cast<unsigned long>(each->winId()) == window.nativeId()) return dynamic_cast<detail::HostWindow*>(each);
    return nullptr;
}

// The list's window and where the wheel turns over it.
constexpr Size listSize{240, 220};
constexpr Point overList{120, 130};

// Paints a frame at once, before the server can have read the one before.
void paintNow(detail::HostWindow* shown) {
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(shown, &request);
}

// Two scrolls of 7 points while another client holds the server, each painted at once: with
// every frame before them read, the first draws into the front picture and the second, finding
// it unread, into the other. False when no other connection opened.
bool twoScrollsWhileTheServerIsHeld(Window& window, ViewHost& oracle, detail::HostWindow* shown) {
    XSync(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display(), False);
    Display* holder = XOpenDisplay(nullptr);
    if (!holder) return false;
    XGrabServer(holder);
    XSync(holder, False);
    for (int frame = 0; frame < 2; ++frame) {
        window.sendWheel(overList, 7.0 / 60);
        oracle.scrolled(overList, 0, 7);
        paintNow(shown);
    }
    XUngrabServer(holder);
    XCloseDisplay(holder);
    return true;
}

// Resizes the window through a connection of its own after asking it (_NET_WM_SYNC_REQUEST)
// to raise its counter once it has drawn the new size; whether it did within 5 seconds.
bool resizedAsAWindowManagerDoes(Window& window, Size to) {
    Display* manager = XOpenDisplay(nullptr);
    if (!manager) return false;
    int events = 0, errors = 0;
    bool answered = false;
    const auto id = static_cast<::Window>(window.nativeId());
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XSyncQueryExtension(manager, &events, &errors) &&
        XGetWindowProperty(manager, id, XInternAtom(manager, "_NET_WM_SYNC_REQUEST_COUNTER", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success && count == 1) {
        const XSyncCounter counter = static_cast<XSyncCounter>(*reinterpret_cast<unsigned long*>(data));
        constexpr int asked = 4242;
        XEvent request{};
        request.xclient.type = ClientMessage;
        request.xclient.window = id;
        request.xclient.message_type = XInternAtom(manager, "WM_PROTOCOLS", False);
        request.xclient.format = 32;
        request.xclient.data.l[0] = static_cast<long>(XInternAtom(manager, "_NET_WM_SYNC_REQUEST", False));
        request.xclient.data.l[1] = CurrentTime;
        request.xclient.data.l[2] = asked;
        request.xclient.data.l[3] = 0;
        XSendEvent(manager, id, False, NoEventMask, &request);
        const double scale = window.scale();
        XResizeWindow(manager, id, static_cast<unsigned>(to.width * scale), static_cast<unsigned>(to.height * scale));
        XFlush(manager);
        for (int attempt = 0; attempt < 250 && !answered; ++attempt) {
            processEvents(20);
            XSyncValue value;
            if (XSyncQueryCounter(manager, counter, &value)) answered = XSyncValueLow32(value) == asked;
        }
    }
    if (data) XFree(data);
    XCloseDisplay(manager);
    return answered;
}

int framesInARow(const std::string& folder) {
    const Size size = listSize;
    View view = listView();
    Window window(view, size, "view window probe");
    window.centre();
    window.show();
    if (!window.waitUntilDrawn(10000)) {
        std::cerr << "the window was never drawn\n";
        return 1;
    }
    detail::HostWindow* shown = hostWindowOf(window);
    std::cout << "shared memory: " << (shown->showsThroughSharedMemory() ? "yes" : "no") << std::endl;
    ViewHost oracle(view, size);
    const auto save = [&](int step) {
        Image drawn;
        oracle.render(drawn, window.scale());
        settledShot(window).savePng(folder + "/" + std::to_string(step) + "-screen.png");
        drawn.savePng(folder + "/" + std::to_string(step) + "-offscreen.png");
    };
    // Each frame is painted at once, before the server can have read the one before: scrolls
    // that move kept pixels, hovers that wash one card and leave another, and whole frames.
    for (int frame = 0; frame < 24; ++frame) {
        if (frame % 3 == 2) {
            const Point p{100, 50.0 + 6 * frame};
            window.sendPointer(p);
            oracle.pointerMoved(p);
        } else {
            const double points = frame < 12 ? 7 : -4.5;
            window.sendWheel(overList, points / 60);
            oracle.scrolled(overList, 0, points);
        }
        if (frame % 8 == 3) shown->update();
        paintNow(shown);
    }
    // The server held by another client across two scrolls: the second finds the first
    // unread and draws into the other picture.
    if (shown->showsThroughSharedMemory() && !twoScrollsWhileTheServerIsHeld(window, oracle, shown)) return 1;
    std::cout << "frames into the lagging picture: " << shown->framesIntoLaggingPicture() << std::endl;
    save(0);
    Window cover(ColorFill(Color::rgb255(200, 30, 40)), {size.width + 40, size.height + 40}, "cover");
    cover.centre();
    cover.show(false);
    if (!cover.waitUntilDrawn(10000)) {
        std::cerr << "the cover was never drawn\n";
        return 1;
    }
    settledShot(window).savePng(folder + "/1-covered.png");
    cover.close();
    save(1);
    std::cout << "resize answered: " << (resizedAsAWindowManagerDoes(window, {size.width + 30, size.height - 40}) ? "yes" : "no") << std::endl;
    oracle.setSize({size.width + 30, size.height - 40});
    save(2);
    // Qt destroys the X window on close and makes another on show.
    window.close();
    processEvents(50);
    window.show();
    if (!window.waitUntilDrawn(10000)) {
        std::cerr << "the window was never drawn again\n";
        return 1;
    }
    std::cout << "shown again, shared memory: " << (shown->showsThroughSharedMemory() ? "yes" : "no") << std::endl;
    save(3);
    return 0;
}

// Memory for a picture no larger than the window's first is made; the window is then made
// larger and smaller again, printing after each "shared memory: " and yes or no and writing
// FOLDER/N-screen.png and FOLDER/N-offscreen.png.
int refusedWhenLarge(const std::string& folder) {
    const Size size{240, 220};
    View view = listView();
    Window window(view, size, "view window probe");
    window.show();
    if (!drawnOnce(window)) return 1;
    detail::HostWindow* shown = hostWindowOf(window);
    const double scale = window.scale();
    // The pictures are files in memory: a limit on file sizes refuses larger ones.
    const auto bytes = static_cast<rlim_t>(std::ceil(size.width * scale) * std::ceil(size.height * scale) * 4);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes + bytes / 8, bytes + bytes / 8};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    ViewHost oracle(view, size);
    // Both within a screen of 640 by 480 pixels at two pixels a point.
    const std::vector<Size> sizes = {{size.width + 60, size.height}, {size.width - 20, size.height}};
    for (std::size_t step = 0; step < sizes.size(); ++step) {
        shown->resize(static_cast<int>(sizes[step].width), static_cast<int>(sizes[step].height));
        oracle.setSize(sizes[step]);
        for (int attempt = 0; attempt < 100 && (shown->width() != sizes[step].width || shown->height() != sizes[step].height); ++attempt)
            processEvents(20);
        processEvents(100);
        std::cout << "shared memory: " << (shown->showsThroughSharedMemory() ? "yes" : "no") << std::endl;
        Image drawn;
        oracle.render(drawn, scale);
        settledShot(window).savePng(folder + "/" + std::to_string(step) + "-screen.png");
        drawn.savePng(folder + "/" + std::to_string(step) + "-offscreen.png");
    }
    return 0;
}

// The process's maps of pictures shared with the X server.
int sharedPictureMaps() {
    std::ifstream maps("/proc/self/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) found += line.find("quillbay-picture") != std::string::npos;
    return found;
}

int pauseBetweenFrames(const std::string& folder) {
    View view = listView();
    Window window(view, listSize, "view window probe");
    window.show();
    if (!drawnOnce(window)) return 1;
    detail::HostWindow* shown = hostWindowOf(window);
    ViewHost oracle(view, listSize);
    if (!twoScrollsWhileTheServerIsHeld(window, oracle, shown)) return 1;
    processEvents(100);
    std::cout << "pictures while moving: " << sharedPictureMaps() << std::endl;
    processEvents(1500);
    std::cout << "pictures after a pause: " << sharedPictureMaps() << std::endl;
    const auto save = [&](int step) {
        Image drawn;
        oracle.render(drawn, window.scale());
        settledShot(window).savePng(folder + "/" + std::to_string(step) + "-screen.png");
        drawn.savePng(folder + "/" + std::to_string(step) + "-offscreen.png");
    };
    // Exposed while it holds no picture.
    Window cover(ColorFill(Color::rgb255(200, 30, 40)), {listSize.width + 40, listSize.height + 40}, "cover");
    cover.centre();
    cover.show(false);
    if (!cover.waitUntilDrawn(10000)) {
        std::cerr << "the cover was never drawn\n";
        return 1;
    }
    cover.close();
    processEvents(100);
    save(0);
    processEvents(1500);
    window.sendWheel(overList, -4.5 / 60);
    oracle.scrolled(overList, 0, -4.5);
    paintNow(shown);
    save(1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "refused") return refusedWhenLarge(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "pause") return pauseBetweenFrames(argv[2]);
    if (argc >= 3 && std::string(argv[1]) == "scroll") return scrollSteps(argv[2], argc - 3, argv + 3);
    if (argc == 3 && std::string(argv[1]) == "frames") return framesInARow(argv[2]);
    if (argc != 3) {
        std::cerr << "usage: view-window-probe SCREEN.png OFFSCREEN.png | scroll FOLDER STEP... | frames FOLDER\n";
        return 2;
    }
    const Size size{160, 90};
    View view = ZStack({ColorFill(Color::rgb255(30, 32, 36)),
                        VStack({HStack({Fill(Shape::circle(), Color::rgb255(255, 69, 58)).frame(14, 14),
                                        Text("Recording 12:04").font(platform::ui::Font::system(13, FontWeight::semibold)).foregroundColor(Color::white(0.92))},
                                       VerticalAlignment::center, 6),
                                Text("quillbay.app").font(platform::ui::Font::system(11, FontWeight::medium, FontDesign::rounded))
                                    .foregroundColor(Color::rgb255(158, 184, 255))
                                    .padding(EdgeInsets{2, 8, 2, 8})
                                    .background(Fill(Shape::roundedRectangle(8), Color::rgb255(158, 184, 255).opacity(0.18))),
                                StrokeBorder(Shape::capsule(), Color::white(0.4), 1.5).frame(26, 16)},
                               HorizontalAlignment::center, 8)});
    platform::ui::Window window(view, size, "view window probe");
    window.show();
    if (!window.waitUntilDrawn(10000)) {
        std::cerr << "the window was never drawn\n";
        return 1;
    }
    settledShot(window).savePng(argv[1]);
    renderView(view, size, window.scale()).savePng(argv[2]);
    return 0;
}
