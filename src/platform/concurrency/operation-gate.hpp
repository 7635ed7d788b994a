#pragma once
// One operation at a time, in arrival order: a caller that finds the gate taken queues
// behind the earlier ones, and a release hands the gate straight to the oldest waiter, so
// no newcomer overtakes the queue. A waiter whose token is cancelled leaves the queue
// without disturbing the others.

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "platform/concurrency/cancellation.hpp"

namespace platform {

class OperationGate {
public:
    // Takes the gate, waiting while others hold it or wait for it. Throws CancellationError
    // when the token is cancelled first or while waiting; the gate is then not taken.
    void acquire(const CancellationToken& token = {});
    // Passes the gate to the oldest waiter, or frees it. Only the holder releases.
    void release();
    // The holder and the waiters.
    std::size_t operationCount() const;

    // Holds the gate for a scope.
    class Hold {
    public:
        Hold(OperationGate& gate, const CancellationToken& token) : gate_(gate) { gate_.acquire(token); }
        ~Hold() { gate_.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        OperationGate& gate_;
    };

private:
    struct Waiter {
        bool granted = false;
    };

    mutable std::mutex lock_;
    std::condition_variable_any handOver_;
    bool taken_ = false;
    std::list<Waiter*> waiters_;  // oldest first
};

}  // namespace platform
