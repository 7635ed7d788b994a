#pragma once
// Runs jobs one at a time, in the order they were handed in, on a thread of its own.
// Destroying the executor runs the jobs already queued, then joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace platform {

class SerialExecutor {
public:
    SerialExecutor();
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues a job and returns at once. A job that throws ends the process, as an
    // exception escaping any thread does.
    void post(std::function<void()> job);

    // Runs job on the executor and waits for its result or exception. Called from a
    // job of this executor it runs at once, since waiting there would never end.
    template <class Job>
    std::invoke_result_t<Job> run(Job&& job) {
        if (isCurrent()) return job();
        std::packaged_task<std::invoke_result_t<Job>()> task(std::forward<Job>(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    // Whether the caller is running on this executor's thread.
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void work(std::stop_token stop);

    std::mutex lock_;
    std::condition_variable_any queued_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_;
};

}  // namespace platform
