#include "platform/ui/panel-window.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPlatformSurfaceEvent>
#include <QRegion>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>
#include <algorithm>
#include <qpa/qplatformnativeinterface.h>
#include <qpa/qplatformwindow_p.h>
#include <sys/mman.h>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/host/x11-display.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/detail/accessible.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/host-window.hpp"
#include "platform/ui/detail/painting-thread.hpp"
#include "platform/ui/detail/shared-pictures.hpp"
#include "platform/ui/hooks.hpp"
#include "platform/ui/screens.hpp"

namespace platform::ui {

namespace {

bool onX11() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// Whether a compositing manager runs on the screen, as Qt follows it (see compositingManagerRuns).
bool compositingOn(QScreen* screen) {
    auto* native = QGuiApplication::platformNativeInterface();
    return native && screen && native->nativeResourceForScreen("compositingenabled", screen) != nullptr;
}

QRect qtRect(const Rect& screenRect) {
    const Rect r = windowSystemRect(screenRect);
    return QRect(static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)), static_cast<int>(std::lround(r.width)),
                 static_cast<int>(std::lround(r.height)));
}

// Whether eight pixels from row on are all clear (nothing in any channel), or all opaque
// (tested word by word, so that the test runs on them at once).
bool eightClear(const QRgb* row) {
    QRgb any = 0;
    for (int k = 0; k < 8; ++k) any |= row[k];
    return any == 0;
}
bool eightOpaque(const QRgb* row) {
    QRgb all = ~QRgb{0};
    for (int k = 0; k < 8; ++k) all &= row[k];
    return (all & 0xff000000u) == 0xff000000u;
}

// What an image covers at all, row by row: the runs [first, past) of pixels with any alpha.
// Kept across frames, so that the window is cut again only when its outline changes.
class Outline {
public:
    // Reads the rows of image from first to last (inclusive); whether any of them changed.
    bool trace(const QImage& image, int first, int last) {
        if (rows_.size() != static_cast<std::size_t>(image.height())) {
            rows_.assign(static_cast<std::size_t>(image.height()), {});
            first = 0, last = image.height() - 1, changed_ = true;
        }
        bool changed = false;
        const int width = image.width();
        for (int y = std::max(0, first); y <= std::min(last, image.height() - 1); ++y) {
            auto& runs = rows_[static_cast<std::size_t>(y)];
            scratch_.clear();
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width;) {
                while (x + 8 <= width && eightClear(row + x)) x += 8;
                while (x < width && qAlpha(row[x]) == 0) ++x;
                if (x == width) break;
                const int start = x;
                while (x + 8 <= width && eightOpaque(row + x)) x += 8;
                while (x < width && qAlpha(row[x]) != 0) ++x;
                scratch_.emplace_back(start, x);
            }
            if (scratch_ != runs) {
                runs.assign(scratch_.begin(), scratch_.end());
                changed = true;
            }
        }
        changed_ = changed_ || changed;
        return changed_;
    }

    // The next trace reports a change, whatever it reads (the window's cut was lifted).
    void forget() { changed_ = true; }

    // The rows traced, those of the last image read.
    int rows() const { return static_cast<int>(rows_.size()); }

    // The spans [first, past) of rows that cover nothing and that no rectangle of the cut
    // (in pixels) touches, in order.
    std::vector<std::pair<int, int>> clearRows(const QRegion& cut) const {
        std::vector<bool> left(rows_.size());
        for (std::size_t y = 0; y < rows_.size(); ++y) left[y] = rows_[y].empty();
        // Rounded to points and back, the cut may take in an empty row next to a drawn one.
        for (const QRect& r : cut)
            for (int y = std::max(r.top(), 0); y <= r.bottom() && y < static_cast<int>(left.size()); ++y) left[y] = false;
        std::vector<std::pair<int, int>> spans;
        for (std::size_t y = 0; y < left.size(); ++y) {
            if (!left[y]) continue;
            const auto row = static_cast<int>(y);
            if (!spans.empty() && spans.back().second == row) spans.back().second = row + 1;
            else spans.emplace_back(row, row + 1);
        }
        return spans;
    }

    // The outline as a region of points; rows with the same runs make one rectangle.
    QRegion region(double scale) {
        changed_ = false;
        QRegion region;
        std::size_t y = 0;
        while (y < rows_.size()) {
            std::size_t end = y + 1;
            while (end < rows_.size() && rows_[end] == rows_[y]) ++end;
            for (const auto& [from, to] : rows_[y])
                region += QRect(from, static_cast<int>(y), to - from, static_cast<int>(end - y));
            y = end;
        }
        if (scale != 1) region = QTransform::fromScale(1 / scale, 1 / scale).map(region);
        return region;
    }

private:
    std::vector<std::vector<std::pair<int, int>>> rows_;
    std::vector<std::pair<int, int>> scratch_;
    bool changed_ = true;
};

// Without a compositing manager nothing blends a partly clear pixel with what lies below:
// pixels at least half opaque show at full strength in their own colour, the others not
// at all (the window's cut leaves them out). Rows first to last (inclusive) are read.
void makeOpaqueOrClear(QImage& image, int first, int last) {
    for (int y = std::max(0, first); y <= std::min(last, image.height() - 1); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        const int width = image.width();
        for (int x = 0; x < width; ++x) {
            // Most of a picture is wholly clear or wholly opaque.
            while (x + 8 <= width && (eightClear(row + x) || eightOpaque(row + x))) x += 8;
            if (x == width) break;
            const int alpha = qAlpha(row[x]);
            if (alpha == 255) continue;
            row[x] = alpha >= 128 ? (qUnpremultiply(row[x]) | 0xff000000u) : 0;
        }
    }
}

// An image whose pixels lie in pages of their own, given back to the system as soon as the
// image is let go (a block as large from malloc may stay with the process after it is freed).
QImage imageInPagesOfItsOwn(QSize size) {
    struct Pages {
        void* start;
        std::size_t bytes;
    };
    const qsizetype bytesPerLine = qsizetype(size.width()) * 4;
    const std::size_t bytes = std::size_t(bytesPerLine) * std::size_t(std::max(size.height(), 0));
    void* start = bytes == 0 ? MAP_FAILED : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) return QImage(size, QImage::Format_ARGB32_Premultiplied);
    auto* pages = new Pages{start, bytes};
    QImage image(
        static_cast<uchar*>(start), size.width(), size.height(), bytesPerLine, QImage::Format_ARGB32_Premultiplied,
        [](void* info) {
            const auto* pages = static_cast<Pages*>(info);
            ::munmap(pages->start, pages->bytes);
            delete pages;
        },
        pages);
    // An image Qt refuses never calls the clean-up.
    if (image.isNull()) {
        ::munmap(start, bytes);
        delete pages;
        return QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    return image;
}

// Milliseconds without a frame after which a window's kept pictures are let go (a shown one
// put from memory shared with the server keeps the picture on the screen): frames of a
// motion come a frame's time apart.
constexpr int keptPictureMilliseconds = 1000;

// On every desktop, and out of the task bar and pager.
std::vector<std::string> floatingStates() {
    return {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
}

class FloatingWindow final : public detail::HostWindow {
public:
    FloatingWindow(View root, Size size) : HostWindow(std::move(root), size) {
        QSurfaceFormat format = this->format();
        format.setAlphaBufferSize(8);
        setFormat(format);
        QObject::connect(this, &QWindow::activeChanged, [this] {
            if (onKeyChange) onKeyChange(isActive());
        });
        letGo_.setSingleShot(true);
        letGo_.setInterval(keptPictureMilliseconds);
        QObject::connect(&letGo_, &QTimer::timeout, [this] {
            // Not while a frame drawn into it waits to be shown.
            if (aheadRunning_ || !aheadDrawn_.isEmpty()) return;
            // A shown window keeps the shared picture on the screen, to show it again when exposed.
            if (isVisible() && sharedPicture() && !unshown_ && pictureKept_) {
                shared_->letLaggingGo();
                // Rows that cover nothing, outside the cut: most of a notch at rest.
                if (outline_.rows() == pictureSize_.height()) shared_->giveBackClearRows(outline_.clearRows(cutPixels_));
                return;
            }
            letPicturesGo();
        });
    }
    // A drawing of its own into the picture may still run.
    ~FloatingWindow() override {
        if (aheadRunning_) detail::finishPainting();
    }

    double alpha = 1;
    bool notification = false;  // typed for the window manager as a notification
    // Set while shown again until the window manager has been asked for its states once mapped.
    bool statesToRequest = false;
    std::function<void(bool)> onKeyChange;
    std::function<void(bool)> onPointerInside;
    using HostWindow::refresh;

protected:
    bool event(QEvent* event) override {
        // Shown (and so framed by the window manager): a click-through window's frame
        // must let the clicks through too.
        if (event->type() == QEvent::Expose && onX11() && isExposed()) {
            // Mapped again, it may lie in another frame.
            framing_ = x11WindowAndFrames(winId());
            applyInputShape();
            if (statesToRequest) {
                statesToRequest = false;
                x11RequestWindowStates(winId(), floatingStates());
            }
        }
        // An expose of a window already shown comes as a paint of all of it (a growing
        // outline exposes it frame after frame). While a frame is drawn into the picture
        // it is shown whole with that frame, rather than waited for.
        if (event->type() == QEvent::Paint && aheadRunning_ && aheadKeeps_ && pictureFits(devicePixelRatio())) {
            exposedWhileDrawing_ = true;
            return true;
        }
        // What the window manager reads of the window's kind, before it is ever mapped.
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceCreated &&
            onX11() && notification)
            if (auto* xcb = nativeInterface<QNativeInterface::Private::QXcbWindow>())
                xcb->setWindowType(QNativeInterface::Private::QXcbWindow::Notification);
        // The shared pictures name the X window Qt is about to destroy.
        if (event->type() == QEvent::PlatformSurface &&
            static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
            if (aheadRunning_) detail::finishPainting();
            aheadKeeps_ = false;
            letPicturesGo();
            shared_.reset();
            sharedRefused_ = false;
            refusedSize_ = QSize();
        }
        if (event->type() == QEvent::Hide) {
            framing_.clear();
            // What was drawn ahead is not shown now: the picture is drawn whole when it shows again.
            forgetDrawnAhead();
        }
        if ((event->type() == QEvent::Enter || event->type() == QEvent::Leave) && onPointerInside)
            detail::pointerCrossingThroughHook(event->type() == QEvent::Enter, onPointerInside);
        if (onPointerEvent) tellPointer(*event);
        return HostWindow::event(event);
    }

public:
    std::optional<Rect> inputRegion;
    std::function<void(PanelWindow::PointerEvent, Point)> onPointerEvent;
    bool showedFromSharedPicture() const { return shownShared_; }

    void tellPointer(const QEvent& event) {
        const auto type = event.type();
        if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease) return;
        const auto& mouse = static_cast<const QMouseEvent&>(event);
        if (type != QEvent::MouseMove && mouse.button() != Qt::LeftButton) return;
        const auto kind = type == QEvent::MouseMove           ? PanelWindow::PointerEvent::moved
                          : type == QEvent::MouseButtonPress ? PanelWindow::PointerEvent::pressed
                                                             : PanelWindow::PointerEvent::released;
        onPointerEvent(kind, {mouse.position().x(), mouse.position().y()});
    }

    void applyInputShape() {
        if (!onX11()) return;
        if (flags().testFlag(Qt::WindowTransparentForInput)) {
            x11PassClicksThroughFrame(winId(), true);
        } else if (inputRegion) {
            const double scale = devicePixelRatio();
            const Rect& r = *inputRegion;
            const int x = static_cast<int>(std::floor(r.x * scale)), y = static_cast<int>(std::floor(r.y * scale));
            x11SetInputShape(framing(), std::vector<X11Rect>{{x, y, static_cast<int>(std::ceil(r.maxX() * scale)) - x,
                                                              static_cast<int>(std::ceil(r.maxY() * scale)) - y}});
        } else {
            x11SetInputShape(framing(), std::nullopt);
        }
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // Off the screen (the notch before a start shows it) only the size is kept: the first
        // paint lays the content out.
        if (!isVisible()) {
            host().setSize({static_cast<double>(width()), static_cast<double>(height())});
            return;
        }
        HostWindow::resizeEvent(event);
    }

    // Without a compositing manager a change is drawn into the kept picture on the painting
    // thread while the application's thread goes on with its events; the frame is shown once
    // drawn, and what changed meanwhile is drawn after it.
    bool drawAhead(const std::vector<QRect>& parts) override {
        const double scale = devicePixelRatio();
        // A window that changed size is painted whole as Qt asks, once.
        if (!isExposed() || compositing() || size() != shownSize_) return false;
        detail::HostCore& core = host().core();
        if (!core.rootElement) return false;
        QRegion damaged;
        for (const QRect& part : parts) damaged += part;
        keepPicture(damaged, scale);
        const double shownAlpha = alpha;
        const QSize points = size();
        QImage* picture = picture_;
        detail::SharedPictures* catching = sharedPicture() ? shared_.get() : nullptr;
        aheadRunning_ = true;
        aheadKeeps_ = true;
        core.drawingAhead = true;
        const bool started = detail::paintAhead(
            this,
            [this, &core, picture, catching, damaged, points, shownAlpha, scale] {
                drawInto(*picture, catching, damaged, points, shownAlpha, scale, [&](QPainter& painter) {
                    detail::DeviceTransformScope scope(QTransform{});
                    detail::drawTree(core, painter, false);
                });
            },
            [this, damaged](std::exception_ptr failure) { drawnAhead(damaged, failure); });
        if (!started) {
            aheadRunning_ = false;
            aheadKeeps_ = false;
            core.drawingAhead = false;
            // Drawn as Qt asks, only the parts given: the picture is drawn whole then.
            pictureKept_ = false;
            return false;
        }
        letGo_.stop();
        // All that waited is in the drawing.
        detail::forgetUndrawn(core);
        return true;
    }

    // On X11 a paint may put the window's own picture; Qt's store takes part only where the
    // paint draws into the window (with a compositing manager, or no picture shared).
    bool showsOwnPictures() override { return onX11(); }

    bool refreshWaits() override {
        // Taken off the screen before it was shown, the frame is not waited for.
        if (!aheadRunning_ && !aheadDrawn_.isEmpty() && !isExposed()) forgetDrawnAhead();
        if (!aheadRunning_ && aheadDrawn_.isEmpty()) return false;
        refreshAfter_ = true;
        return true;
    }

    void paintEvent(QPaintEvent* event) override {
        // The picture is read only once a drawing into it has ended (an expose taken while it
        // is drawn reads only what this thread keeps of it).
        if (aheadRunning_) detail::finishPainting();
        const double scale = devicePixelRatio();
        // What was drawn ahead, or an expose of a window whose picture holds the last frame
        // drawn, is shown from the picture without drawing; a change not yet laid out is shown
        // by the refresh it queued.
        if (pictureHolds(scale) && ((!aheadDrawn_.isEmpty() && event->region().subtracted(aheadDrawn_).isEmpty()) ||
                                    (!aheadRunning_ && shownSize_ == size() && host().core().undrawn.isEmpty()))) {
            // Cut as the frame that needs it shows, not before.
            cutToOutline(scale);
            showPicture(event->region());
            return;
        }
        host().update();
        // Only what changed is drawn again; the window keeps the rest of its pixels.
        QRegion damaged = event->region();
        if (compositing()) {
            // A frame drawn ahead for the window without a compositing manager is never shown:
            // drawn here instead, and no refresh waits for it any more.
            if (!aheadRunning_ && !aheadDrawn_.isEmpty()) {
                damaged += aheadDrawn_;
                forgetDrawnAhead();
            }
            // A compositing manager blends Qt's store: the shared pictures serve no frame now.
            if (shared_ && sharedPicture() && !aheadRunning_) letPicturesGo();
            shownShared_ = false;
            QPainter painter(this);
            painter.setClipRegion(damaged);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(QRect(QPoint(0, 0), size()), Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setOpacity(alpha);
            paintHost(painter);
            pictureKept_ = false;
        } else {
            // Nothing blends the clear parts: the window is cut to what is drawn. Kept across
            // frames while the size holds: a fresh image per frame costs more in page faults
            // than the drawing. Once the frames stop it is let go: the window shows its
            // picture without it.
            keepPicture(damaged, scale);
            drawInto(*picture_, sharedPicture() ? shared_.get() : nullptr, damaged, size(), alpha, scale,
                     [&](QPainter& painter) { paintHost(painter, false); });
            pictureKept_ = true;
            cutToOutline(scale);
            showPicture(damaged);
            return;
        }
        markDrawn();
    }

private:
    // Whether the kept picture is the window's at its size and alpha, on a screen where it is
    // cut and shown as it is (the host may have changed since it was drawn).
    bool pictureHolds(double scale) { return pictureKept_ && pictureFits(scale); }

    // Whether the picture is made for the window's size, scale and alpha. Read from what this
    // thread keeps, not from picture_, which the painting thread may be drawing into.
    bool pictureFits(double scale) {
        return !compositing() && pictureSize_ == size() * scale && pictureScale_ == scale && pictureAlpha_ == alpha;
    }

    // The kept picture of the window's size, made (and all of it damaged) where there was none
    // or it was drawn at another alpha; it counts as kept again once the drawing into it ends.
    void keepPicture(QRegion& damaged, double scale) {
        if (!choosePicture(size() * scale, scale)) pictureKept_ = false;
        if (!pictureKept_ || pictureAlpha_ != alpha) {
            picture_->fill(Qt::transparent);
            damaged = QRegion(QRect(QPoint(0, 0), size()));
            outline_.forget();
            pictureAlpha_ = alpha;
            if (sharedPicture()) shared_->drewWhole();
        } else if (sharedPicture()) {
            // The other picture lags by what this frame draws.
            for (const QRect& part : damaged)
                shared_->drew(QRectF(part.x() * scale, part.y() * scale, part.width() * scale, part.height() * scale).toAlignedRect());
        }
        pictureKept_ = false;
    }

    // Points picture_ at the picture the next frame is drawn into, pixels large at scale: one
    // shared with the server, put from without a copy, where it takes them; else one of the
    // application's own, copied into Qt's store. Whether it holds the last frame drawn.
    bool choosePicture(QSize pixels, double scale) {
        // A frame drawn and not yet shown is drawn on.
        if (unshown_ && pictureSize_ == pixels && pictureScale_ == scale) return true;
        const bool wasShared = sharedPicture();
        if (detail::SharedPictures* shared = sharedPictures(pixels)) {
            // Not the one on the screen, which an expose shows again, wherever both are held
            // (a pair made afresh is drawn whole); caught up on the thread that draws the frame.
            if (QImage* next = shared->next(pixels, false, scale, true)) {
                const bool holds = wasShared && shared->holdsFrame();
                image_ = QImage();
                picture_ = next;
                unshown_ = true;
                pictureSize_ = pixels;
                pictureScale_ = scale;
                return holds;
            }
            // No memory of that size is shared: the application's picture until the size changes.
            refusedSize_ = pixels;
        }
        bool holds = picture_ == &image_;
        if (image_.size() != pixels || image_.devicePixelRatio() != scale) {
            image_ = imageInPagesOfItsOwn(pixels);
            image_.setDevicePixelRatio(scale);
            holds = false;
        }
        if (shared_) shared_->letGo();
        picture_ = &image_;
        unshown_ = false;
        pictureSize_ = pixels;
        pictureScale_ = scale;
        return holds;
    }

    // The pictures shared with the server that frames of this size are put from; none on a
    // server elsewhere or without the extension, or where memory of the size was refused.
    detail::SharedPictures* sharedPictures(QSize pixels) {
        if (!shared_ && !sharedRefused_ && onX11()) {
            shared_ = detail::SharedPictures::forWindow(*this);
            sharedRefused_ = !shared_;
        }
        return shared_ && pixels != refusedSize_ ? shared_.get() : nullptr;
    }

    bool sharedPicture() const { return picture_ && picture_ != &image_; }

    void letPicturesGo() {
        image_ = QImage();
        if (shared_) shared_->letGo();
        picture_ = nullptr;
        unshown_ = false;
        pictureSize_ = QSize();
        pictureKept_ = false;
    }

    // Draws the damaged part of picture (of the window's size in points) with draw, as shown at
    // shownAlpha and cut as nothing blends it, once it is caught up with the last frame shown
    // where it is one of those shared; notes whether its outline changed.
    void drawInto(QImage& picture, detail::SharedPictures* catching, const QRegion& damaged, QSize points, double shownAlpha,
                  double scale, const std::function<void(QPainter&)>& draw) {
        if (catching) catching->catchUp();
        {
            QPainter painter(&picture);
            painter.setClipRegion(damaged);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(QRect(QPoint(0, 0), points), Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setOpacity(shownAlpha);
            draw(painter);
        }
        // The outline changes only where the window was drawn again.
        const QRect rows = damaged.boundingRect();
        const int firstRow = static_cast<int>(std::floor(rows.top() * scale));
        const int lastRow = static_cast<int>(std::ceil((rows.bottom() + 1) * scale));
        makeOpaqueOrClear(picture, firstRow, lastRow);
        outlineChanged_ = outline_.trace(picture, firstRow, lastRow);
    }

    void cutToOutline(double scale) {
        if (!std::exchange(outlineChanged_, false)) return;
        const QRegion region = outline_.region(scale);
        // An empty region would lift the cut altogether; one outside the window hides it all.
        setMask(region.isEmpty() ? QRegion(-1, -1, 1, 1) : region);
        // The cut as the server has it: Qt maps the points back to pixels the same way.
        cutPixels_ = scale == 1 ? mask() : QTransform::fromScale(scale, scale).map(mask());
    }

    // Puts that part of the kept picture on the screen: straight from a shared one (a frame
    // drawn into it, or shown again), else through Qt's store.
    void showPicture(const QRegion& part) {
        shownShared_ = sharedPicture();
        if (shownShared_) {
            // Reused: a frame allocates no list of its own.
            thread_local std::vector<QRect> pixels;
            pixels.clear();
            const double scale = pictureScale_;
            for (const QRect& each : part)
                pixels.push_back(QRectF(each.x() * scale, each.y() * scale, each.width() * scale, each.height() * scale).toAlignedRect());
            if (std::exchange(unshown_, false)) shared_->show(pixels);
            else shared_->showAgain(pixels);
        } else {
            QPainter painter(this);
            painter.setClipRegion(part);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(QPoint(0, 0), *picture_);
        }
        letGo_.start();
        markDrawn();
        shownSize_ = size();
        aheadDrawn_ -= part;
        if (aheadDrawn_.isEmpty()) refreshLater();
    }

    // Told on this thread once a drawing started ahead has ended.
    void drawnAhead(const QRegion& damaged, std::exception_ptr failure) {
        aheadRunning_ = false;
        const bool keeps = std::exchange(aheadKeeps_, false);
        // Exposed meanwhile: the whole window is shown.
        const QRegion shown = std::exchange(exposedWhileDrawing_, false) ? QRegion(QRect(QPoint(0, 0), size())) : damaged;
        if (failure || !isExposed()) {
            // A picture drawn in part, or not to be shown: drawn whole at the next paint, and
            // the refresh put off meanwhile runs.
            pictureKept_ = false;
            if (failure) update(shown);
            forgetDrawnAhead();
            if (failure) std::rethrow_exception(failure);
            return;
        }
        pictureKept_ = keeps;
        aheadDrawn_ += damaged;
        update(shown);
    }

    void forgetDrawnAhead() {
        if (!aheadDrawn_.isEmpty() || aheadRunning_) pictureKept_ = false;
        aheadKeeps_ = false;
        aheadDrawn_ = QRegion();
        // Stopped while it drew: a hidden window lets its picture go too.
        letGo_.start();
        refreshLater();
    }

    // The refresh put off while a frame was drawn ahead.
    void refreshLater() {
        if (!std::exchange(refreshAfter_, false)) return;
        QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
    }

    // The frames around the window, read as it was last shown: a region set while it moves
    // or grows makes no round-trip to the display.
    const std::vector<X11Framing>& framing() {
        if (framing_.empty()) framing_ = x11WindowAndFrames(winId());
        return framing_;
    }

    bool compositing() {
        if (!onX11()) return true;
        const bool now = compositingOn(screen());
        // The cut is lifted once, as the manager comes.
        if (now && compositing_ != now) {
            setMask(QRegion());
            cutPixels_ = uncut();
        }
        compositing_ = now;
        return now;
    }

    // A window with no cut: every row of it shows.
    static QRegion uncut() { return QRegion(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX); }

    std::vector<X11Framing> framing_;
    std::optional<bool> compositing_;  // as the last paint found it
    QImage image_;                     // the picture where none is shared with the server
    std::unique_ptr<detail::SharedPictures> shared_;
    bool sharedRefused_ = false;  // the server takes no pictures of the window
    QSize refusedSize_;           // the last size in pixels it was refused memory at
    QImage* picture_ = nullptr;   // image_ or a shared picture: the one frames are drawn into and shown from
    bool unshown_ = false;        // a frame drawn into the shared picture waits to be shown
    bool shownShared_ = false;    // the last frame was put from a shared picture
    bool pictureKept_ = false;  // picture_ holds the window's last picture, its drawing ended
    QSize pictureSize_;         // picture_'s size in pixels and scale, as this thread chose it
    double pictureScale_ = 0;
    QTimer letGo_;  // lets the pictures go once frames stop
    Outline outline_;
    bool outlineChanged_ = false;  // since the window was last cut to it
    QRegion cutPixels_ = uncut();  // the window's cut in pixels, as the server has it
    bool aheadRunning_ = false;    // a drawing into picture_ runs on the painting thread
    QRegion aheadDrawn_;           // drawn ahead into picture_, waiting to be shown
    bool refreshAfter_ = false;    // a refresh waits for that
    QSize shownSize_;              // the size at which picture_ was last shown
    double pictureAlpha_ = 1;      // the alpha all of picture_ was drawn with
    bool aheadKeeps_ = false;      // the drawing ahead leaves picture_ kept once it ends
    bool exposedWhileDrawing_ = false;  // an expose waits for the drawing ahead
};

}  // namespace

class PanelWindow::Impl {
public:
    Impl(View root, const Rect& frame, const Options& options)
        : window(std::move(root), frame.size()), notification(options.notification) {
        window.setTitle(QString::fromStdString(options.title));
        Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint;
        if (options.clickThrough) flags |= Qt::WindowTransparentForInput;
        window.setFlags(flags);
        // Not one of the windows a second start brings forward.
        window.setProperty(floatingWindowProperty, true);
        window.setGeometry(qtRect(frame));
        window.notification = notification;
        detail::installAccessibleFactory();
        // The X window is made when it is first shown (or its id asked for): a notch that a
        // start shows after its tray item costs the start nothing before it.
        // While a window of ours has the keyboard (a Settings, Updates or Use with AI window)
        // the panel steps back from the top, so that it covers none of it.
        if (!options.clickThrough)
            focusWatch = QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [this](QWindow* focus) { followFocus(focus); });
    }

    ~Impl() { QObject::disconnect(focusWatch); }

    void followFocus(QWindow* focus) {
        // Menus and tips are the panel's own (or pass by): they need no room.
        const bool ours = focus && focus != &window && !focus->property(floatingWindowProperty).toBool() &&
                          focus->type() != Qt::Popup && focus->type() != Qt::ToolTip;
        if (ours == steppedBack) return;
        steppedBack = ours;
        detail::raiseWindowThroughHook([&] {
            window.setFlag(Qt::WindowStaysOnTopHint, !ours);
            if (ours && onX11()) x11StackBelow(window.winId(), focus->winId());
            else if (!ours && window.isVisible()) window.raise();
        });
    }

    // What the window manager reads when it maps the window.
    void prepareToMap() {
        if (!onX11() || window.isVisible()) return;
        x11AddWindowStates(window.winId(), floatingStates());
        x11ShowOnAllDesktops(window.winId());
        window.statesToRequest = true;
    }

    FloatingWindow window;
    bool notification;
    bool steppedBack = false;
    QMetaObject::Connection focusWatch;
};

PanelWindow::PanelWindow(View root, const Rect& frame, Options options) {
    ensureApplication();
    impl_ = std::make_unique<Impl>(std::move(root), frame, options);
    impl_->window.onKeyChange = [this](bool key) {
        if (onKeyChange) onKeyChange(key);
    };
    impl_->window.onPointerInside = [this](bool inside) {
        if (onPointerInside) onPointerInside(inside);
    };
    impl_->window.onPointerEvent = [this](PointerEvent event, Point at) {
        if (onPointerEvent) onPointerEvent(event, at);
    };
}

PanelWindow::~PanelWindow() = default;

ViewHost& PanelWindow::host() { return impl_->window.host(); }

void PanelWindow::setRoot(View root) {
    impl_->window.host().setRoot(std::move(root));
    impl_->window.refresh();
}

Rect PanelWindow::frame() const {
    const QRect g = impl_->window.geometry();
    // The flip is its own inverse.
    return windowSystemRect(Rect(g.x(), g.y(), g.width(), g.height()));
}

void PanelWindow::setFrame(const Rect& frame) {
    detail::setWindowFrameThroughHook([&] { impl_->window.setGeometry(qtRect(frame)); });
    // A window not made yet hears of no resize: its content takes the size as a hidden one does.
    if (!impl_->window.handle()) impl_->window.host().setSize(frame.size());
}

void PanelWindow::orderFront() {
    detail::raiseWindowThroughHook([this] {
        impl_->prepareToMap();
        impl_->window.show();
        impl_->window.raise();
    });
}

void PanelWindow::orderOut() { impl_->window.hide(); }
bool PanelWindow::isVisible() const { return impl_->window.isVisible(); }

double PanelWindow::alpha() const { return impl_->window.alpha; }

void PanelWindow::setAlpha(double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha == impl_->window.alpha) return;
    impl_->window.alpha = alpha;
    impl_->window.update();
}

void PanelWindow::setInputRegion(std::optional<Rect> region) {
    if (region == impl_->window.inputRegion) return;
    impl_->window.inputRegion = region;
    if (impl_->window.isVisible()) impl_->window.applyInputShape();
}

std::optional<Rect> PanelWindow::inputRegion() const { return impl_->window.inputRegion; }

bool PanelWindow::menuShowing() const { return impl_->window.menuShowing(); }

bool PanelWindow::clickThrough() const { return impl_->window.flags().testFlag(Qt::WindowTransparentForInput); }
void PanelWindow::setClickThrough(bool clickThrough) {
    impl_->window.setFlag(Qt::WindowTransparentForInput, clickThrough);
    if (impl_->window.isVisible()) impl_->window.applyInputShape();
}

void PanelWindow::makeKey() {
    impl_->window.setFlag(Qt::WindowDoesNotAcceptFocus, false);
    impl_->window.requestActivate();
}

void PanelWindow::resignKey() { impl_->window.setFlag(Qt::WindowDoesNotAcceptFocus, true); }
bool PanelWindow::isKey() const { return impl_->window.isActive(); }

void PanelWindow::orderBelow(const PanelWindow& other) {
    if (onX11()) x11StackBelow(impl_->window.winId(), other.impl_->window.winId());
}

bool PanelWindow::waitUntilDrawn(int milliseconds) { return impl_->window.waitUntilDrawn(milliseconds); }
Image PanelWindow::grabFromScreen() { return impl_->window.grabFromScreen(); }
unsigned long PanelWindow::nativeId() const { return impl_->window.winId(); }
bool PanelWindow::showsFromSharedPicture() const { return impl_->window.showedFromSharedPicture(); }

AccessibilityNode PanelWindow::bridgedAccessibilityTree() {
    return detail::readAccessible(QAccessible::queryAccessibleInterface(&impl_->window));
}

void PanelWindow::postPointer(PointerEvent event, Point location) {
    const QPointF local(location.x, location.y), global = impl_->window.mapToGlobal(local);
    const auto type = event == PointerEvent::moved ? QEvent::MouseMove : event == PointerEvent::pressed ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease;
    const Qt::MouseButton button = event == PointerEvent::moved ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = event == PointerEvent::pressed ? Qt::LeftButton : Qt::NoButton;
    QCoreApplication::postEvent(&impl_->window, new QMouseEvent(type, local, global, button, held, Qt::NoModifier));
}

bool compositingManagerRuns() { return compositingOn(QGuiApplication::primaryScreen()); }

}  // namespace platform::ui
