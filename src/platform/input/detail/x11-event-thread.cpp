#include "platform/input/detail/x11-event-thread.hpp"

#include "platform/input/detail/x11-input-connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace platform::input::detail {

X11EventThread::X11EventThread(std::optional<std::string> display, std::function<bool(X11Connection&)> setup,
                               std::function<void(X11Connection&, XEvent&)> onEvent)
    : onEvent_(std::move(onEvent)), wakeDescriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    worker_ = std::jthread([this, display = std::move(display), setup = std::move(setup)](std::stop_token stop) mutable {
        work(stop, std::move(display), std::move(setup));
    });
}

X11EventThread::~X11EventThread() {
    worker_.request_stop();
    wake();
    worker_.join();
    if (wakeDescriptor_ >= 0) ::close(wakeDescriptor_);
}

bool X11EventThread::running() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return started_.has_value(); });
    return *started_ && !ended_;
}

bool X11EventThread::run(const std::function<void(X11Connection&)>& job) {
    auto done = std::make_shared<bool>(false);
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return started_.has_value(); });
        if (!*started_ || ended_) return false;
        jobs_.push_back([&job, done](X11Connection& connection) {
            job(connection);
            *done = true;
        });
    }
    wake();
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return *done || ended_; });
    return *done;
}

void X11EventThread::wake() {
    if (wakeDescriptor_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeDescriptor_, &one, sizeof one);
}

void X11EventThread::runJobs(X11Connection& connection) {
    for (;;) {
        std::function<void(X11Connection&)> job;
        {
            std::lock_guard guard(lock_);
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job(connection);
        XFlush(connection.display());
        std::lock_guard guard(lock_);
        changed_.notify_all();
    }
}

void X11EventThread::work(std::stop_token stop, std::optional<std::string> display,
                          std::function<bool(X11Connection&)> setup) {
    auto connection = openInputConnection(display);
    const bool started = connection && wakeDescriptor_ >= 0 && setup(*connection);
    {
        std::lock_guard guard(lock_);
        started_ = started;
    }
    changed_.notify_all();
    if (started) {
        Display* x = connection->display();
        XFlush(x);
        while (!stop.stop_requested() && !connection->broken()) {
            while (XPending(x) > 0 && !connection->broken()) {
                XEvent event;
                XNextEvent(x, &event);
                onEvent_(*connection, event);
            }
            runJobs(*connection);
            if (XPending(x) > 0) continue;
            pollfd waits[2] = {{ConnectionNumber(x), POLLIN, 0}, {wakeDescriptor_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) continue;
            if (waits[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto read = ::read(wakeDescriptor_, &count, sizeof count);
            }
        }
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    jobs_.clear();
    changed_.notify_all();
}

SharedEventThread::SharedEventThread(std::optional<std::string> display)
    : thread_(std::move(display), [](X11Connection&) { return true; },
              [this](X11Connection& connection, XEvent& event) { deliver(connection, event); }) {}

std::shared_ptr<SharedEventThread> SharedEventThread::of(const std::optional<std::string>& display) {
    static std::mutex lock;
    static std::map<std::optional<std::string>, std::weak_ptr<SharedEventThread>> threads;
    std::lock_guard guard(lock);
    std::weak_ptr<SharedEventThread>& entry = threads[display];
    auto thread = entry.lock();
    if (!thread || !thread->running()) {
        thread = std::make_shared<SharedEventThread>(display);
        entry = thread;
    }
    return thread;
}

SharedEventThread::Id SharedEventThread::listen(Listener listener) {
    std::lock_guard guard(lock_);
    const Id id = next_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void SharedEventThread::remove(Id id) {
    // Between two events on the thread, so that none is being delivered to it then; a thread
    // that has ended delivers none.
    const auto forget = [this, id] {
        std::lock_guard guard(lock_);
        listeners_.erase(id);
    };
    if (!thread_.run([&](X11Connection&) { forget(); })) forget();
}

void SharedEventThread::deliver(X11Connection& connection, XEvent& event) {
    std::vector<Listener> listeners;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) listener(connection, event);
}

}  // namespace platform::input::detail
