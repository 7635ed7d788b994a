/*
 * One worker thread takes jobs off a queue under a mutex and runs them outside it, so a running
 * job may post more.
 */
#include "platform/concurrency/serial-executor.hpp"

namespace platform {

// worker_ is declared last: the lock, condition and queue it uses exist before the thread starts.
SerialExecutor::SerialExecutor() : worker_([this](std::stop_token stop) { work(stop); }) {}

SerialExecutor::~SerialExecutor() {
    worker_.request_stop();
    worker_.join();
}

void SerialExecutor::post(std::function<void()> job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
}

void SerialExecutor::work(std::stop_token stop) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            queued_.wait(guard, stop, [this] { return !jobs_.empty(); });
            // Stopping only ends the loop once the queue is drained.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace platform
