#include "platform/ui/detail/host-window.hpp"

#include <QAccessible>
#include <QBackingStore>
#include <QCoreApplication>
#include <QCursor>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QStyleHints>
#include <QToolTip>
#include <QUrl>
#include <QWheelEvent>
#include <QtGui/private/qpaintdevicewindow_p.h>
#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/accessible.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/scroll-shift.hpp"
#include "platform/ui/detail/shared-pictures.hpp"

namespace platform::ui::detail {

namespace {

Key keyOf(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return Key::tab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return Key::enter;
    case Qt::Key_Space: return Key::space;
    case Qt::Key_Escape: return Key::escape;
    case Qt::Key_Left: return Key::left;
    case Qt::Key_Right: return Key::right;
    case Qt::Key_Up: return Key::up;
    case Qt::Key_Down: return Key::down;
    case Qt::Key_Backspace: return Key::backspace;
    case Qt::Key_Home: return Key::home;
    case Qt::Key_End: return Key::end;
    case Qt::Key_Delete: return Key::deleteForward;
    default: return Key::other;
    }
}

// The letter of a key event, lower case; 0 for any other key.
char letterOf(const QKeyEvent& event) {
    return event.key() >= Qt::Key_A && event.key() <= Qt::Key_Z ? char('a' + (event.key() - Qt::Key_A)) : 0;
}

Qt::CursorShape cursorOf(PointerStyle style) {
    switch (style) {
    case PointerStyle::arrow: return Qt::ArrowCursor;
    case PointerStyle::link: return Qt::PointingHandCursor;
    case PointerStyle::text: return Qt::IBeamCursor;
    case PointerStyle::grab: return Qt::OpenHandCursor;
    }
    return Qt::ArrowCursor;
}

Point point(const QPointF& p) { return {p.x(), p.y()}; }

// The local files a drag offers (its text/uri-list of file URLs); other URLs are left out.
std::vector<std::string> localFiles(const QMimeData* data) {
    std::vector<std::string> files;
    if (!data || !data->hasUrls()) return files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files.push_back(url.toLocalFile().toStdString());
    return files;
}

// Qt asks this for the accessibility interface of every object; ours answers for the
// windows that show a host.
QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
    if (auto* window = dynamic_cast<HostWindow*>(object)) return makeWindowAccessible(window, &window->host());
    return nullptr;
}

}  // namespace

void installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
}

// Where a window's frames are drawn and how they are shown: Qt asks for each frame through
// these, as it asks a raster window's backing store.
class WindowPixels : public QPaintDeviceWindowPrivate {
public:
    void beginPaint(const QRegion& region) override {
        auto* window = static_cast<HostWindow*>(q_ptr);
        picture = nullptr;
        // A frame such a window shows from its own pictures never touches the store.
        storeWaits = window->showsOwnPictures();
        if (storeWaits) {
            waitingRegion = region;
            return;
        }
        beginStorePaint(region);
    }

    void beginStorePaint(const QRegion& region) {
        auto* window = static_cast<HostWindow*>(q_ptr);
        // A window that asked for alpha keeps Qt's store, also where the server gave it none:
        // it draws its own pictures, at its own scale, and Qt clears what is drawn again there.
        if (!shared && !refused && !window->requestedFormat().hasAlpha()) {
            shared = SharedPictures::forWindow(*window);
            refused = !shared;
        }
        if (shared) {
            const double scale = window->devicePixelRatio();
            const QSize pixels(static_cast<int>(std::ceil(window->width() * scale)), static_cast<int>(std::ceil(window->height() * scale)));
            const QRect whole(QPoint(0, 0), window->size());
            if (pixels != refusedSize && (picture = shared->next(pixels, region.rectCount() == 1 && region.boundingRect().contains(whole)))) {
                refusedSize = QSize();
                storeBehind = true;
                return;
            }
            // Memory of that size is not shared: Qt's store until the size changes.
            refusedSize = pixels;
        }
        if (store->size() != window->size()) {
            store->resize(window->size());
            markWindowAsDirty();
        }
        store->beginPaint(region);
    }

    void endPaint() override {
        if (!picture && !storeWaits) store->endPaint();
    }

    void flush(const QRegion& region) override {
        auto* window = static_cast<HostWindow*>(q_ptr);
        // Shown by the window itself.
        if (std::exchange(storeWaits, false)) return;
        if (!picture) {
            store->flush(region, window);
            return;
        }
        const double scale = window->devicePixelRatio();
        thread_local std::vector<QRect> parts;
        parts.clear();
        for (const QRect& each : region)
            parts.push_back(QRectF(each.x() * scale, each.y() * scale, each.width() * scale, each.height() * scale).toAlignedRect());
        shared->show(parts);
        // Between frames nothing draws into memory the server may be reading.
        picture = nullptr;
        window->picturesKept_.start();
    }

    // Frames stopped: both pictures are given back, made again when frames need them (a
    // window at rest holds none, a moving one two). The server keeps what the window shows,
    // and an expose paints all of the window anyway, so the next frame is drawn whole.
    void letPicturesGo() {
        if (shared && !picture) shared->letGo();
    }

    // The pictures name the X window Qt is about to destroy (a close, a reparent, another
    // screen): the next frame chooses again for the window that follows.
    void forgetWindow() {
        shared.reset();
        picture = nullptr;
        refused = false;
        refusedSize = QSize();
    }

    // The store is made ready for the paint once it draws into the window.
    QPaintDevice* device() {
        if (picture) return picture;
        if (std::exchange(storeWaits, false)) beginStorePaint(waitingRegion);
        return store->paintDevice();
    }

    std::unique_ptr<QBackingStore> store;
    std::unique_ptr<SharedPictures> shared;
    bool refused = false;       // the server shares no memory with the window
    QSize refusedSize;          // the last size no memory was shared at, in device pixels
    bool storeBehind = false;   // frames went through the pictures since the store's last
    QImage* picture = nullptr;  // the shared picture this frame draws into
    bool storeWaits = false;    // this paint has not drawn into the window (one showing its own pictures)
    QRegion waitingRegion;      // what it paints
};

HostWindow::HostWindow(View root, Size size)
    : QPaintDeviceWindow(*new WindowPixels, nullptr), pixels_(static_cast<WindowPixels*>(QWindowPrivate::get(this))), host_(std::move(root), size, &clock_) {
    setSurfaceType(QSurface::RasterSurface);
    pixels_->store = std::make_unique<QBackingStore>(this);
    host_.environment().set(StandardEnvironment::colorScheme, systemColorScheme());
    resize(static_cast<int>(size.width), static_cast<int>(size.height));
    frameTimer_.setInterval(16);
    QObject::connect(&frameTimer_, &QTimer::timeout, [this] { refresh(); });
    picturesKept_.setSingleShot(true);
    picturesKept_.setInterval(picturesKeptMilliseconds);
    QObject::connect(&picturesKept_, &QTimer::timeout, [this] { pixels_->letPicturesGo(); });
    // A model changed outside the window's own events: update once the change is done.
    host_.setOnNeedsUpdate([this] {
        if (refreshQueued_) return;
        refreshQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                refreshQueued_ = false;
                refresh();
            },
            Qt::QueuedConnection);
    });
}

// The pictures and Qt's store let go of the X window while it still stands, as a raster
// window's store does.
HostWindow::~HostWindow() {
    pixels_->forgetWindow();
    pixels_->store.reset();
}

void HostWindow::setColorScheme(std::optional<ColorScheme> posed) {
    posedScheme_ = posed;
    applyColorScheme();
}

bool HostWindow::waitUntilDrawn(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!(drawn_ && isExposed()) && timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Let the window system take the drawn frame before anyone reads the screen.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return drawn_;
}

Image HostWindow::grabFromScreen() {
    QPixmap shot = screen()->grabWindow(winId());
    QImage image = shot.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Image result(image.width(), image.height(), devicePixelRatio());
    for (int y = 0; y < image.height(); ++y)
        std::copy_n(reinterpret_cast<const uint32_t*>(image.constScanLine(y)), image.width(),
                    result.words().begin() + static_cast<long>(y) * image.width());
    return result;
}

void HostWindow::paintHost(QPainter& painter, bool blended) {
    HostCore& core = host_.core();
    if (core.rootElement) {
        // The painter maps points to device pixels itself.
        DeviceTransformScope scope(QTransform{});
        drawTree(core, painter, blended);
    }
    // Drawn where it was asked for, which is all that waited.
    forgetUndrawn(core);
}

const std::vector<QRect>& HostWindow::waitingParts(const QRect& bounds, std::vector<QRect>& pixels) {
    // Reused: a frame allocates no list of its own.
    thread_local std::vector<QRect> parts;
    pixels.clear();
    parts.clear();
    const HostCore& core = host_.core();
    if (core.undrawn.isEmpty()) return parts;
    const double scale = devicePixelRatio();
    // A scroll's moved pixels lie in the part of it shown, one of the parts.
    pixelsToDraw(core.undrawnParts, core.undrawn, scale, bounds, pixels);
    for (const QRect& each : pixels)
        parts.push_back(QRectF(each.x() / scale, each.y() / scale, each.width() / scale, each.height() / scale).toAlignedRect());
    return parts;
}

bool HostWindow::showsThroughSharedMemory() const { return pixels_->shared && pixels_->refusedSize.isEmpty(); }

long HostWindow::framesIntoLaggingPicture() const { return pixels_->shared ? pixels_->shared->caughtUp() : 0; }

int HostWindow::metric(PaintDeviceMetric metric) const {
    if (metric == PdmDepth) return pixels_->device()->depth();
    return QPaintDeviceWindow::metric(metric);
}

QPaintDevice* HostWindow::redirected(QPoint*) const { return pixels_->device(); }

QImage* HostWindow::keptPicture(bool& kept) {
    if (pixels_->picture) {
        kept = pixels_->shared->holdsFrame();
        return pixels_->picture;
    }
    // Qt clears what it is about to draw again in a picture with alpha: nothing is kept there.
    if (format().hasAlpha()) return nullptr;
    QPaintDevice* device = redirected(nullptr);
    if (!device || device->devType() != QInternal::Image) return nullptr;
    // Frames shown through the shared pictures since are not in the store.
    if (pixels_->storeBehind) {
        pictureKept_ = false;
        pixels_->storeBehind = false;
    }
    const auto* store = static_cast<const QImage*>(device);
    if (store->depth() != 32 || (store->format() != QImage::Format_RGB32 && store->format() != QImage::Format_ARGB32_Premultiplied))
        return nullptr;
    // Seen at one pixel a pixel, as the host draws into its pictures; opaque words of either
    // format are the same words.
    if (picture_.constBits() != store->constBits() || picture_.size() != store->size() || picture_.bytesPerLine() != store->bytesPerLine()) {
        picture_ = QImage(const_cast<uchar*>(store->constBits()), store->width(), store->height(), store->bytesPerLine(),
                          QImage::Format_ARGB32_Premultiplied);
        picture_.setDotsPerMeterX(2835);
        picture_.setDotsPerMeterY(2835);
        pictureKept_ = false;
    }
    kept = pictureKept_;
    return &picture_;
}

void HostWindow::paintEvent(QPaintEvent* event) {
    host_.update();
    const QRegion& region = event->region();
    SharedPictures* shared = pixels_->picture ? pixels_->shared.get() : nullptr;
    bool kept = false;
    if (QImage* picture = keptPicture(kept); picture && host_.core().rootElement) {
        // Drawn straight into the window's own pixels, which it keeps between frames: a scroll
        // moves them and only what changed is drawn again.
        const double scale = devicePixelRatio();
        const QRect whole(QPoint(0, 0), size());
        if (!kept || (region.rectCount() == 1 && region.boundingRect().contains(whole))) {
            drawWhole(host_.core(), *picture, scale, Color::clear());
            pictureKept_ = true;
            if (shared) shared->drewWhole();
        } else {
            // Qt shows only what it was asked to: what changed since it was asked is shown next.
            thread_local std::vector<QRect> pieces;
            const std::vector<QRect>& waiting = waitingParts(picture->rect(), pieces);
            const bool moves = !host_.core().keptShift.path.empty();
            const Rect drew = drawChanges(host_.core(), *picture, scale, Color::clear(), &pieces);
            // The other picture lags by what was drawn: all a scroll moved, else the pieces.
            if (shared && moves) {
                shared->drew(QRectF(drew.x * scale, drew.y * scale, drew.width * scale, drew.height * scale).toAlignedRect());
            } else if (shared) {
                for (const QRect& each : pieces) shared->drew(each);
            }
            for (const QRect& part : waiting)
                if (!region.contains(part)) update(part);
        }
        drawn_ = true;
        return;
    }
    if (shared) {
        // Nothing to draw: the window shows clear. (The picture is one to a device pixel.)
        pixels_->picture->fill(Qt::transparent);
        shared->drewWhole();
        forgetUndrawn(host_.core());
        drawn_ = true;
        return;
    }
    QPainter painter(this);
    // Only what changed is drawn again; the window keeps the rest of its pixels.
    painter.setClipRegion(region);
    painter.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
    paintHost(painter);
    drawn_ = true;
}

void HostWindow::resizeEvent(QResizeEvent*) {
    host_.setSize({static_cast<double>(width()), static_cast<double>(height())});
    refresh();
}

void HostWindow::mouseMoveEvent(QMouseEvent* event) {
    Point p = point(event->position());
    host_.pointerMoved(p);
    setCursor(cursorOf(host_.pointerStyleAt(p)));
    if (auto help = host_.helpAt(p)) QToolTip::showText(event->globalPosition().toPoint(), QString::fromStdString(*help));
    else QToolTip::hideText();
    refresh();
}

void HostWindow::mousePressEvent(QMouseEvent* event) {
    Point p = point(event->position());
    if (event->button() == Qt::RightButton) {
        showMenu(host_.contextMenuAt(p), event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton) {
        if (auto items = host_.clickMenuAt(p); !items.empty()) {
            showMenu(std::move(items), event->globalPosition().toPoint());
            return;
        }
    }
    if (event->button() == Qt::LeftButton) host_.pointerPressed(p);
    refresh();
}

void HostWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) host_.pointerReleased(point(event->position()));
    refresh();
}

void HostWindow::wheelEvent(QWheelEvent* event) {
    // Pixels when the device gives them; else a notch (120 eighths of a degree) moves the
    // desktop's lines per notch of 20 points each, as Qt's own scroll areas move.
    constexpr double pointsPerLine = 20;
    const double pointsPerNotch = std::max(1, QGuiApplication::styleHints()->wheelScrollLines()) * pointsPerLine;
    const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) / 120.0 * pointsPerNotch
                                                       : QPointF(event->pixelDelta());
    host_.scrolled(point(event->position()), -delta.x(), -delta.y());
    refresh();
}

void HostWindow::keyPressEvent(QKeyEvent* event) {
    KeyPress key{keyOf(event->key()), event->text().toStdString(), event->key() == Qt::Key_Backtab ||
                 (event->modifiers() & Qt::ShiftModifier), bool(event->modifiers() & Qt::ControlModifier),
                 bool(event->modifiers() & Qt::AltModifier)};
    key.edit = editCommandFor(letterOf(*event), key.control, key.shift, key.alt);
    if (!host_.keyPressed(key)) {
        // Ctrl-Q quits from every window, as the application menu's key would.
        if (isQuitKey(letterOf(*event), key.control, key.shift, key.alt)) requestQuit();
        else QPaintDeviceWindow::keyPressEvent(event);
    }
    refresh();
    // Keys are what move a field's caret: it is read only after one.
    if (QAccessible::isActive()) tellCaret(this, caretTold_);
}

bool HostWindow::event(QEvent* event) {
    // The desktop's theme changed: windows that pose no scheme follow it.
    if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange) applyColorScheme();
    if (event->type() == QEvent::Close && onClose) {
        const auto handler = onClose;  // the handler may replace itself
        handler();
    }
    if (event->type() == QEvent::PlatformSurface &&
        static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
        pixels_->forgetWindow();
    if (event->type() == QEvent::Leave) {
        host_.pointerExited();
        refresh();
    }
    // Assistive technology hears where the focus is when the window comes forward.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        const QPointF at = drag->position();
        if (!localFiles(drag->mimeData()).empty() && host_.dragFilesMoved({at.x(), at.y()})) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            host_.dragFilesExited();
            drag->ignore();
        }
        refresh();
        return true;
    }
    case QEvent::DragLeave:
        host_.dragFilesExited();
        refresh();
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QPointF at = drop->position();
        std::vector<std::string> files = localFiles(drop->mimeData());
        if (!files.empty() && host_.dropFiles({at.x(), at.y()}, std::move(files))) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            host_.dragFilesExited();
            drop->ignore();
        }
        refresh();
        return true;
    }
    default: break;
    }
    // Tab and Shift-Tab move the host's focus, not the window system's.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QPaintDeviceWindow::event(event);
}

void HostWindow::applyColorScheme() {
    const ColorScheme scheme = posedScheme_.value_or(systemColorScheme());
    if (host_.environment().get(StandardEnvironment::colorScheme) == scheme) return;
    host_.environment().set(StandardEnvironment::colorScheme, scheme);
    refresh();
}

void HostWindow::refresh() {
    // While a drawing started ahead runs or waits to be shown the tree is left as it is; the
    // window refreshes once that frame is shown, with all that changed meanwhile.
    if (refreshWaits()) return;
    if (host_.needsUpdate()) host_.update();
    // All that waits to be drawn, also what an update run by a question to the host (the
    // pointer's shape, a help tag) found changed.
    thread_local std::vector<QRect> pixels;
    const double scale = devicePixelRatio();
    const QRect bounds(0, 0, static_cast<int>(std::ceil(width() * scale)), static_cast<int>(std::ceil(height() * scale)));
    const std::vector<QRect>& parts = waitingParts(bounds, pixels);
    if (!parts.empty() && !drawAhead(parts))
        for (const QRect& part : parts) update(part);
    if (host_.isAnimating() && !frameTimer_.isActive()) frameTimer_.start();
    if (!host_.isAnimating() && frameTimer_.isActive()) frameTimer_.stop();
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&changed);
        // The tree is read only when the focus moved (or the window came forward).
        const std::string focus = isActive() ? host_.focusedPath() : std::string();
        if (focus != focusPath_) {
            focusPath_ = focus;
            if (focus.empty()) focusTold_.clear();
            else tellFocus(this, focusTold_);
        }
    }
}

QAccessibleInterface* HostWindow::accessibleRoot() const {
    return QAccessible::queryAccessibleInterface(const_cast<HostWindow*>(this));
}

namespace {

// A menu item's symbol in the menu's text colour, drawn by the view layer at the screen's
// scale, 16 pixels a side per point.
QIcon symbolIcon(const std::string& symbol, const QMenu& menu) {
    const QColor text = menu.palette().color(QPalette::Text);
    const double scale = menu.devicePixelRatioF();
    const Image drawn = renderView(SymbolImage(symbol)
                                       .font(Font::system(13))
                                       .foregroundColor(Color::srgb(text.redF(), text.greenF(), text.blueF()))
                                       .frame(16, 16),
                                   {16, 16}, scale);
    QImage image = toQt(drawn).copy();
    image.setDevicePixelRatio(scale);
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace

void fillMenu(QMenu& menu, const std::vector<MenuItem>& items) {
    menu.setToolTipsVisible(true);
    for (const auto& item : items) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        if (!item.submenu.empty()) {
            // Owned by its menu, so it goes with it.
            QMenu* sub = menu.addMenu(QString::fromStdString(item.title));
            sub->setEnabled(item.enabled);
            if (!item.symbol.empty()) sub->setIcon(symbolIcon(item.symbol, menu));
            if (!item.help.empty()) sub->menuAction()->setToolTip(QString::fromStdString(item.help));
            fillMenu(*sub, item.submenu);
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        if (!item.symbol.empty()) action->setIcon(symbolIcon(item.symbol, menu));
        if (!item.help.empty()) action->setToolTip(QString::fromStdString(item.help));
        auto run = item.action;
        QObject::connect(action, &QAction::triggered, [run] {
            if (run) run();
        });
    }
}

void HostWindow::showMenu(std::vector<MenuItem> items, QPoint global) {
    if (items.empty()) return;
    QMenu menu;
    fillMenu(menu, items);
    menuShowing_ = true;
    menu.exec(global);
    menuShowing_ = false;
    refresh();
}

}  // namespace platform::ui::detail
