/*
 * Each added task starts a thread until the limit is reached; a thread then keeps taking tasks
 * from the shared queue until it finds it empty. One lock guards the queue, the count of running
 * threads and the first failure, and waiting ends when that count falls to zero.
 */
#include "platform/concurrency/task-group.hpp"

#include <algorithm>

namespace platform {

TaskGroup::TaskGroup(std::size_t maxConcurrent, CancellationToken parent) : maxConcurrent_(std::max<std::size_t>(maxConcurrent, 1)) {
    // Set here rather than in the initialiser list: an already cancelled parent runs cancel() at
    // once, which needs lock_ and queue_, both declared after parentLink_.
    parentLink_.emplace(parent.stopToken(), std::function<void()>([this] { cancel(); }));
}

TaskGroup::~TaskGroup() {
    // Waits for a cancel() the link is running on another thread.
    parentLink_.reset();
    cancel();
    std::vector<std::jthread> workers;
    {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return running_ == 0; });
        workers.swap(workers_);
    }
    // Joined on destruction of the local vector.
}

void TaskGroup::add(Task task) {
    std::lock_guard guard(lock_);
    if (stop_.stop_requested()) return;
    queue_.push_back(std::move(task));
    if (running_ < maxConcurrent_) {
        ++running_;
        workers_.emplace_back([this] { work(); });
    }
}

void TaskGroup::wait() {
    std::vector<std::jthread> workers;
    std::exception_ptr failure;
    {
        std::unique_lock guard(lock_);
        idle_.wait(guard, [this] { return running_ == 0; });
        workers.swap(workers_);
        // Copied, not cleared: a later wait() throws it again.
        failure = failure_;
    }
    for (auto& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
}

void TaskGroup::cancel() {
    stop_.request_stop();
    std::lock_guard guard(lock_);
    queue_.clear();
}

void TaskGroup::work() {
    CancellationToken cancellation = token();
    std::unique_lock guard(lock_);
    while (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        std::exception_ptr failure;
        try {
            task(cancellation);
        } catch (...) {
            failure = std::current_exception();
        }
        // Frees what the task captured before wait() can return.
        task = nullptr;
        if (failure) {
            {
                std::lock_guard first(lock_);
                if (!failure_) failure_ = failure;
            }
            cancel();
        }
        guard.lock();
    }
    // Still under the lock that saw the queue empty, so add() never counts on a thread about to
    // leave.
    --running_;
    if (running_ == 0) idle_.notify_all();
}

}  // namespace platform
