#pragma once
// The Qt window that shows one view host: it draws the host, feeds it the pointer and
// keys, shows help tags, pointer shapes and context menus, runs animations on the steady
// clock and follows the desktop's colour scheme. Window and PanelWindow are made of it.

#include <QImage>
#include <QPaintDeviceWindow>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"

class QMenu;
class QPainter;

namespace platform::ui::detail {

// Adds the items to menu: dividers as separators, an item with a submenu as a nested menu
// (owned by menu), every other item as an action that runs the item's action.
void fillMenu(QMenu& menu, const std::vector<MenuItem>& items);

class WindowPixels;

// A raster window whose frames reach an X server through memory shared with it where the
// server offers that, else through Qt's backing store.
class HostWindow : public QPaintDeviceWindow {
public:
    HostWindow(View root, Size size);
    ~HostWindow() override;

    ViewHost& host() { return host_; }
    // Runs when the window is about to close, by its close button or by close().
    std::function<void()> onClose;
    bool drawn() const { return drawn_; }
    void setColorScheme(std::optional<ColorScheme> posed);
    // Runs events until the window has been drawn on screen once (false at the deadline).
    bool waitUntilDrawn(int milliseconds);
    // The window's pixels as the screen shows them now, read back from the display.
    Image grabFromScreen();
    // One of its context or click menus is open (a menu runs its own loop until it closes).
    bool menuShowing() const { return menuShowing_; }
    // Whether its last frame went to the X server through the pictures shared with it that
    // Qt's paints draw into (an opaque window's).
    bool showsThroughSharedMemory() const;
    // Frames it drew into the lagging shared picture while the server still read the other
    // (since it last chose its pictures).
    long framesIntoLaggingPicture() const;

    // Told when the window is about to close.
    std::function<void()> closeHandler;

    // The root of the window's accessibility tree: what Qt's bridge lists as the
    // application's window (a plain QWindow has none).
    QAccessibleInterface* accessibleRoot() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    int metric(PaintDeviceMetric metric) const override;
    QPaintDevice* redirected(QPoint*) const override;

    // Draws the host's tree with painter (which maps points to device pixels itself);
    // unblended: nothing below the window shows through a partly clear pixel.
    void paintHost(QPainter& painter, bool blended = true);
    void markDrawn() { drawn_ = true; }
    // Lays out and redraws what changed; keeps the frame timer running while animating.
    void refresh();
    // A window that draws what changed ahead of its paint, on the painting thread, takes the
    // parts (in points) here and shows them once drawn: true when it does, else they are
    // painted as Qt asks for them.
    virtual bool drawAhead(const std::vector<QRect>& /*parts*/) { return false; }
    // True while a refresh would wait for a drawing started ahead: the window refreshes once
    // that drawing is shown.
    virtual bool refreshWaits() { return false; }
    // True for a window that may show a paint's frame from pictures of its own, put to the
    // server by itself: Qt's store takes part in a paint only once it draws into the window.
    virtual bool showsOwnPictures() { return false; }

private:
    friend class WindowPixels;
    void applyColorScheme();
    // The window's kept pixels as the host draws into them, and whether they hold its last
    // frame; none where Qt does not keep them.
    QImage* keptPicture(bool& kept);
    // The parts of the window (in points) to show again for what waits to be drawn, with all
    // the host draws for it; pixels is given the pieces it draws again, in device pixels
    // within bounds.
    const std::vector<QRect>& waitingParts(const QRect& bounds, std::vector<QRect>& pixels);
    void showMenu(std::vector<MenuItem> items, QPoint global);

    WindowPixels* pixels_;  // owned by the window's private part
    SteadyFrameClock clock_;
    ViewHost host_;
    QTimer frameTimer_;
    // How long the shared pictures are kept once frames stop.
    static constexpr int picturesKeptMilliseconds = 1000;
    QTimer picturesKept_;
    bool drawn_ = false;
    bool menuShowing_ = false;
    bool refreshQueued_ = false;
    QImage picture_;             // the window's own pixels, seen one to a device pixel
    bool pictureKept_ = false;  // picture_ holds the window's last frame
    std::optional<ColorScheme> posedScheme_;
    std::string focusPath_;  // the host's focus when assistive technology was last told
    std::string focusTold_;  // the accessibility node last told to have the focus
    std::string caretTold_;  // the text field, caret and anchor last told
};

// The accessibility interface Qt asks for: ours for the windows that show a host.
void installAccessibleFactory();

}  // namespace platform::ui::detail
