#pragma once
// What the self-checks' workers hand to the main thread waiting for them: a value put once
// under a lock, and the worker thread itself, joined once its work is over and otherwise
// left to end on its own (it owns everything it touches).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quillbay::SelfTest {

template <class T>
class Handoff {
public:
    // The first value put stays.
    void put(T value) {
        std::lock_guard guard(lock_);
        if (!value_) value_.emplace(std::move(value));
    }
    bool has() const {
        std::lock_guard guard(lock_);
        return value_.has_value();
    }
    std::optional<T> get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    std::optional<T> value_;
};

class Worker {
public:
    explicit Worker(std::function<void()> work) : done_(std::make_shared<std::atomic<bool>>(false)) {
        thread_ = std::thread([done = done_, work = std::move(work)] {
            work();
            done->store(true);
        });
    }
    ~Worker() {
        if (!thread_.joinable()) return;
        if (done_->load())
            thread_.join();
        else
            thread_.detach();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool done() const { return done_->load(); }
    // Waits for the work to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

}  // namespace quillbay::SelfTest
