/*
 * Keeps a list of captures and a list of displays, and lets a caller produce by hand the events a
 * real screen would. start() appends a Capture that the list and the returned handle share, so the
 * record can still be read once the handle is gone. lock_ guards the lists, while each capture's
 * delivering lock guards its running flag and its callbacks. emitFrame and endCapture let go of
 * lock_ before they run a callback, so a callback can call the grabber again on the same thread.
 */
#include "platform/capture/fake-screen-grabber.hpp"

namespace platform {

struct FakeScreenGrabber::Capture {
    CaptureRecord record;
    ScreenCaptureCallbacks callbacks;
    // Recursive, because a callback may stop its own capture on the thread that already holds
    // this.
    std::recursive_mutex delivering;  // held while a callback runs, so that stop waits for it
};

class FakeScreenGrabber::Handle final : public ScreenCapture {
public:
    explicit Handle(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
    ~Handle() override { stop(); }
    void stop() override {
        std::lock_guard guard(capture_->delivering);
        capture_->record.running = false;
    }

private:
    std::shared_ptr<Capture> capture_;
};

void FakeScreenGrabber::setDisplays(std::vector<ScreenDisplay> displays) {
    std::lock_guard guard(lock_);
    displays_ = std::move(displays);
}

void FakeScreenGrabber::setUnreachable(std::optional<std::string> message) {
    std::lock_guard guard(lock_);
    unreachable_ = std::move(message);
}

std::vector<FakeScreenGrabber::CaptureRecord> FakeScreenGrabber::captures() const {
    std::lock_guard guard(lock_);
    std::vector<CaptureRecord> records;
    for (auto& capture : captures_) {
        // Waits for a callback running on another thread, so no record is copied halfway through a
        // change.
        std::lock_guard delivering(capture->delivering);
        records.push_back(capture->record);
    }
    return records;
}

std::shared_ptr<FakeScreenGrabber::Capture> FakeScreenGrabber::captureAt(std::size_t index) const {
    std::lock_guard guard(lock_);
    return index < captures_.size() ? captures_[index] : nullptr;
}

bool FakeScreenGrabber::emitFrame(std::size_t index, double presentationSeconds, std::uint8_t blue,
                                  std::uint8_t green, std::uint8_t red) {
    auto capture = captureAt(index);
    if (!capture) return false;
    std::lock_guard delivering(capture->delivering);
    // Checked under the lock that stop() takes, so no frame follows once stop() has returned.
    if (!capture->record.running) return false;
    VideoFrame frame;
    frame.width = capture->record.settings.width;
    frame.height = capture->record.settings.height;
    // Four bytes a pixel and no padding: 64 by 48 gives rows of 256 bytes and 12288 bytes in all.
    frame.bytesPerRow = std::size_t(frame.width) * 4;
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(frame.bytesPerRow * std::size_t(frame.height));
    for (std::size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = blue;
        (*pixels)[i + 1] = green;
        (*pixels)[i + 2] = red;
        (*pixels)[i + 3] = 0xff;
    }
    frame.pixels = std::move(pixels);
    frame.presentationSeconds = presentationSeconds;
    if (capture->callbacks.onFrame) capture->callbacks.onFrame(frame);
    return true;
}

bool FakeScreenGrabber::endCapture(std::size_t index, const std::string& reason) {
    auto capture = captureAt(index);
    if (!capture) return false;
    std::lock_guard delivering(capture->delivering);
    if (!capture->record.running) return false;
    // Cleared before the callback, so a second endCapture, even from inside onStopped, returns
    // false.
    capture->record.running = false;
    if (capture->callbacks.onStopped) capture->callbacks.onStopped(reason);
    return true;
}

std::vector<ScreenDisplay> FakeScreenGrabber::displays() {
    std::lock_guard guard(lock_);
    if (unreachable_) throw ScreenGrabberError(*unreachable_);
    return displays_;
}

std::unique_ptr<ScreenCapture> FakeScreenGrabber::start(const ScreenDisplay& display,
                                                        const ScreenCaptureSettings& settings,
                                                        ScreenCaptureCallbacks callbacks) {
    std::lock_guard guard(lock_);
    if (unreachable_) throw ScreenGrabberError(*unreachable_);
    auto capture = std::make_shared<Capture>();
    capture->record = {display, settings, true};
    capture->callbacks = std::move(callbacks);
    // Entries are not removed, so a capture's index stays its place in the order of starts.
    captures_.push_back(capture);
    return std::make_unique<Handle>(capture);
}

}  // namespace platform
