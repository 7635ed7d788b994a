#include "platform/ui/application.hpp"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPalette>
#include <QPluginLoader>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/thread-priority.hpp"

#include "platform/desktop/file-manager.hpp"
#include "platform/process/child-process.hpp"
#include "platform/ui/detail/loop-drain.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/ui/typefaces.hpp"

namespace platform::ui {

namespace {

std::map<std::string, QString>& loadedFamilies() {
    static std::map<std::string, QString> families;
    return families;
}

std::mutex& typefaceLock() {
    static std::mutex lock;
    return lock;
}

// Unsets an environment variable once accessibility turns active.
class AlwaysOnUntilActive final : public QAccessible::ActivationObserver {
public:
    explicit AlwaysOnUntilActive(const char* variable) : variable_(variable) {}
    void watch() {
        if (QAccessible::isActive()) return accessibilityActiveChanged(true);
        QAccessible::installActivationObserver(this);
    }
    void accessibilityActiveChanged(bool active) override {
        if (!active || done_) return;
        done_ = true;
        ::unsetenv(variable_);
    }

private:
    const char* variable_;
    bool done_ = false;
};

constexpr const char* accessibilityAlwaysOn = "QT_LINUX_ACCESSIBILITY_ALWAYS_ON";

// Whether the bridge is still to be made: the application was made without it.
bool accessibilityPending = false;

// Makes the application object, the bridge aside; whether the variable was ours to set.
bool makeApplication() {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt 6.4's bridge reads the accessibility bus's status once, at start-up, and never
    // hears it change: a screen reader started later would find no windows. So the
    // windows are always on the bus, as GTK's are; it costs nothing while nobody listens.
    const bool forced = std::getenv(accessibilityAlwaysOn) != nullptr;
    if (!forced) ::setenv(accessibilityAlwaysOn, "1", 1);
    static int argc = 1;
    static char name[] = "quillbay";
    static char* argv[] = {name, nullptr};
    // Woken for a timer or input, the application's thread takes its core back from the
    // painting thread drawing ahead at once.
    takeCoreOnWake();
    new QApplication(argc, argv);
    return !forced;
}

void makeAccessibilityBridge() {
    // The bridge reads the variable only once the accessibility bus is on the session bus:
    // were the bus started later (by a screen reader, or dictation) with the variable gone,
    // the bridge would stay off for good. So it is kept until the bridge is on the bus; the
    // programs started from then on keep the status rules of their own.
    (void)QAccessible::isActive();
    static AlwaysOnUntilActive keeper(accessibilityAlwaysOn);
    keeper.watch();
}

}  // namespace

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    if (makeApplication()) makeAccessibilityBridge();
}

void ensureApplicationJoiningAccessibilityLater() {
    if (QCoreApplication::instance()) return;
    accessibilityPending = makeApplication();
}

void joinAccessibility() {
    if (!std::exchange(accessibilityPending, false)) return;
    makeAccessibilityBridge();
}

bool loadPlatformPluginAhead() {
    if (QCoreApplication::instance()) return false;
    const char* named = std::getenv("QT_QPA_PLATFORM");
    // The first of a list, without its options ("xcb;wayland", "xcb:option").
    const std::string_view platform = named ? std::string_view(named).substr(0, std::string_view(named).find_first_of(";:")) : "";
    if (platform.empty()) return false;
    // Found by the object's own search under the same file name: its load finds it loaded.
    QPluginLoader plugin(QStringLiteral("platforms/libq") + QString::fromLocal8Bit(platform.data(), qsizetype(platform.size())));
    return plugin.load();
}

namespace detail {

QString familyOfFile(const std::filesystem::path& file) {
    ensureApplication();
    // Each face is loaded on its first use, not with the application nor with the others:
    // a start that sets a few words reads one or two of the files.
    std::lock_guard guard(typefaceLock());
    auto& families = loadedFamilies();
    if (const auto found = families.find(file.string()); found != families.end()) return found->second;
    const auto known = typefaceFiles();
    if (std::find(known.begin(), known.end(), file) == known.end()) throw TypefaceError(file);
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    if (id < 0) throw TypefaceError(file);
    const auto names = QFontDatabase::applicationFontFamilies(id);
    if (names.isEmpty()) throw TypefaceError(file);
    return families[file.string()] = names.front();
}

std::size_t loadedTypefaceCount() {
    std::lock_guard guard(typefaceLock());
    return loadedFamilies().size();
}

}  // namespace detail

void processEvents(int milliseconds) {
    ensureApplication();
    QElapsedTimer timer;
    timer.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents, std::max(1, milliseconds));
    // The rest of the time waits for the next event, a timer ending the wait at the deadline:
    // the call above returns at once when nothing is pending, and looping on it kept a core busy.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    for (qint64 left = milliseconds - timer.elapsed(); left > 0; left = milliseconds - timer.elapsed()) {
        deadline.start(static_cast<int>(left));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

bool openWebAddress(const std::string& address) {
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http") || url.host().isEmpty()) return false;
    ensureApplication();
    return QDesktopServices::openUrl(url);
}

bool openFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
    return !startDetached("xdg-open", {std::filesystem::absolute(path).string()}).has_value();
}

bool revealFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return false;
    if (showItemsInFileManager({fileUri(path)})) return true;
    const bool isFolder = std::filesystem::is_directory(path, error);
    return openFile(isFolder ? path : std::filesystem::absolute(path).parent_path());
}

ColorScheme systemColorScheme() {
    ensureApplication();
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5 ? ColorScheme::dark : ColorScheme::light;
}

namespace {

struct Requests {
    std::function<void()> termination;
    std::function<void()> quit;
    std::function<void()> activation;
    int exitStatus = 0;
};

Requests& requests() {
    static Requests held;
    return held;
}

// The write end of the pipe that turns a signal into an event of the loop.
int signalPipe[2] = {-1, -1};

extern "C" void noteTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

void runTermination() {
    if (requests().termination) requests().termination();
    else quitEventLoop(0);
}

}  // namespace

namespace {

bool loopDrainsMainQueue = false;
// Set while the loop scheduler's actions run: their jobs are drained right after them.
thread_local bool drainFollows = false;

// The main queue's jobs run on the event loop as they arrive.
void drainMainQueueOnTheLoop() {
    MainQueue& queue = MainQueue::shared();
    loopDrainsMainQueue = true;
    queue.setWakeHandler([] {
        if (drainFollows) return;
        QMetaObject::invokeMethod(qApp, [] { MainQueue::shared().runPending(); }, Qt::QueuedConnection);
    });
    queue.runPending();
}

}  // namespace

void detail::runThenDrainMainQueue(const std::function<void()>& actions) {
    if (!loopDrainsMainQueue) {
        actions();
        return;
    }
    drainFollows = true;
    try {
        actions();
    } catch (...) {
        drainFollows = false;
        // What they posted before is drained on a later turn, as any post's.
        MainQueue::shared().post([] {});
        throw;
    }
    drainFollows = false;
    MainQueue::shared().runPending();
}

int runEventLoop() {
    ensureApplication();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    MainQueue& queue = MainQueue::shared();
    drainMainQueueOnTheLoop();
    const int status = QCoreApplication::exec();
    queue.setWakeHandler({});
    loopDrainsMainQueue = false;
    return status == 0 ? requests().exitStatus : status;
}

void runEventLoopFor(double seconds) {
    ensureApplication();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    drainMainQueueOnTheLoop();
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(std::max(0, static_cast<int>(std::lround(seconds * 1000))));
    loop.exec();
}

void quitEventLoop(int status) {
    requests().exitStatus = status;
    QCoreApplication::exit(status);
}

void onTerminationRequest(std::function<void()> handler) {
    ensureApplication();
    requests().termination = std::move(handler);
    static const bool installed = [] {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
        QObject::connect(notifier, &QSocketNotifier::activated, [] {
            char bytes[16];
            while (::read(signalPipe[0], bytes, sizeof(bytes)) > 0) {
            }
            runTermination();
        });
        struct sigaction action {};
        action.sa_handler = noteTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        // The terminal that started it closed.
        sigaction(SIGHUP, &action, nullptr);
        // The desktop session ends: the session manager asks the application to save.
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, [](QSessionManager&) { runTermination(); });
        return true;
    }();
    (void)installed;
}

void requestTermination() {
    ensureApplication();
    QTimer::singleShot(0, qApp, [] { runTermination(); });
}

void onQuitRequest(std::function<void()> handler) { requests().quit = std::move(handler); }

void requestQuit() {
    ensureApplication();
    // Queued, so that the handler (which may run an alert) never runs inside an event handler.
    QTimer::singleShot(0, qApp, [] {
        if (requests().quit) requests().quit();
        else quitEventLoop(0);
    });
}

void onActivation(std::function<void()> handler) {
    ensureApplication();
    requests().activation = std::move(handler);
    static const bool connected = [] {
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && requests().activation) requests().activation();
        });
        return true;
    }();
    (void)connected;
}

namespace {

struct SignalObserver {
    ApplicationSignal signal;
    std::function<void()> run;
};

std::vector<std::weak_ptr<SignalObserver>>& signalObservers() {
    static std::vector<std::weak_ptr<SignalObserver>> held;
    return held;
}

}  // namespace

ApplicationObservation observeApplication(ApplicationSignal signal, std::function<void()> observer) {
    ensureApplication();
    static const bool connected = [] {
        QObject::connect(qApp, &QGuiApplication::applicationStateChanged, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) emitApplicationSignal(ApplicationSignal::becameActive);
        });
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { emitApplicationSignal(ApplicationSignal::aboutToQuit); });
        return true;
    }();
    (void)connected;
    auto entry = std::make_shared<SignalObserver>(SignalObserver{signal, std::move(observer)});
    auto& observers = signalObservers();
    std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
    observers.push_back(entry);
    return ApplicationObservation(std::move(entry));
}

void emitApplicationSignal(ApplicationSignal signal) {
    // A copy: an observer may add or release observers.
    std::vector<std::shared_ptr<SignalObserver>> live;
    for (const auto& weak : signalObservers())
        if (auto entry = weak.lock(); entry && entry->signal == signal) live.push_back(std::move(entry));
    for (const auto& entry : live) entry->run();
}

bool applicationIsActive() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return application && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

bool activateApplication() {
    ensureApplication();
    bool broughtForward = false;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!window->isVisible()) continue;
        window->raise();
        window->requestActivate();
        if (!window->property(floatingWindowProperty).toBool()) broughtForward = true;
    }
    return broughtForward;
}

void setApplicationIcon(const Image& icon) {
    ensureApplication();
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(detail::toQt(icon).copy())));
}

bool applicationHoldsX11Display() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && QGuiApplication::platformName() == QLatin1String("xcb");
}

const char* platformName() {
    ensureApplication();
    static std::string name = QGuiApplication::platformName().toStdString();
    return name.c_str();
}

}  // namespace platform::ui
