#pragma once
// Runs added tasks on threads of the group's own, at most a given number at once.
// The first task to fail cancels the group: tasks not yet started are dropped and
// running ones see their stop token; wait() then rethrows that failure. A group left
// without wait() is cancelled and joined.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/concurrency/cancellation.hpp"

namespace platform {

class TaskGroup {
public:
    using Task = std::function<void(const CancellationToken&)>;

    // maxConcurrent below 1 counts as 1. Cancelling parent cancels the group.
    explicit TaskGroup(std::size_t maxConcurrent, CancellationToken parent = {});
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Queues a task; it starts as soon as fewer than maxConcurrent tasks run.
    // After cancellation it is dropped.
    void add(Task task);
    // Waits until every task added so far has ended; rethrows the first failure.
    void wait();
    void cancel();
    CancellationToken token() const { return CancellationToken(stop_.get_token()); }

private:
    void work();

    const std::size_t maxConcurrent_;
    std::stop_source stop_;
    std::optional<std::stop_callback<std::function<void()>>> parentLink_;
    std::mutex lock_;
    std::condition_variable idle_;
    std::deque<Task> queue_;
    std::size_t running_ = 0;
    std::exception_ptr failure_;
    std::vector<std::jthread> workers_;
};

}  // namespace platform
