#include "platform/ui/detail/painting-thread.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/concurrency/thread-priority.hpp"

namespace platform::ui::detail {

namespace {

// A loop on a thread of the global pool that runs one drawing at a time.
class PaintingThread {
public:
    static PaintingThread& shared() {
        static PaintingThread thread;
        return thread;
    }
    // The loop when one was started, else none.
    static PaintingThread* existing() { return made().load(); }

    // False once the loop has ended (the application going away): the caller draws itself.
    bool run(const std::function<void()>& draw) {
        std::unique_lock lock(mutex_);
        // One started ahead runs to its end first: drawings keep the order they were asked in.
        idle_.wait(lock, [this] { return !job_ || ended_; });
        if (ended_) return false;
        job_ = &draw;
        wake_.notify_all();
        idle_.wait(lock, [this] { return !job_; });
        if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
        return true;
    }

    bool start(QObject* receiver, std::function<void()> draw, std::function<void(std::exception_ptr)> drawn) {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return !job_ || ended_; });
        if (ended_) return false;
        ahead_ = std::move(draw);
        drawn_ = std::move(drawn);
        receiver_ = receiver;
        job_ = &ahead_;
        wake_.notify_all();
        return true;
    }

    void finish() {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == id_) return;
        idle_.wait(lock, [this] { return !job_; });
    }

    bool isCurrent() {
        std::lock_guard lock(mutex_);
        return std::this_thread::get_id() == id_;
    }

    // Ends the loop, so that the pool's threads can be waited for.
    void stop() {
        std::unique_lock lock(mutex_);
        ended_ = true;
        wake_.notify_all();
        idle_.wait(lock, [this] { return !running_; });
    }

    // Windows destroyed later in the program's teardown find no loop to wait for.
    ~PaintingThread() {
        made().store(nullptr);
        stop();
    }

private:
    PaintingThread() {
        QThreadPool* pool = QThreadPool::globalInstance();
        // The loop keeps its thread for good; the pool gets another for whatever else it runs,
        // the raster engine's own splits of fills made on other threads included.
        pool->setMaxThreadCount(pool->maxThreadCount() + 1);
        running_ = true;
        pool->start([this] { loop(); });
        // Before the application waits for the pool's threads, the loop must have ended.
        qAddPostRoutine([] { shared().stop(); });
        made().store(this);
    }

    static std::atomic<PaintingThread*>& made() {
        static std::atomic<PaintingThread*> thread{nullptr};
        return thread;
    }

    void loop() {
        // The GUI thread that hands a drawing over has its timers and input to serve: woken,
        // the drawing waits for it to go back to its wait instead of taking its core.
        neverPreemptOnWake();
        std::unique_lock lock(mutex_);
        id_ = std::this_thread::get_id();
        for (;;) {
            wake_.wait(lock, [this] { return job_ || ended_; });
            if (ended_ && !job_) break;
            const std::function<void()>* draw = job_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*draw)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (draw == &ahead_) {
                // Told before the loop is idle, so that the receiver, which waits for that
                // before it goes, is still there.
                QMetaObject::invokeMethod(receiver_, [told = std::move(drawn_), failure] { told(failure); }, Qt::QueuedConnection);
                ahead_ = nullptr;
                drawn_ = nullptr;
                receiver_ = nullptr;
            } else {
                failure_ = failure;
            }
            job_ = nullptr;
            idle_.notify_all();
            if (ended_) break;
        }
        running_ = false;
        idle_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    const std::function<void()>* job_ = nullptr;
    std::function<void()> ahead_;  // the drawing started ahead, while it runs
    std::function<void(std::exception_ptr)> drawn_;
    QObject* receiver_ = nullptr;
    std::exception_ptr failure_;
    std::thread::id id_;  // none until the loop runs
    bool running_ = false, ended_ = false;
};

bool onGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

}  // namespace

void paint(const std::function<void()>& draw) {
    if (!onGuiThread() || !PaintingThread::shared().run(draw)) draw();
}

bool paintAhead(QObject* receiver, std::function<void()> draw, std::function<void(std::exception_ptr)> drawn) {
    return onGuiThread() && PaintingThread::shared().start(receiver, std::move(draw), std::move(drawn));
}

void finishPainting() {
    if (PaintingThread* thread = PaintingThread::existing()) thread->finish();
}

bool onPaintingThread() {
    PaintingThread* thread = PaintingThread::existing();
    return thread && thread->isCurrent();
}

}  // namespace platform::ui::detail
