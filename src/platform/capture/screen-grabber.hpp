#pragma once
// Frames of the screen: the displays a grabber can capture, and captures that hand over
// BGRA frames timed on the capture clock, scaled to the size asked for. The live grabber
// reads an X11 display; the fake one makes frames when the test asks.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One picture: rows of blue, green, red and a fourth byte that carries nothing.
struct VideoFrame {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // shared, so that queues never copy it
    double presentationSeconds = 0;  // on the capture clock
};

// Where a display lies on the screen, in pixels.
struct ScreenDisplay {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    bool operator==(const ScreenDisplay&) const = default;
};

class ScreenGrabberError : public std::exception {
public:
    explicit ScreenGrabberError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

struct ScreenCaptureSettings {
    int width = 0;  // pixels of every frame handed over
    int height = 0;
    double minimumFrameInterval = 1.0 / 30;  // seconds between two frames, at least
};

struct ScreenCaptureCallbacks {
    std::function<void(const VideoFrame& frame)> onFrame;  // on the capture's thread
    std::function<void(const std::string& reason)> onStopped;  // the capture ended on its own
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // No callback runs once stop has returned. Destroying the capture stops it.
    virtual void stop() = 0;
};

class ScreenGrabber {
public:
    virtual ~ScreenGrabber() = default;
    // The primary display first, then the other active ones. Throws ScreenGrabberError
    // when the display server cannot be reached.
    virtual std::vector<ScreenDisplay> displays() = 0;
    // Throws ScreenGrabberError.
    virtual std::unique_ptr<ScreenCapture> start(const ScreenDisplay& display, const ScreenCaptureSettings& settings,
                                                 ScreenCaptureCallbacks callbacks) = 0;
};

// The X11 display named displayName, else $DISPLAY.
std::shared_ptr<ScreenGrabber> makeX11ScreenGrabber(std::optional<std::string> displayName = {});

// Whether the X11 display opens and a pixel of its root window can be read.
bool x11ScreenIsReadable(std::optional<std::string> displayName = {});

}  // namespace platform
