#pragma once
// A change signal that keeps only the newest undelivered one: any number of signals before
// a wait are seen as one, so a slow watcher wakes once and reads the latest state. Ends
// once; a signal sent before the end is still delivered after it.

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace platform {

class LatestSignal {
public:
    // Ignored once ended.
    void signal();
    void finish();
    // Waits for a signal: true when one was taken, false once the stream ended with none
    // pending or stop was asked.
    bool wait(std::stop_token stop = {});
    bool isFinished() const;

private:
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    bool pending_ = false;
    bool finished_ = false;
};

}  // namespace platform
