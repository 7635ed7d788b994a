#pragma once
// One load shared by every caller: the first caller starts it on a thread of its own,
// callers that arrive meanwhile join it and get its result, failure included. A success
// is kept for good; a failure is forgotten, so the next call loads again. A caller that
// stops waiting (cancelled) leaves the load running for the others. A caller that has a
// thread to spare may run the load on it instead, sparing the load's own.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/concurrency/cancellation.hpp"

namespace platform {

template <class T>
class SharedLoad {
public:
    explicit SharedLoad(std::function<T()> load) : load_(std::move(load)) {}
    SharedLoad(const SharedLoad&) = delete;
    SharedLoad& operator=(const SharedLoad&) = delete;
    // Waits for loads still running, so that none outlives what it would write to.
    ~SharedLoad() {
        std::jthread thread;
        {
            std::unique_lock guard(lock_);
            runHereEnded_.wait(guard, [this] { return runningHere_ == 0; });
            thread.swap(thread_);
        }
    }

    // The loaded value; throws the load's error, or CancellationError when token is
    // cancelled before the load ends.
    std::shared_ptr<const T> get(const CancellationToken& token = {}) {
        std::shared_ptr<Attempt> attempt;
        {
            std::lock_guard guard(lock_);
            if (!current_) {
                current_ = std::make_shared<Attempt>();
                // The thread of a load that failed has ended or no longer needs the lock: joined
                // now, it keeps no stack while the load is tried again and again.
                thread_ = std::jthread([this, started = current_] { run(started); });
            }
            attempt = current_;
        }
        std::unique_lock wait(attempt->lock);
        std::stop_token stop = token.stopToken();
        attempt->done.wait(wait, stop, [&] { return attempt->finished; });
        if (!attempt->finished) throw CancellationError();
        if (attempt->error) std::rethrow_exception(attempt->error);
        return attempt->value;
    }

    // As get, except that a caller finding no load running or kept runs it on its own
    // thread; that caller then waits for the load's end whatever its token says, and
    // throws CancellationError after it when the token was cancelled meanwhile.
    std::shared_ptr<const T> getOnThisThread(const CancellationToken& token = {}) {
        std::shared_ptr<Attempt> attempt;
        {
            std::lock_guard guard(lock_);
            if (!current_ && !token.isCancelled()) {
                attempt = current_ = std::make_shared<Attempt>();
                ++runningHere_;
            }
        }
        if (!attempt) return get(token);
        run(attempt);
        {
            // Told under the lock: the destructor may be waiting to go.
            std::lock_guard guard(lock_);
            --runningHere_;
            runHereEnded_.notify_all();
        }
        if (token.isCancelled()) throw CancellationError();
        if (attempt->error) std::rethrow_exception(attempt->error);
        return attempt->value;
    }

private:
    struct Attempt {
        std::mutex lock;
        std::condition_variable_any done;
        bool finished = false;
        std::shared_ptr<const T> value;
        std::exception_ptr error;
    };

    void run(const std::shared_ptr<Attempt>& attempt) {
        std::shared_ptr<const T> value;
        std::exception_ptr error;
        try {
            value = std::make_shared<const T>(load_());
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            std::lock_guard guard(lock_);
            if (current_ == attempt) current_.reset();
        }
        {
            std::lock_guard guard(attempt->lock);
            attempt->value = std::move(value);
            attempt->error = error;
            attempt->finished = true;
        }
        attempt->done.notify_all();
    }

    std::function<T()> load_;
    std::mutex lock_;
    std::shared_ptr<Attempt> current_;  // the running or succeeded load
    std::jthread thread_;  // of the last load started on one
    int runningHere_ = 0;  // loads running on their callers' threads
    std::condition_variable runHereEnded_;
};

}  // namespace platform
