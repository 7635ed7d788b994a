#include "platform/ui/display-link.hpp"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>
#include <glib.h>
#include <algorithm>
#include <cmath>

#include "platform/capture/capture-clock.hpp"
#include "platform/ui/application.hpp"

namespace platform::ui {

class DisplayLink::Impl {
public:
    Impl(DisplayLink& owner, double framesPerSecond, std::function<void(const DisplayLink&)> tick)
        : owner_(owner), interval_(1 / std::max(1.0, framesPerSecond)), tick_(std::move(tick)),
          anchor_(captureClockSeconds()), timestamp_(anchor_) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { fire(); });
        scheduleAfter(anchor_);
    }

    void fire() {
        const double now = captureClockSeconds();
        const double frame = std::floor((now - anchor_) / interval_);
        // A timer a hair early waits for its deadline instead of stamping one twice.
        if (frame <= lastFrame_) {
            scheduleAfter(anchor_ + lastFrame_ * interval_);
            return;
        }
        lastFrame_ = frame;
        timestamp_ = anchor_ + frame * interval_;
        if (tick_) tick_(owner_);
        if (!paused_ && !invalid_) scheduleAfter(timestamp_);
    }

    // Waits for the first deadline after the one given.
    void scheduleAfter(double deadline) {
        const double next = deadline + interval_;
        const double wait = next - captureClockSeconds();
        timer_.start(std::max(0, static_cast<int>(std::ceil(wait * 1000))));
    }

    DisplayLink& owner_;
    const double interval_;
    std::function<void(const DisplayLink&)> tick_;
    const double anchor_;
    double timestamp_;
    double lastFrame_ = 0;
    bool paused_ = false;
    bool invalid_ = false;
    QTimer timer_;
};

DisplayLink::DisplayLink(double framesPerSecond, std::function<void(const DisplayLink&)> tick) {
    ensureApplication();
    impl_ = std::make_unique<Impl>(*this, framesPerSecond, std::move(tick));
}

DisplayLink::~DisplayLink() = default;

double DisplayLink::timestamp() const { return impl_->timestamp_; }
double DisplayLink::duration() const { return impl_->interval_; }
bool DisplayLink::isPaused() const { return impl_->paused_; }

void DisplayLink::setPaused(bool paused) {
    if (impl_->invalid_ || paused == impl_->paused_) return;
    impl_->paused_ = paused;
    if (paused) {
        impl_->timer_.stop();
    } else {
        const double now = captureClockSeconds();
        impl_->scheduleAfter(impl_->anchor_ + std::floor((now - impl_->anchor_) / impl_->interval_) * impl_->interval_);
    }
}

void DisplayLink::invalidate() {
    impl_->invalid_ = true;
    impl_->timer_.stop();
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

    static Impl*& current() {
        static Impl* observer = nullptr;
        return observer;
    }

    static gint poll(GPollFD* fds, guint count, gint timeout) {
        Impl* self = current();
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
        g_main_context_set_poll_func(g_main_context_default(), impl_->replaced);
        Impl::current() = nullptr;
    }
    QObject::disconnect(impl_->awakeSignal);
    QObject::disconnect(impl_->aboutToBlockSignal);
}

}  // namespace platform::ui
