/*
 * Runs two instruments on the main loop: ticks from an absolute kernel timer, and callbacks around
 * the loop's waits. FramePacing does the deadline arithmetic. DisplayLink::Impl arms a one-shot
 * timer, and when the loop finds it readable, asks FramePacing what to stamp, calls the tick and
 * arms again. Pausing and invalidating set flags that this handler checks. EventLoopObserver hooks
 * GLib's poll function or, failing that, the dispatcher's signals, and its destructor undoes
 * either.
 */
#include "platform/ui/display-link.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <glib.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "platform/capture/capture-clock.hpp"
#include "platform/ui/application.hpp"

namespace platform::ui {

// Rates below one, zero and negatives included, count as one frame per second, so the interval is
// finite and positive.
FramePacing::FramePacing(std::int64_t anchor, double framesPerSecond)
    : anchor_(anchor), interval_(1e9 / std::max(1.0, framesPerSecond)) {}

std::int64_t FramePacing::deadline(std::int64_t frame) const {
    // Multiplied from the anchor, not summed, so rounding never builds up: at 60 Hz frame 3 lies
    // 50,000,000 ns on, where three rounded intervals would give 50,000,001.
    return anchor_ + std::llround(static_cast<double>(frame) * interval_);
}

std::int64_t FramePacing::frameAt(std::int64_t now) const {
    if (now < anchor_) return -1;
    // Only a first guess. At 60 Hz, 33,333,333 ns after the anchor divides to just under 2 and
    // floors to 1, though deadline(2) rounds to that very nanosecond; the loop below raises it to
    // 2.
    auto frame = static_cast<std::int64_t>(std::floor(static_cast<double>(now - anchor_) / interval_));
    // The division's rounding against the deadlines' own.
    while (deadline(frame + 1) <= now) ++frame;
    while (frame > 0 && deadline(frame) > now) --frame;
    return frame;
}

FramePacing::Wake FramePacing::wake(std::int64_t now) {
    const std::int64_t frame = frameAt(now);
    // Covers early wakes and times before the anchor; as ticked_ only grows, no deadline is ticked
    // twice.
    if (frame <= ticked_) return {std::nullopt, deadline(ticked_ + 1)};
    ticked_ = frame;
    return {deadline(frame), deadline(frame + 1)};
}

class DisplayLink::Impl {
public:
    Impl(DisplayLink& owner, double framesPerSecond, std::function<void(const DisplayLink&)> tick)
        : owner_(owner), pacing_(captureClockNanoseconds(), framesPerSecond), tick_(std::move(tick)), timestamp_(seconds(pacing_.deadline(0))) {
        // An absolute timer of the kernel's, read on the loop: it wakes the loop at the
        // deadline to the microsecond, where Qt's timers wait whole milliseconds rounded up.
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (timer_ < 0) throw std::system_error(errno, std::generic_category(), "the display link's timer");
        notifier_ = std::make_unique<QSocketNotifier>(timer_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            // The expiry count is read only to clear the descriptor, which would otherwise stay
            // readable and wake the loop again; the frame comes from the clock.
            std::uint64_t expirations = 0;
            (void)::read(timer_, &expirations, sizeof expirations);
            fire();
        });
        armFor(pacing_.deadline(1));
    }

    ~Impl() {
        // The notifier goes first, so that it never watches a closed descriptor.
        notifier_.reset();
        ::close(timer_);
    }

    static double seconds(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

    void fire() {
        if (paused_ || invalid_) return;
        const FramePacing::Wake wake = pacing_.wake(captureClockNanoseconds());
        if (wake.tick) {
            // Set before the call, so that the tick reads its own frame's timestamp. The tick may
            // also pause or invalidate the link, hence the second look at the flags.
            timestamp_ = seconds(*wake.tick);
            if (tick_) tick_(owner_);
        }
        // A deadline the tick ran past fires at once and is stamped with the last one passed.
        if (!paused_ && !invalid_) armFor(wake.next);
    }

    // Without it_interval the timer fires once, so each wake must arm the next. 2,500,000,000 ns
    // splits into 2 s and 500,000,000 ns.
    void armFor(std::int64_t deadline) {
        itimerspec when{};
        when.it_value.tv_sec = deadline / 1'000'000'000;
        when.it_value.tv_nsec = deadline % 1'000'000'000;
        ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    void disarm() {
        // A zero it_value stops a timerfd.
        const itimerspec never{};
        ::timerfd_settime(timer_, 0, &never, nullptr);
    }

    DisplayLink& owner_;
    FramePacing pacing_;
    std::function<void(const DisplayLink&)> tick_;
    double timestamp_;
    bool paused_ = false;
    bool invalid_ = false;
    int timer_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

DisplayLink::DisplayLink(double framesPerSecond, std::function<void(const DisplayLink&)> tick) {
    // The socket notifier made in Impl needs the application's event dispatcher.
    ensureApplication();
    impl_ = std::make_unique<Impl>(*this, framesPerSecond, std::move(tick));
}

DisplayLink::~DisplayLink() = default;

double DisplayLink::timestamp() const { return impl_->timestamp_; }
double DisplayLink::duration() const { return impl_->pacing_.interval(); }
bool DisplayLink::isPaused() const { return impl_->paused_; }

void DisplayLink::setPaused(bool paused) {
    if (impl_->invalid_ || paused == impl_->paused_) return;
    impl_->paused_ = paused;
    // Resuming at 47 ms on a 100 Hz link waits for the 50 ms deadline; those passed while paused
    // never tick.
    if (paused) impl_->disarm();
    else impl_->armFor(impl_->pacing_.nextAfter(captureClockNanoseconds()));
}

void DisplayLink::invalidate() {
    impl_->invalid_ = true;
    impl_->disarm();
}

// With GLib's main loop (Qt's on Linux) the dispatcher's own signals come before the wait
// and after the work the wait let in, so they would time nothing: the observer wraps the
// loop's poll instead, and hears every wait that may block and every wake from one.
class EventLoopObserver::Impl {
public:
    std::function<void()> awake;
    std::function<void()> aboutToBlock;
    GPollFunc replaced = nullptr;
    QMetaObject::Connection awakeSignal;
    QMetaObject::Connection aboutToBlockSignal;

    // A GPollFunc carries no user data, so poll finds its observer through this one slot, null
    // while none is hooked.
    static Impl*& current() {
        static Impl* observer = nullptr;
        return observer;
    }

    static gint poll(GPollFD* fds, guint count, gint timeout) {
        Impl* self = current();
        // A zero timeout only checks the descriptors; negative ones wait without limit.
        const bool blocks = timeout != 0;
        if (blocks && self && self->aboutToBlock) self->aboutToBlock();
        const gint result = (self && self->replaced ? self->replaced : g_poll)(fds, count, timeout);
        if (blocks && self && self->awake) self->awake();
        return result;
    }
};

EventLoopObserver::EventLoopObserver(std::function<void()> awake, std::function<void()> aboutToBlock)
    : impl_(std::make_unique<Impl>()) {
    ensureApplication();
    impl_->awake = std::move(awake);
    impl_->aboutToBlock = std::move(aboutToBlock);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QCoreApplication::instance()->thread());
    if (!dispatcher) return;
    // A second observer finds the slot taken and falls back to the signals.
    if (dispatcher->inherits("QEventDispatcherGlib") && !Impl::current()) {
        impl_->replaced = g_main_context_get_poll_func(g_main_context_default());
        Impl::current() = impl_.get();
        g_main_context_set_poll_func(g_main_context_default(), &Impl::poll);
    } else {
        impl_->awakeSignal = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [impl = impl_.get()] {
            if (impl->awake) impl->awake();
        });
        impl_->aboutToBlockSignal = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [impl = impl_.get()] {
            if (impl->aboutToBlock) impl->aboutToBlock();
        });
    }
}

EventLoopObserver::~EventLoopObserver() {
    if (Impl::current() == impl_.get()) {
        // Put back before impl_ is freed, since poll reads it.
        g_main_context_set_poll_func(g_main_context_default(), impl_->replaced);
        Impl::current() = nullptr;
    }
    QObject::disconnect(impl_->awakeSignal);
    QObject::disconnect(impl_->aboutToBlockSignal);
}

}  // namespace platform::ui
