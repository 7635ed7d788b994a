#pragma once
// Work on the main thread written as a coroutine: a MainTask runs on the main thread, and
// each co_await lets the main queue go on until what it waits for is there, resuming the
// task from a job posted to that queue. The awaitables: another MainTask (runs it to its
// end), a Job (work on a thread of its own), a Sleep (a delay on a scheduler's clock, cut
// short by cancellation), a Callback (work that reports on the main thread). Top-level tasks belong to a MainTaskScope, which destroys those
// still suspended when it goes, so that none resumes into an owner that is gone.
// Main thread only, but for the work of a Job.

#include <coroutine>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/main-queue.hpp"

namespace platform {

class MainTaskScope;

namespace detail {

// One suspension's way back: fires at most once, and not after its awaiter is gone.
// Used on the main thread only.
struct Resumption {
    explicit Resumption(std::coroutine_handle<> handle) : handle(handle) {}
    void fire() {
        if (!armed) return;
        armed = false;
        handle.resume();
    }
    std::coroutine_handle<> handle;
    bool armed = true;
};

}  // namespace detail

class [[nodiscard]] MainTask {
public:
    struct promise_type {
        MainTaskScope* scope = nullptr;  // set for a top-level task
        std::coroutine_handle<> continuation;  // set for an awaited task

        MainTask get_return_object() { return MainTask(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        // Goes on with the awaiting task, or has the scope destroy a top-level one.
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> handle) noexcept;
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        // The tasks of this layer do not fail; one that throws is a fault.
        void unhandled_exception() noexcept { std::terminate(); }
    };

    MainTask(MainTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    MainTask& operator=(MainTask&&) = delete;
    ~MainTask() {
        if (handle_) handle_.destroy();
    }

    // Awaiting a task runs it until it ends.
    bool await_ready() const noexcept { return !handle_ || handle_.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    void await_resume() const noexcept {}

private:
    friend class MainTaskScope;
    explicit MainTask(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

class MainTaskScope {
public:
    MainTaskScope() = default;
    // Destroys the tasks still suspended; they never resume.
    ~MainTaskScope();
    MainTaskScope(const MainTaskScope&) = delete;
    MainTaskScope& operator=(const MainTaskScope&) = delete;

    // Runs the task at once up to its first suspension; it is forgotten when it ends.
    void spawn(MainTask task);
    std::size_t running() const { return tasks_.size(); }

private:
    friend struct MainTask::promise_type;
    void ended(void* frame) { tasks_.erase(frame); }

    std::map<void*, MainTask> tasks_;
};

// A delay on the scheduler's clock; cancelling the token ends it early, which counts as
// elapsed.
class Sleep {
public:
    Sleep(MainQueue& queue, std::shared_ptr<Scheduler> scheduler, Scheduler::Duration delay,
          CancellationToken token = {});
    ~Sleep();
    Sleep(const Sleep&) = delete;
    Sleep& operator=(const Sleep&) = delete;

    bool await_ready() const { return delay_ <= Scheduler::Duration::zero() || token_.isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept {}

private:
    MainQueue& queue_;
    MainQueueTimer timer_;
    Scheduler::Duration delay_;
    CancellationToken token_;
    std::shared_ptr<detail::Resumption> resumption_;
    std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

// Work on a thread of its own, started when the job is made; awaiting it gives the work's
// result (or rethrows its failure) on the main thread. Destroying a job waits for its work.
template <class T>
class Job {
public:
    Job(MainQueue& queue, std::function<T()> work) : state_(std::make_shared<State>(queue)) {
        thread_ = std::jthread([state = state_, work = std::move(work)] {
            try {
                if constexpr (std::is_void_v<T>)
                    work();
                else
                    state->result.emplace(work());
            } catch (...) {
                state->failure = std::current_exception();
            }
            std::lock_guard guard(state->lock);
            state->done = true;
            if (state->resumption)
                state->queue.post([resumption = state->resumption] { resumption->fire(); });
        });
    }
    ~Job() {
        {
            std::lock_guard guard(state_->lock);
            if (state_->resumption) state_->resumption->armed = false;
        }
        if (thread_.joinable()) thread_.join();
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    bool await_ready() const {
        std::lock_guard guard(state_->lock);
        return state_->done;
    }
    bool await_suspend(std::coroutine_handle<> handle) {
        std::lock_guard guard(state_->lock);
        if (state_->done) return false;
        state_->resumption = std::make_shared<detail::Resumption>(handle);
        return true;
    }
    T await_resume() {
        if (thread_.joinable()) thread_.join();
        if (state_->failure) std::rethrow_exception(state_->failure);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
    }

private:
    struct Empty {};
    struct State {
        explicit State(MainQueue& queue) : queue(queue) {}
        MainQueue& queue;
        std::mutex lock;  // guards done and resumption
        bool done = false;
        std::shared_ptr<detail::Resumption> resumption;
        std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> result;
        std::exception_ptr failure;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

// Work that reports its end once, on the main thread, through the callback it is handed;
// awaiting it starts the work and gives what the callback was handed.
template <class T>
class Callback {
public:
    using Start = std::function<void(std::function<void(T)> done)>;

    Callback(MainQueue& queue, Start start) : queue_(queue), start_(std::move(start)), state_(std::make_shared<State>()) {}
    ~Callback() {
        if (state_->resumption) state_->resumption->armed = false;
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        state_->resumption = std::make_shared<detail::Resumption>(handle);
        start_([state = state_, queue = &queue_](T value) {
            if (state->value) return;
            state->value.emplace(std::move(value));
            // Resumed from the queue, not inside the work's own call.
            if (state->suspended) queue->post([resumption = state->resumption] { resumption->fire(); });
        });
        if (state_->value) return false;
        state_->suspended = true;
        return true;
    }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        std::optional<T> value;
        bool suspended = false;
        std::shared_ptr<detail::Resumption> resumption;
    };
    MainQueue& queue_;
    Start start_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
