#include "platform/ui/status-item.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <qpa/qplatformmenu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bus/status-notifier-host.hpp"
#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/x11-atom.hpp"
#include "platform/ui/icon-theme.hpp"
// After the others (Xlib's macros).
#include <X11/Xlib.h>

namespace platform::ui {

namespace {

// Who shows tray items now, asked of the session without Qt's tray, which settles the
// question once per process: a StatusNotifier host (over D-Bus), else an XEmbed tray.
enum class TrayHost { none, statusNotifier, xembed };

// The answers askForTrayAhead is getting, until the first question takes each.
std::mutex aheadLock;
std::shared_ptr<std::future<bool>> aheadAnswer;
std::shared_ptr<std::future<std::optional<unsigned>>> aheadColorScheme;
// Whether the theme holds the tray's symbolic icon, being found ahead for the search named.
struct ThemedIconAhead {
    IconThemeSearch search;
    std::future<bool> found;
};
std::shared_ptr<ThemedIconAhead> aheadThemedIcon;
// Whether the application object exists for the ahead thread to search the icon theme
// (findTrayIconAhead), and whether that thread still waits to be told.
std::condition_variable applicationReady;
bool applicationMade = false;
bool aheadWaiting = false;
// The theme and folders Qt named once the application was made, and the answer for them
// that the ahead thread is to find.
IconThemeSearch iconSearchAhead;
std::shared_ptr<std::promise<bool>> themedIconFound;
// How long the ahead thread waits for the application object before it ends unused.
constexpr auto applicationWaitLimit = std::chrono::seconds(5);

bool statusNotifierHostAnswers() {
    std::shared_ptr<std::future<bool>> ahead;
    {
        const std::lock_guard guard(aheadLock);
        ahead = std::exchange(aheadAnswer, nullptr);
    }
    return ahead ? ahead->get() : statusNotifierHostRuns();
}

// On the application's thread the tray's questions go to its own X connection rather than
// opening one of their own before the item shows.
std::optional<detail::ApplicationX11> applicationX11Here() {
    if (!qGuiApp || QThread::currentThread() != qGuiApp->thread()) return std::nullopt;
    return detail::applicationX11();
}

bool xembedTrayRuns() {
    if (const auto x11 = applicationX11Here()) return detail::systemTrayOwner(x11->connection, x11->screen) != XCB_WINDOW_NONE;
    return x11SystemTrayRuns();
}

std::optional<unsigned> xembedTrayForeground() {
    if (const auto x11 = applicationX11Here()) return detail::systemTrayForeground(x11->connection, x11->screen);
    return x11SystemTrayForeground();
}

TrayHost trayHost() {
    if (statusNotifierHostAnswers()) return TrayHost::statusNotifier;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && xembedTrayRuns()) return TrayHost::xembed;
    return TrayHost::none;
}

constexpr const char* symbolicIconName = "quillbay-symbolic";

// Whether the desktop's theme holds the symbolic icon: the answer found ahead while it is for
// the theme and folders Qt names now, else asked afresh.
bool themeHasSymbolicIcon() {
    std::shared_ptr<ThemedIconAhead> ahead;
    {
        const std::lock_guard guard(aheadLock);
        ahead = std::exchange(aheadThemedIcon, nullptr);
    }
    auto search = IconThemeSearch::current();
    if (ahead && ahead->search == search) return ahead->found.get();
    return themeHasIcon(search, symbolicIconName);
}

std::optional<unsigned> colorSchemeAnswer() {
    std::shared_ptr<std::future<std::optional<unsigned>>> ahead;
    {
        const std::lock_guard guard(aheadLock);
        ahead = std::exchange(aheadColorScheme, nullptr);
    }
    return ahead ? ahead->get() : portalColorScheme();
}

// The ink the desktop's panel wants: the portal's colour scheme, else the colour the XEmbed
// tray asks for; none when nothing says.
std::optional<QColor> panelInk() {
    const auto scheme = colorSchemeAnswer();
    if (scheme == 1u) return QColor(0xf2, 0xf2, 0xf2);
    if (scheme == 2u) return QColor(0x1e, 0x1e, 0x1e);
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        if (auto foreground = xembedTrayForeground()) return QColor(QRgb(*foreground));
    return std::nullopt;
}

// The mask's alpha in ink; with no ink known, light ink in a dark rim, which reads on
// dark and light panels alike.
QPixmap tinted(const Image& mask, std::optional<QColor> ink) {
    const int width = mask.width(), height = mask.height();
    auto alphaAt = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0;
        return static_cast<int>(mask.words()[static_cast<std::size_t>(y) * width + x] >> 24);
    };
    const QColor light(0xf2, 0xf2, 0xf2), rim(0x1e, 0x1e, 0x1e);
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int alpha = alphaAt(x, y);
            if (ink) {
                row[x] = qPremultiply(qRgba(ink->red(), ink->green(), ink->blue(), alpha));
                continue;
            }
            int around = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) around = std::max(around, alphaAt(x + dx, y + dy));
            // The light glyph over its rim, as source-over would lay them.
            const double a = alpha / 255.0, r = around / 255.0 * (1 - a);
            const auto channel = [&](int glyph, int edge) { return static_cast<int>(std::lround(glyph * a + edge * r)); };
            row[x] = qRgba(channel(light.red(), rim.red()), channel(light.green(), rim.green()), channel(light.blue(), rim.blue()),
                           static_cast<int>(std::lround((a + r) * 255)));
        }
    }
    // Trays size icons in pixels: the image's pixels are the icon's size.
    return QPixmap::fromImage(image);
}

// Our drawn icon under the name of the installed symbolic one: a StatusNotifier host that
// finds the name in its theme recolours it for its panel, one that does not shows the
// drawing, whose ink reads there already.
class NamedIconEngine final : public QIconEngine {
public:
    NamedIconEngine(QString name, QPixmap drawn) : name_(std::move(name)), drawn_(std::move(drawn)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->drawPixmap(rect, drawn_);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        return drawn_.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {drawn_.size()}; }
    QString iconName() override { return name_; }
    QIconEngine* clone() const override { return new NamedIconEngine(name_, drawn_); }

private:
    QString name_;
    QPixmap drawn_;
};

// Qt's StatusNotifier item hands each call of the host on the menu's object to the main
// thread as a meta-call; the first one is the host reading the menu to show the item.
class MenuReadWatch final : public QObject {
public:
    std::function<QObject*()> menu;
    std::function<void()> onRead;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && onRead && watched == menu()) {
            // Told after this call has been answered.
            QTimer::singleShot(0, this, std::exchange(onRead, nullptr));
        }
        return false;
    }
};

class SystemStatusItem final : public StatusItem {
public:
    SystemStatusItem() {
        QObject::connect(&menu_, &QMenu::aboutToShow, [this] {
            if (onMenuAboutToShow) onMenuAboutToShow();
        });
        // A tray that starts after us (an autostart racing the panel) gets the item.
        poll_.setInterval(2000);
        QObject::connect(&poll_, &QTimer::timeout, [this] { ensureTray(); });
        ensureTray();
        readWatch_.menu = [this]() -> QObject* { return menu_.platformMenu(); };
    }

    ~SystemStatusItem() override { stopWatchingReads(); }

    void setTemplateIcon(const Image& mask) override {
        mask_ = mask;
        ensureTray();
        applyIcon();
    }
    void setToolTip(const std::string& text) override {
        toolTip_ = QString::fromStdString(text);
        if (tray_) tray_->setToolTip(toolTip_);
    }

    void setMenu(std::vector<StatusMenuEntry> entries) override {
        bool sameIds = entries.size() == entries_.size();
        for (std::size_t i = 0; sameIds && i < entries.size(); ++i) sameIds = entries[i].id == entries_[i].id;
        entries_ = std::move(entries);
        if (!sameIds) rebuild();
        for (std::size_t i = 0; i < entries_.size(); ++i) apply(*actions_[i], entries_[i]);
    }

    bool inTray() const override { return tray_ != nullptr; }

    std::optional<Rect> slot() const override {
        if (!tray_ || !tray_->isVisible()) return std::nullopt;
        const QRect geometry = tray_->geometry();
        if (geometry.isEmpty()) return std::nullopt;
        return Rect{double(geometry.x()), double(geometry.y()), double(geometry.width()), double(geometry.height())};
    }

    Image menuImage() const override {
        if (entries_.empty()) return {};
        menu_.ensurePolished();
        menu_.adjustSize();
        const QPixmap drawn = menu_.grab();
        return detail::fromQt(drawn.toImage(), drawn.devicePixelRatio());
    }

    void whenRead(double seconds, std::function<void()> read) override {
        if (!tray_ || host_ != TrayHost::statusNotifier || menuRead_) {
            read();
            return;
        }
        waitingForRead_.push_back(std::move(read));
        if (!readWatch_.onRead) {
            readWatch_.onRead = [this] {
                menuRead_ = true;
                settleRead();
            };
            QCoreApplication::instance()->installEventFilter(&readWatch_);
        }
        QTimer::singleShot(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), &readWatch_, [this] { settleRead(); });
    }

private:
    void stopWatchingReads() {
        readWatch_.onRead = nullptr;
        if (auto* application = QCoreApplication::instance()) application->removeEventFilter(&readWatch_);
    }

    // The menu was read, or the wait is over: everyone waiting is told, once.
    void settleRead() {
        stopWatchingReads();
        auto waiting = std::exchange(waitingForRead_, {});
        for (auto& read : waiting) read();
    }

    // Makes Qt's tray item once a tray shows items; until then nothing of Qt's tray is
    // asked, so that its one answer comes from the tray that is there.
    void ensureTray() {
        if (tray_) return;
        host_ = trayHost();
        if (host_ == TrayHost::none) {
            if (!poll_.isActive()) poll_.start();
            return;
        }
        poll_.stop();
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip(toolTip_);
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
            // A plain click opens the menu too, where the tray does not do it itself.
            if (reason == QSystemTrayIcon::Trigger) menu_.popup(QCursor::pos());
        });
        applyIcon();
    }

    void applyIcon() {
        if (!tray_ || mask_.width() == 0) return;
        // An XEmbed tray draws what it is given, so the ink follows the desktop; a
        // StatusNotifier host is also told the installed symbolic icon's name. The host draws
        // the theme's file itself, an SVG too where this process has no SVG engine; Qt's own
        // lookup took several milliseconds more before the item could register.
        const QPixmap drawn = tinted(mask_, panelInk());
        if (host_ == TrayHost::statusNotifier && themeHasSymbolicIcon())
            tray_->setIcon(QIcon(new NamedIconEngine(QString::fromLatin1(symbolicIconName), drawn)));
        else
            tray_->setIcon(QIcon(drawn));
        if (tray_->isVisible()) return;
        // Handed over as the item shows, with the entries it has by then: Qt exports a menu's
        // entries as it is handed them, and each one added or changed after that is a layout
        // or properties signal the host reads again for.
        if (!tray_->contextMenu()) tray_->setContextMenu(&menu_);
        tray_->show();
    }

    void rebuild() {
        menu_.clear();
        actions_.clear();
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            QAction* action = entries_[i].separator ? menu_.addSeparator() : menu_.addAction(QString());
            if (!entries_[i].separator)
                QObject::connect(action, &QAction::triggered, [this, i] {
                    // Copied: the action may change the menu.
                    auto run = entries_[i].action;
                    if (run) run();
                });
            actions_.push_back(action);
        }
    }

    static void apply(QAction& action, const StatusMenuEntry& entry) {
        if (entry.separator) return;
        action.setText(QString::fromStdString(entry.title));
        action.setEnabled(entry.enabled);
        action.setCheckable(entry.checked.has_value());
        if (entry.checked) action.setChecked(*entry.checked);
        action.setToolTip(QString::fromStdString(entry.toolTip));
        action.setShortcut(QKeySequence(QString::fromStdString(entry.shortcut)));
        action.setShortcutVisibleInContextMenu(!entry.shortcut.empty());
    }

    std::unique_ptr<QSystemTrayIcon> tray_;  // made once a tray shows items
    TrayHost host_ = TrayHost::none;
    QTimer poll_;
    Image mask_;
    QString toolTip_;
    mutable QMenu menu_;  // laid out again when drawn
    std::vector<StatusMenuEntry> entries_;
    std::vector<QAction*> actions_;
    MenuReadWatch readWatch_;  // after the menu it watches, so that it goes first
    std::vector<std::function<void()>> waitingForRead_;
    bool menuRead_ = false;
};

}  // namespace

std::unique_ptr<StatusItem> StatusItem::make() {
    ensureApplication();
    return std::make_unique<SystemStatusItem>();
}

void StatusItem::askForTrayAhead() {
    auto answer = std::make_shared<std::promise<bool>>();
    auto scheme = std::make_shared<std::promise<std::optional<unsigned>>>();
    {
        const std::lock_guard guard(aheadLock);
        aheadAnswer = std::make_shared<std::future<bool>>(answer->get_future());
        aheadColorScheme = std::make_shared<std::future<std::optional<unsigned>>>(scheme->get_future());
        applicationMade = false;
        aheadWaiting = true;
    }
    // Detached: a process that ends first does not wait for the bus.
    std::thread([answer, scheme] {
        try {
            answer->set_value(statusNotifierHostRuns());
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
        // The ink of the first item's icon, which it needs as soon as it is made.
        try {
            scheme->set_value(portalColorScheme());
        } catch (...) {
            scheme->set_exception(std::current_exception());
        }
        // The theme is searched once the application object can name it.
        std::unique_lock guard(aheadLock);
        const bool made = applicationReady.wait_for(guard, applicationWaitLimit, [] { return applicationMade; });
        aheadWaiting = false;
        const IconThemeSearch search = std::move(iconSearchAhead);
        const auto themed = std::exchange(themedIconFound, nullptr);
        guard.unlock();
        // A thread of an earlier question may wake too: the answer goes to one of them.
        if (!made || !themed) return;
        try {
            themed->set_value(themeHasIcon(search, symbolicIconName));
        } catch (...) {
            themed->set_exception(std::current_exception());
        }
    }).detach();
}

void StatusItem::findTrayIconAhead() {
    if (!QCoreApplication::instance()) return;
    // Qt's theme is asked here, on the application's thread; the files are searched there.
    auto search = IconThemeSearch::current();
    {
        const std::lock_guard guard(aheadLock);
        if (!aheadWaiting) return;
        // Taken by the first item, which waits for it there if it comes first.
        themedIconFound = std::make_shared<std::promise<bool>>();
        aheadThemedIcon = std::make_shared<ThemedIconAhead>(ThemedIconAhead{search, themedIconFound->get_future()});
        iconSearchAhead = std::move(search);
        applicationMade = true;
    }
    applicationReady.notify_all();
}

double StatusItem::pixelRatio() {
    ensureApplication();
    return qGuiApp->devicePixelRatio();
}

bool StatusItem::isAvailable() {
    ensureApplication();
    return trayHost() != TrayHost::none;
}

}  // namespace platform::ui
