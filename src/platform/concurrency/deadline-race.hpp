#pragma once
// An operation raced against a deadline: the operation runs on a thread of its own, the
// deadline on a scheduler's clock. The first to end decides, and the call returns at once:
// with the operation's value (or its error), or with nothing when the deadline or the
// caller's cancellation came first. The operation is then cancelled through its token and
// ends on its own; a late value is dropped. Whatever the operation captures must therefore
// outlive it, not only the call.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/scheduler.hpp"

namespace platform {

namespace detail {
// Counts the operations races have left running.
void raceOperationStarted();
void raceOperationEnded();
}  // namespace detail

// Waits until every operation a race left running has ended: for tests, before what those
// operations use goes away.
void awaitRaceOperations();

template <class T>
std::optional<T> raceDeadline(Scheduler::Duration budget, std::function<T(const CancellationToken&)> operation,
                              const std::shared_ptr<Scheduler>& scheduler = Scheduler::shared(),
                              const CancellationToken& caller = {}) {
    struct Race {
        std::mutex lock;
        std::condition_variable_any decided;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        CancellationSource cancel;

        // The first offer decides; later ones do nothing.
        void offer(std::optional<T> offered, std::exception_ptr failure) {
            {
                std::lock_guard guard(lock);
                if (done) return;
                done = true;
                value = std::move(offered);
                error = std::move(failure);
            }
            decided.notify_all();
        }
    };
    auto race = std::make_shared<Race>();
    // The deadline stands before the operation begins, so that nothing it does comes first.
    const Scheduler::TaskId deadline =
        scheduler->scheduleAt(scheduler->now() + budget, [weak = std::weak_ptr<Race>(race)] {
            if (auto race = weak.lock()) race->offer(std::nullopt, nullptr);
        });
    detail::raceOperationStarted();
    std::thread([race, operation = std::move(operation)]() mutable {
        try {
            race->offer(operation(race->cancel.token()), nullptr);
        } catch (...) {
            race->offer(std::nullopt, std::current_exception());
        }
        operation = nullptr;  // what it holds goes before the operation counts as ended
        detail::raceOperationEnded();
    }).detach();
    {
        std::unique_lock wait(race->lock);
        race->decided.wait(wait, caller.stopToken(), [&] { return race->done; });
    }
    race->offer(std::nullopt, nullptr);  // the caller's cancellation, when it came first
    scheduler->cancel(deadline);
    race->cancel.cancel();
    std::lock_guard guard(race->lock);
    if (race->error) std::rethrow_exception(race->error);
    return std::move(race->value);
}

}  // namespace platform
