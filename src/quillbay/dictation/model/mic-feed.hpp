#pragma once
// The microphone's audio on its way to a dictation: the buffers the microphone's thread
// hands over wait, in order and however many, until the main thread takes them, with the
// counts the watchdog and the silence gate read. A Capture is one run's microphone with its
// feed; stopping it stops the microphone and ends the feed, once.

#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dictation/anchor.hpp"
#include "platform/concurrency/main-task.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "quillbay/recording/model/mic-source.hpp"

namespace quillbay::dictation {

struct MicChunk {
    std::vector<float> samples;  // mono, at the microphone's rate
    std::optional<double> rate;  // Hz; none before the run learned it
};

class MicFeed {
public:
    struct Counts {
        double captured = 0;  // seconds captured at a known rate
        std::int64_t capturedWithoutRate = 0;  // samples captured while no rate was known
        std::int64_t total = 0;  // every sample captured
    };

    explicit MicFeed(platform::MainQueue& queue) : queue_(queue) {}
    MicFeed(const MicFeed&) = delete;
    MicFeed& operator=(const MicFeed&) = delete;

    // From the microphone's thread. Ignored once the feed has ended.
    void yield(std::vector<float> samples);
    void setRate(double rate);
    // No chunk follows; a waiting next() gets none.
    void finish();
    Counts counts() const;

    // Awaited on the main thread: the next chunk, or none once the feed has ended and
    // every chunk was taken.
    class Next {
    public:
        explicit Next(MicFeed& feed) : feed_(feed) {}
        ~Next();
        Next(const Next&) = delete;
        Next& operator=(const Next&) = delete;
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> handle);
        std::optional<MicChunk> await_resume();

    private:
        MicFeed& feed_;
        std::shared_ptr<platform::detail::Resumption> resumption_;
    };
    Next next() { return Next(*this); }

private:
    void wake();  // caller holds lock_

    platform::MainQueue& queue_;
    mutable std::mutex lock_;  // guards everything below
    std::optional<double> rate_;
    Counts counts_;
    std::deque<MicChunk> chunks_;
    bool finished_ = false;
    std::shared_ptr<platform::detail::Resumption> waiting_;
};

class Capture {
public:
    Capture(::dictation::Anchor anchor, std::unique_ptr<MicSource> mic, std::shared_ptr<MicFeed> feed,
            platform::Scheduler::TimePoint now)
        : anchor(anchor), mic(std::move(mic)), feed(std::move(feed)), lastProgress(now) {}

    // Stops the microphone and ends the feed; nothing the second time.
    void stop();

    const ::dictation::Anchor anchor;
    const std::unique_ptr<MicSource> mic;
    const std::shared_ptr<MicFeed> feed;
    bool stopped = false;
    std::int64_t seen = 0;  // the feed's total at the last progress
    platform::Scheduler::TimePoint lastProgress;
};

}  // namespace quillbay::dictation
