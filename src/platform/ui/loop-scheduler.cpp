#include "platform/ui/loop-scheduler.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/loop-drain.hpp"

namespace platform::ui {

namespace {

class LoopScheduler final : public Scheduler {
public:
    LoopScheduler() {
        // Its timer belongs to the loop's thread whoever asks first.
        timer_.moveToThread(QCoreApplication::instance()->thread());
        timer_.setSingleShot(true);
        // The timers it serves keep a fixed cadence; a coarse timer may fire 5 % late.
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { runDue(); });
    }

    TimePoint now() const override { return Clock::now(); }

    TaskId scheduleAt(TimePoint deadline, std::function<void()> action) override {
        TaskId id;
        {
            std::lock_guard guard(lock_);
            id = pending_.add(deadline, std::move(action));
        }
        wake();
        return id;
    }

    // A timer left armed for a cancelled action finds nothing due and arms for the next.
    void cancel(TaskId task) override {
        std::lock_guard guard(lock_);
        pending_.remove(task);
    }

private:
    bool onLoopThread() const { return QThread::currentThread() == timer_.thread(); }

    void wake() {
        if (onLoopThread()) {
            arm();
            return;
        }
        QMetaObject::invokeMethod(&timer_, [this] { arm(); }, Qt::QueuedConnection);
    }

    // Loop thread: the timer set for the earliest deadline, in whole milliseconds rounded up,
    // so that it never fires before it.
    void arm() {
        std::unique_lock guard(lock_);
        if (pending_.empty()) {
            guard.unlock();
            timer_.stop();
            return;
        }
        const auto wait = pending_.earliest() - Clock::now();
        guard.unlock();
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timer_.start(static_cast<int>(std::clamp<long long>(milliseconds, 0, 1 << 30)));
    }

    void runDue() {
        // Armed again whatever an action throws.
        struct Rearm {
            LoopScheduler* scheduler;
            bool armed = false;
            ~Rearm() {
                if (!armed) scheduler->arm();
            }
        } rearm{this};
        detail::runThenDrainMainQueue([this, &rearm] {
            for (;;) {
                std::unique_lock guard(lock_);
                if (pending_.empty() || pending_.earliest() > Clock::now()) break;
                auto action = pending_.takeEarliest();
                guard.unlock();
                action();
            }
            // Before the drain: a job it runs may open a loop of its own (an alert, a menu),
            // inside which the timers go on ticking.
            arm();
            rearm.armed = true;
        });
    }

    QTimer timer_;
    std::mutex lock_;
    platform::detail::PendingActions pending_;
};

}  // namespace

std::shared_ptr<Scheduler> loopScheduler() {
    // Never destroyed: its timer must not outlive the application, nor its owners it.
    static const std::shared_ptr<Scheduler> scheduler = [] {
        ensureApplication();
        return std::shared_ptr<Scheduler>(new LoopScheduler, [](Scheduler*) {});
    }();
    return scheduler;
}

}  // namespace platform::ui
