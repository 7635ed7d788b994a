#pragma once
// Jobs on a fixed pool of recognisers, at most one job per worker at a time. Results are
// kept at their job's position, so nothing depends on which job finishes first; the
// first failure cancels the jobs still running and is rethrown.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/channel.hpp"
#include "platform/concurrency/task-group.hpp"

namespace sonavel {

template <class Result>
class WorkerPoolRunner {
public:
    // Runs on a worker thread; `worker` is the pool position the job may use alone.
    using Job = std::function<Result(std::size_t worker, const platform::CancellationToken&)>;
    // Told on the submitting thread as each result is collected, in arrival order.
    using Arrival = std::function<void(std::size_t job, const Result&)>;

    WorkerPoolRunner(std::size_t workers, platform::CancellationToken cancellation, Arrival arrival = {})
        : cancellation_(std::move(cancellation)),
          arrival_(std::move(arrival)),
          channel_(platform::makeChannel<Finished>()),
          group_(workers, cancellation_) {
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) available_.push_back(i);
    }

    // Waits for a free worker (collecting what has arrived), then starts the job on it.
    void submit(Job job) {
        guarded([&] {
            if (available_.empty()) collect();
            const std::size_t worker = available_.front();
            available_.pop_front();
            const std::size_t index = results_.size();
            results_.emplace_back();
            group_.add([this, index, worker, job = std::move(job)](const platform::CancellationToken& token) {
                try {
                    channel_.first.send({index, worker, job(worker, token)});
                } catch (...) {
                    channel_.first.fail(std::current_exception());
                    throw;
                }
            });
            ++inFlight_;
        });
    }

    // Waits for every job; the results by job position.
    std::vector<Result> finish() {
        guarded([&] {
            while (inFlight_ > 0) collect();
            group_.wait();
        });
        std::vector<Result> results;
        results.reserve(results_.size());
        for (auto& result : results_) results.push_back(std::move(*result));
        return results;
    }

private:
    struct Finished {
        std::size_t job = 0;
        std::size_t worker = 0;
        Result result;
    };

    void collect() {
        auto next = channel_.second.next(cancellation_);
        cancellation_.throwIfCancelled();
        if (!next) throw platform::CancellationError();
        available_.push_back(next->worker);
        --inFlight_;
        if (arrival_) arrival_(next->job, next->result);
        results_[next->job] = std::move(next->result);
    }

    // A failure while waiting stops and joins every job before it leaves.
    template <class Step>
    void guarded(Step step) {
        try {
            step();
        } catch (...) {
            group_.cancel();
            try {
                group_.wait();
            } catch (...) {
            }
            throw;
        }
    }

    platform::CancellationToken cancellation_;
    Arrival arrival_;
    std::pair<platform::ChannelSender<Finished>, platform::ChannelReceiver<Finished>> channel_;
    std::deque<std::size_t> available_;
    std::size_t inFlight_ = 0;
    std::vector<std::optional<Result>> results_;
    // Last, so that its threads are joined before what they use goes away.
    platform::TaskGroup group_;
};

}  // namespace sonavel
