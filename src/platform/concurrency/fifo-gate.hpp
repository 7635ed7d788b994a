#pragma once
// One holder at a time, first come first served: release hands the gate straight to the
// oldest waiter. Waiting cannot be cancelled and has no time-out.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class FifoGate {
public:
    // Blocks until every earlier caller has released.
    void acquire();
    // Must be called by the holder, once per acquire.
    void release();
    // Callers that hold or wait for the gate.
    std::uint64_t queued() const;

    // Holds the gate for its scope.
    class Hold {
    public:
        explicit Hold(FifoGate& gate) : gate_(gate) { gate_.acquire(); }
        ~Hold() { gate_.release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        FifoGate& gate_;
    };

private:
    mutable std::mutex lock_;
    std::condition_variable turned_;
    std::uint64_t nextTicket_ = 0;  // the ticket of the next caller
    std::uint64_t serving_ = 0;  // the ticket that holds the gate
};

}  // namespace platform
