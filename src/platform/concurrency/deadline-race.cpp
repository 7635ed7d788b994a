/*
 * Keeps one process-wide count of running operations under a lock, so that a caller can sleep
 * until it falls to zero.
 */
#include "platform/concurrency/deadline-race.hpp"

namespace platform {

namespace {

struct RaceOperations {
    std::mutex lock;
    std::condition_variable ended;
    int running = 0;
};

RaceOperations& operations() {
    static RaceOperations* shared = new RaceOperations();  // never destroyed: threads may end after exit begins
    return *shared;
}

}  // namespace

void detail::raceOperationStarted() {
    std::lock_guard guard(operations().lock);
    ++operations().running;
}

void detail::raceOperationEnded() {
    auto& shared = operations();
    std::lock_guard guard(shared.lock);
    if (--shared.running == 0) shared.ended.notify_all();
}

void awaitRaceOperations() {
    auto& shared = operations();
    std::unique_lock guard(shared.lock);
    // Returns at once when the count is already zero; an operation started after the return is not
    // waited for.
    shared.ended.wait(guard, [&] { return shared.running == 0; });
}

}  // namespace platform
