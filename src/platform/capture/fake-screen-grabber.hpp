#pragma once
// A screen grabber in memory, for tests: the displays the test sets, and captures that
// hand over a generated frame each time the test asks.

#include <mutex>

#include "platform/capture/screen-grabber.hpp"

namespace platform {

class FakeScreenGrabber final : public ScreenGrabber {
public:
    struct CaptureRecord {
        ScreenDisplay display;
        ScreenCaptureSettings settings;
        bool running = true;
    };

    void setDisplays(std::vector<ScreenDisplay> displays);
    // Makes displays() and start() throw this message.
    void setUnreachable(std::optional<std::string> message);

    std::vector<CaptureRecord> captures() const;
    // A frame of the capture's size in one colour (blue, green, red), on capture index's
    // thread, which is the caller's; false when that capture is not running.
    bool emitFrame(std::size_t index, double presentationSeconds, std::uint8_t blue = 0, std::uint8_t green = 0,
                   std::uint8_t red = 0);
    // Ends the capture as the display server would.
    bool endCapture(std::size_t index, const std::string& reason);

    std::vector<ScreenDisplay> displays() override;
    std::unique_ptr<ScreenCapture> start(const ScreenDisplay& display, const ScreenCaptureSettings& settings,
                                         ScreenCaptureCallbacks callbacks) override;

private:
    struct Capture;
    class Handle;
    std::shared_ptr<Capture> captureAt(std::size_t index) const;

    mutable std::mutex lock_;
    std::vector<ScreenDisplay> displays_;
    std::optional<std::string> unreachable_;
    std::vector<std::shared_ptr<Capture>> captures_;
};

}  // namespace platform
