#pragma once
// Where scripted work on another thread waits until the test opens it or the work's token
// is cancelled. Every wait of the test is bounded, so that a test whose work never comes
// fails instead of hanging.

#include <condition_variable>
#include <mutex>

#include "platform/concurrency/cancellation.hpp"

namespace testsupport {

class Gate {
public:
    static constexpr double patience = 20;  // seconds a test waits for the work

    void open();
    // For the work: true when opened, false when cancelled first.
    bool pass(const platform::CancellationToken& token = {});
    // For the test: until someone has come to the gate; false when nobody came in time.
    bool awaitArrival(double seconds = patience);
    // Until everyone who came has gone again; false when someone is still there.
    bool awaitEmpty(double seconds = patience);

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool open_ = false;
    int arrived_ = 0;
    int left_ = 0;
};

// Opens the gate when it goes, so that work still waiting there ends even when the test
// stops early. Declared after the thread that waits, it goes before that thread is joined.
struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
};

}  // namespace testsupport
