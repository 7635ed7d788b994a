#pragma once
// Instruments of the main loop for tools that measure the application from inside: a
// display link that ticks once per refresh of a screen, and an observer of the loop's
// waking and sleeping. Both live on the main thread.

#include <functional>
#include <memory>

namespace platform::ui {

// Ticks on the main loop at a screen's refresh rate against ideal deadlines (multiples of
// the refresh interval from the start), so that a tick the loop runs late is stamped with
// the last deadline passed and shows as a long interval. Starts ticking when made.
class DisplayLink {
public:
    DisplayLink(double framesPerSecond, std::function<void(const DisplayLink&)> tick);
    ~DisplayLink();
    DisplayLink(const DisplayLink&) = delete;
    DisplayLink& operator=(const DisplayLink&) = delete;

    // The current frame's deadline, seconds on the capture clock.
    double timestamp() const;
    // Seconds per frame.
    double duration() const;
    // A paused link does not tick; resuming keeps the deadlines of the start.
    void setPaused(bool paused);
    bool isPaused() const;
    // Stops for good.
    void invalidate();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Hears the main event loop get ready to wait (aboutToBlock) and wake from the wait (awake)
// until it is destroyed; one observer at a time hears every wait.
class EventLoopObserver {
public:
    EventLoopObserver(std::function<void()> awake, std::function<void()> aboutToBlock);
    ~EventLoopObserver();
    EventLoopObserver(const EventLoopObserver&) = delete;
    EventLoopObserver& operator=(const EventLoopObserver&) = delete;

    class Impl;  // public for the loop's poll function

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui
