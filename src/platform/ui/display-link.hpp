#pragma once
// Instruments of the main loop for tools that measure the application from inside: a
// display link that ticks once per refresh of a screen, and an observer of the loop's
// waking and sleeping. Both live on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform::ui {

// A link's deadlines: the anchor plus whole refresh intervals, in nanoseconds of the
// capture clock, so that they stay on that grid however long the link runs. Frame 0 is the
// anchor, which never ticks.
class FramePacing {
public:
    FramePacing(std::int64_t anchor, double framesPerSecond);

    std::int64_t deadline(std::int64_t frame) const;
    // The last frame whose deadline is at or before now (-1 before the anchor).
    std::int64_t frameAt(std::int64_t now) const;
    // The first deadline after now.
    std::int64_t nextAfter(std::int64_t now) const { return deadline(frameAt(now) + 1); }

    struct Wake {
        std::optional<std::int64_t> tick;  // the deadline to stamp; none for a wake before the next one
        std::int64_t next;                 // the deadline to wait for
    };
    // A wake at now ticks once for the last deadline it passed (a late wake skips the
    // deadlines before it, which show as a long interval) and waits for the one after.
    Wake wake(std::int64_t now);

    double interval() const { return interval_ / 1e9; }  // seconds

private:
    std::int64_t anchor_;
    double interval_;  // nanoseconds
    std::int64_t ticked_ = 0;
};

// Ticks on the main loop at a screen's refresh rate against ideal deadlines (multiples of
// the refresh interval from the start), so that a tick the loop runs late is stamped with
// the last deadline passed and shows as a long interval. Its timer wakes the loop at each
// deadline itself, not up to two milliseconds after it (as a timer counted in whole
// milliseconds would), so that lateness is the loop's alone. Starts ticking when made.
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
