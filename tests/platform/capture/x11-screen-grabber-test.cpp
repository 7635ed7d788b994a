/*
 * Captures frames from Xvfb servers started by the tests and checks their size, colour and times,
 * and how a capture ends. Each root window is painted or left plain, so no other program's picture
 * is involved. Frames and stop reasons arrive through callbacks while the test waits, so they are
 * stored under a lock and awaited with a time limit. Closing the server under a running capture
 * must end it with a reason.
 */
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/capture-clock.hpp"
#include "platform/capture/screen-grabber.hpp"
#include "support/xvfb-server.hpp"

namespace platform {
namespace {

using testsupport::XvfbServer;

struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<VideoFrame> frames;
    std::vector<std::string> stops;

    // The callbacks point to this object, so it is declared before the capture that uses them.
    ScreenCaptureCallbacks callbacks() {
        return {[this](const VideoFrame& frame) {
                    std::lock_guard guard(lock);
                    frames.push_back(frame);
                    changed.notify_all();
                },
                [this](const std::string& reason) {
                    std::lock_guard guard(lock);
                    stops.push_back(reason);
                    changed.notify_all();
                }};
    }

    template <class Done>
    bool waitFor(Done done) {
        // The predicate runs under the lock and may read both vectors directly.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), done);
    }
};

// Blue, green and red of the frame's middle pixel.
std::array<int, 3> middle(const VideoFrame& frame) {
    // Rows are stepped by bytesPerRow, which may be wider than the picture. In a 640 by 480 frame
    // this is row 240, and byte 320 * 4 = 1280 within it.
    const auto* pixel = frame.pixels->data() + std::size_t(frame.height / 2) * frame.bytesPerRow + std::size_t(frame.width / 2) * 4;
    return {pixel[0], pixel[1], pixel[2]};
}

TEST(X11ScreenGrabber, FramesHaveTheAskedSizeThePaintedColourAndCaptureClockTimes) {
    struct Case {
        int screenWidth, screenHeight, frameWidth, frameHeight;
    };
    // The first case keeps the screen's size; the second must shrink it to three quarters in both
    // directions.
    for (auto c : {Case{640, 480, 640, 480}, Case{2560, 1440, 1920, 1080}}) {
        SCOPED_TRACE(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
        XvfbServer xvfb(c.screenWidth, c.screenHeight);
        xvfb.paintRoot("#336699");
        EXPECT_TRUE(x11ScreenIsReadable(xvfb.display()));
        auto grabber = makeX11ScreenGrabber(xvfb.display());
        auto displays = grabber->displays();
        ASSERT_FALSE(displays.empty());
        EXPECT_EQ(displays[0].width, c.screenWidth);
        EXPECT_EQ(displays[0].height, c.screenHeight);

        Frames frames;
        double started = captureClockSeconds();
        auto capture = grabber->start(displays[0], {c.frameWidth, c.frameHeight}, frames.callbacks());
        ASSERT_TRUE(frames.waitFor([&] { return frames.frames.size() >= 5; }));
        // Stopped before the lock is taken, so a callback still under way can finish.
        capture->stop();
        std::lock_guard guard(frames.lock);
        for (std::size_t i = 0; i < frames.frames.size(); ++i) {
            auto& frame = frames.frames[i];
            EXPECT_EQ(frame.width, c.frameWidth);
            EXPECT_EQ(frame.height, c.frameHeight);
            // #336699 is red 33, green 66, blue 99, and pixels are stored blue first. A single
            // colour comes through scaling unchanged, so the match can be exact.
            EXPECT_EQ(middle(frame), (std::array<int, 3>{0x99, 0x66, 0x33}));
            EXPECT_GE(frame.presentationSeconds, started);
            if (i > 0) {
                // At most 30 frames a second, so about 33.3 ms apart, with 1 ms allowed for
                // rounding.
                EXPECT_GE(frame.presentationSeconds - frames.frames[i - 1].presentationSeconds, 1.0 / 30 - 1e-3);
            }
        }
        EXPECT_TRUE(frames.stops.empty());
    }
}

TEST(X11ScreenGrabber, ALostConnectionEndsTheCaptureWithItsReason) {
    auto xvfb = std::make_unique<XvfbServer>(320, 240);
    auto grabber = makeX11ScreenGrabber(xvfb->display());
    Frames frames;
    auto capture = grabber->start(grabber->displays().at(0), {320, 240}, frames.callbacks());
    // A frame has to arrive first, so the connection is lost under a capture that is really
    // running.
    ASSERT_TRUE(frames.waitFor([&] { return !frames.frames.empty(); }));
    xvfb->stop();
    ASSERT_TRUE(frames.waitFor([&] { return !frames.stops.empty(); }));
    EXPECT_EQ(frames.stops.front(), "the X display connection closed");
    // Stopping must also work for a capture that has already ended by itself.
    capture->stop();
}

TEST(X11ScreenGrabber, NoDisplayCannotBeRead) {
    EXPECT_FALSE(x11ScreenIsReadable(":9876"));
    EXPECT_THROW(makeX11ScreenGrabber(":9876")->displays(), ScreenGrabberError);
}

}  // namespace
}  // namespace platform
