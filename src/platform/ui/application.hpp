#pragma once
// The process's one GUI application object, made on first use by any host, window or
// render. Without a display (no DISPLAY and no QT_QPA_PLATFORM) it draws offscreen.
// Also the application's event loop and the requests the desktop makes of it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/environment.hpp"
#include "platform/ui/image.hpp"

namespace platform::ui {

// Makes the application object once; call from the thread that draws. Each of the layer's
// fonts loads on the first text set in it (TypefaceError when its file is missing).
void ensureApplication();
// The same, but the accessibility bridge, which asks the session bus and the X server on
// the spot, is not made with it: joinAccessibility() makes it. For a start whose first
// window comes after its tray item; later calls of ensureApplication leave it so.
void ensureApplicationJoiningAccessibilityLater();
// Makes the accessibility bridge of an application made without it; nothing otherwise.
void joinAccessibility();
// Before the application object exists, loads the toolkit's plugin for the platform it is
// to be made on (the first QT_QPA_PLATFORM names), which the object then finds loaded; false
// when there is none to load, and the object loads its plugin as it always does. Libraries
// that other threads load next then no longer keep the object waiting at the dynamic loader.
bool loadPlatformPluginAhead();

// Runs window-system events for milliseconds: those pending, then each as it comes, waiting
// for it without using the processor.
void processEvents(int milliseconds = 0);

// Opens a web address (http or https only) in the default browser; false for any other
// address or when no browser took it.
bool openWebAddress(const std::string& address);

// Opens a file or folder with the desktop's opener (xdg-open), in the application the user
// chose for its kind. False when nothing stands at the path or the opener did not start.
bool openFile(const std::filesystem::path& path);

// Shows the file or folder selected in the desktop's file manager. Where no file manager
// answers on the session bus, the folder opens instead: a folder itself, else the folder
// holding the file. False when neither worked.
bool revealFile(const std::filesystem::path& path);

// The name of the window-system platform in use ("offscreen", "xcb").
const char* platformName();

// Whether an application already stands on an X display ("xcb"), so its connection to
// $DISPLAY is open; makes no application.
bool applicationHoldsX11Display();

// The desktop's appearance, as its theme's window colour says: dark when that colour is
// darker than middle grey.
ColorScheme systemColorScheme();

// Runs the event loop on the calling (main) thread until quitEventLoop, draining
// platform::MainQueue::shared() as jobs arrive; returns the status quit with. Closing the
// last window does not end it.
int runEventLoop();
void quitEventLoop(int status = 0);
// Runs the event loop (and MainQueue::shared()) for seconds, sleeping while nothing is due,
// then returns; for straight-line code on the main thread that must let the loop serve its
// windows, timers and observers meanwhile. processEvents polls and would never sleep.
void runEventLoopFor(double seconds);

// What the desktop and the user ask of the running application; each handler runs on the
// main thread, and setting one replaces the last.
// SIGTERM, SIGINT and the end of the desktop session: the process is ending, no questions.
void onTerminationRequest(std::function<void()> handler);
// Runs the termination handler as those do (the machine shutting down), from the event loop.
void requestTermination();
// The user asked to quit (Ctrl-Q in a window of the layer, or requestQuit).
void onQuitRequest(std::function<void()> handler);
void requestQuit();
// The application became the active one.
void onActivation(std::function<void()> handler);
// Any number of observers of the application's life; each lasts until its token is released.
enum class ApplicationSignal { becameActive, aboutToQuit };
class ApplicationObservation {
public:
    ApplicationObservation() = default;
    explicit ApplicationObservation(std::shared_ptr<void> entry) : entry_(std::move(entry)) {}
    void release() { entry_.reset(); }

private:
    std::shared_ptr<void> entry_;
};
[[nodiscard]] ApplicationObservation observeApplication(ApplicationSignal signal, std::function<void()> observer);
// Tells the observers of signal, as the application does when it happens.
void emitApplicationSignal(ApplicationSignal signal);
// Whether the application is the active one; false before the application object exists.
bool applicationIsActive();
// Brings the application's visible windows to the front; whether one of them is an ordinary
// window (not a floating one: the notch panel, the dictation pill, the glow).
bool activateApplication();
// The Qt property that marks a floating window.
inline constexpr const char* floatingWindowProperty = "quillbayFloatingWindow";
// The icon the desktop shows for the application's windows.
void setApplicationIcon(const Image& icon);

}  // namespace platform::ui
