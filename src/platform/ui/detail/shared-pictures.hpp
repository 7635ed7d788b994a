#pragma once
// Two pictures in memory shared with the X server, through which a window shows its frames:
// a frame is drawn into one while the server may still be reading the other, so that no frame
// waits for the last one to have been read unless both still are. The picture drawn last holds
// the window's last frame, the other is brought up to date when it is drawn over, so that a
// frame draws only what changed.

#include <QImage>
#include <QRect>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QWindow;

namespace platform::ui::detail {

class SharedPictures {
public:
    // None where the window is not an X window of 24 or 32 bits a pixel on a server that takes
    // memory handed over by this process (one reached over the network, or one without the
    // extension or older than its version 1.2): the window then shows its frames through
    // Qt's own store.
    static std::unique_ptr<SharedPictures> forWindow(const QWindow& window);
    ~SharedPictures();
    SharedPictures(const SharedPictures&) = delete;
    SharedPictures& operator=(const SharedPictures&) = delete;

    // The picture to draw the next frame into, size device pixels seen at scale device pixels
    // a point; it holds the last frame shown unless that was of another size or scale
    // (holdsFrame() tells) or the frame is to be drawn whole. Null when no memory of that size
    // can be shared. A frame drawn ahead, on another thread, goes into the picture not shown
    // last (which stays whole to be shown again meanwhile), and holds the last frame once
    // catchUp() has run on that thread.
    QImage* next(QSize size, bool whole, double scale = 1, bool ahead = false);
    // Brings the picture next() gave up to date with the last frame shown.
    void catchUp();
    // Whether the picture next() gave holds the last frame shown.
    bool holdsFrame() const { return holds_; }
    // What the frame drew into that picture (device pixels), told before it is shown.
    void drew(const QRect& pixels);
    void drewWhole();
    // Shows these parts (device pixels) of the picture next() gave.
    void show(const std::vector<QRect>& parts);
    // Shows these parts (device pixels) of the last frame shown again, as when the window lost them.
    void showAgain(const std::vector<QRect>& parts);
    // Gives back the picture not shown last, made again when a frame needs it.
    void letLaggingGo();
    // Gives back the memory of the shown picture's rows in these spans [first, past), which
    // hold nothing (every pixel clear) and lie outside the window's cut: they read as clear
    // still, and are no longer put to the server until a frame draws into the picture.
    void giveBackClearRows(const std::vector<std::pair<int, int>>& spans);
    // Gives both pictures back; the next frame makes them again and is drawn whole.
    void letGo();
    // Frames drawn over the picture that lagged behind, once brought up to date.
    long caughtUp() const { return caughtUp_; }

private:
    struct Picture {
        QImage image;
        std::uint8_t* memory = nullptr;
        std::size_t bytes = 0;
        std::uint32_t segment = 0;  // the server's name for it
        unsigned readBy = 0;       // a request the server answers only once it has read the picture
        bool beingRead = false;
        std::vector<std::pair<int, int>> clearRows;  // rows given back, all clear, in order
    };

    SharedPictures(void* connection, std::uint32_t window, std::uint8_t depth);
    bool make(Picture& picture, QSize size, double scale);
    void drop(Picture& picture);
    bool read(Picture& picture, bool wait);
    // The picture next() gives, that one of the two.
    QImage* drawingInto(int picture);
    void put(Picture& picture, const std::vector<QRect>& parts);
    // Tells a window manager waiting for a frame of the window's new size that it is shown.
    void answerSyncRequest();

    void* connection_;  // Qt's xcb connection, whose requests ours follow in order
    std::uint32_t window_;
    std::uint8_t depth_;  // the window's bits a pixel
    std::uint32_t context_ = 0;
    std::uint32_t syncCounter_ = 0;  // the one a resizing window manager watches, if any
    std::array<Picture, 2> pictures_;
    int front_ = 0;  // the picture with the last frame shown
    int drawn_ = -1;  // the one next() gave
    bool holds_ = false;
    bool drewWhole_ = false;
    std::vector<QRect> drewParts_;
    std::vector<QRect> behind_;  // where the other picture lags behind the front one
    std::vector<QRect> catching_;  // where the picture next() gave still lags, caught up later
    bool lagging_ = false;         // that picture waits to be caught up
    long caughtUp_ = 0;
};

}  // namespace platform::ui::detail
