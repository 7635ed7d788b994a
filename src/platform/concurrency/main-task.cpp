#include "platform/concurrency/main-task.hpp"

namespace platform {

std::coroutine_handle<> MainTask::promise_type::Final::await_suspend(
    std::coroutine_handle<promise_type> handle) noexcept {
    promise_type& promise = handle.promise();
    if (promise.continuation) return promise.continuation;
    // A top-level task: the scope lets go of it, which destroys the frame now suspended here.
    if (promise.scope) promise.scope->ended(handle.address());
    return std::noop_coroutine();
}

MainTaskScope::~MainTaskScope() {
    auto tasks = std::move(tasks_);
    tasks_.clear();
    for (auto& [frame, task] : tasks) task.handle_.promise().scope = nullptr;
    // Each frame's awaiters disarm their way back as the frames go.
    tasks.clear();
}

void MainTaskScope::spawn(MainTask task) {
    auto handle = task.handle_;
    if (!handle) return;
    handle.promise().scope = this;
    tasks_.emplace(handle.address(), std::move(task));
    handle.resume();
}

Sleep::Sleep(MainQueue& queue, std::shared_ptr<Scheduler> scheduler, Scheduler::Duration delay,
             CancellationToken token)
    : queue_(queue), timer_(queue, std::move(scheduler)), delay_(delay), token_(std::move(token)) {}

Sleep::~Sleep() {
    if (resumption_) resumption_->armed = false;
}

void Sleep::await_suspend(std::coroutine_handle<> handle) {
    resumption_ = std::make_shared<detail::Resumption>(handle);
    timer_.scheduleOnce(delay_, [resumption = resumption_] { resumption->fire(); });
    // Cancellation may come from any thread; the task resumes from the main queue either way.
    onCancel_.emplace(token_.stopToken(), [queue = &queue_, resumption = resumption_] {
        queue->post([resumption] { resumption->fire(); });
    });
}

}  // namespace platform
