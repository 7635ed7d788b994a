#include "platform/concurrency/mil-thread-pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <sched.h>
#include <time.h>

namespace platform {

struct MilThreadPool::Job {
    // A range of indices one participant runs from its front; others take from its back.
    // Changed under its lock; read without it only to pick whom to take from.
    struct alignas(64) Range {
        std::mutex lock;
        std::atomic<std::size_t> begin{0}, end{0};
        std::atomic<bool> held{false};  // a participant runs it from its front

        std::size_t left() const {
            const std::size_t b = begin.load(std::memory_order_relaxed), e = end.load(std::memory_order_relaxed);
            return e > b ? e - b : 0;
        }
        void set(std::size_t b, std::size_t e) {
            begin.store(b, std::memory_order_relaxed);
            end.store(e, std::memory_order_relaxed);
        }
    };

    // Ranges count steps: every step starts at a multiple of step whoever runs it, so a
    // kernel whose rounding depends on where a block starts gives the same bits every run.
    Job(const Body& body, std::size_t count, std::size_t step, std::size_t slots)
        : body(&body), count(count), step(step), steps((count + step - 1) / step), slots(slots), ranges(new Range[slots]), unclaimed(steps) {
        const std::size_t each = (steps + slots - 1) / slots;
        for (std::size_t s = 0; s < slots; ++s) ranges[s].set(std::min(steps, s * each), std::min(steps, (s + 1) * each));
    }

    const Body* body;
    std::size_t count;
    std::size_t step;
    std::size_t steps;
    std::size_t slots;
    std::unique_ptr<Range[]> ranges;
    std::atomic<std::size_t> unclaimed;     // steps no one has taken yet
    std::atomic<std::size_t> finished{0};  // steps that have run (or were skipped)
    std::atomic<bool> failed{false};
    bool timed = false;                  // steps add their time to busy
    std::atomic<std::int64_t> busy{0};  // nanoseconds
    std::mutex lock;
    std::condition_variable done;
    std::exception_ptr failure;

    // The range a participant whose own is slot runs: that one while free, so that a thread
    // runs the same part of every loop of one size and reads what it wrote in the last from
    // its own cache, else the first free one; null when all are held.
    Range* claim(std::size_t slot) {
        if (slot < slots && !ranges[slot].held.exchange(true, std::memory_order_relaxed)) return &ranges[slot];
        for (std::size_t s = 0; s < slots; ++s) {
            if (!ranges[s].held.exchange(true, std::memory_order_relaxed)) return &ranges[s];
        }
        return nullptr;
    }

    // Runs steps until none is left to take: from the participant's own range, then from
    // the back half of the largest range another holds (all of it when it is one step).
    void participate(std::size_t slot) {
        // Beyond the ranges (not expected: one caller and the workers), steps are taken
        // from others only, into a range of its own no one else sees.
        Range spare;
        Range* claimed = claim(slot);
        Range& own = claimed ? *claimed : spare;
        while (unclaimed.load(std::memory_order_acquire) > 0) {
            std::size_t taken = steps;
            {
                std::lock_guard guard(own.lock);
                if (own.left() > 0) {
                    taken = own.begin.load(std::memory_order_relaxed);
                    own.begin.store(taken + 1, std::memory_order_relaxed);
                }
            }
            if (taken < steps) {
                unclaimed.fetch_sub(1, std::memory_order_acq_rel);
                run(taken);
            } else if (!steal(own)) {
                relax();
            }
        }
    }

    bool steal(Range& own) {
        Range* victim = nullptr;
        std::size_t most = 0;
        for (std::size_t s = 0; s < slots; ++s) {
            Range& range = ranges[s];
            if (&range == &own) continue;
            if (const std::size_t left = range.left(); left > most) {
                most = left;
                victim = &range;
            }
        }
        if (!victim) return false;
        std::size_t from = 0, to = 0;
        {
            std::lock_guard guard(victim->lock);
            const std::size_t left = victim->left();
            if (left == 0) return false;
            // The back half, leaving the owner the front it is working towards.
            to = victim->end.load(std::memory_order_relaxed);
            from = to - (left + 1) / 2;
            victim->end.store(from, std::memory_order_relaxed);
        }
        std::lock_guard guard(own.lock);
        own.set(from, to);
        return true;
    }

    void run(std::size_t index) {
        const std::size_t begin = index * step, end = std::min(count, begin + step);
        if (!failed.load(std::memory_order_relaxed)) {
            try {
                if (timed) {
                    const auto start = threadTime();
                    (*body)(begin, end);
                    busy.fetch_add((threadTime() - start).count(), std::memory_order_relaxed);
                } else {
                    (*body)(begin, end);
                }
            } catch (...) {
                std::lock_guard guard(lock);
                if (!failure) failure = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == steps) {
            std::lock_guard guard(lock);
            done.notify_all();
        }
    }

    bool exhausted() const { return unclaimed.load(std::memory_order_relaxed) == 0; }

    // The processor time this thread has run: a step that was put aside while it ran does
    // not count the time it waited.
    static std::chrono::nanoseconds threadTime() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // A thread waiting on another of the pool's gives up its processor to any thread ready
    // to run there: the scheduler at times puts two of them on one processor (with others
    // idle), and a thread that only spun there would hold off the one it waits for until
    // its time slice ran out, milliseconds, every loop. Alone on its processor, the call
    // returns at once.
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        std::this_thread::yield();
    }
};

namespace {

thread_local MilThreadPool::WorkTally* currentTally = nullptr;
thread_local int keptHere = 0;  // KeepLoopsHere scopes open on this thread
// The range of a loop this thread runs first: a worker's own number, the caller's 0.
thread_local std::size_t ownSlot = 0;
thread_local std::uint64_t handedOver = 0;  // loops this thread has given the workers

void relax() { MilThreadPool::Job::relax(); }

std::size_t configuredThreads() {
    if (const char* text = std::getenv("QUILLBAY_ML_THREADS")) {
        std::size_t value = 0;
        const std::string_view view(text);
        const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
        if (error == std::errc() && end == view.data() + view.size() && value >= 1) return std::min<std::size_t>(value, 256);
    }
    return processorsAvailable();
}

}  // namespace

std::size_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

MilThreadPool& MilThreadPool::shared() {
    static MilThreadPool pool(configuredThreads());
    return pool;
}

MilThreadPool::MilThreadPool(std::size_t threads) {
    for (std::size_t k = 1; k < threads; ++k) {
        workers_.emplace_back([this, k](std::stop_token stop) {
            ownSlot = k;
            work(stop);
        });
    }
}

MilThreadPool::~MilThreadPool() {
    for (auto& worker : workers_) worker.request_stop();
    available_.notify_all();
    workers_.clear();
}

std::shared_ptr<MilThreadPool::Job> MilThreadPool::next(std::stop_token stop) {
    // A model's ops follow each other a few microseconds apart: a worker that slept
    // between them would be woken through the kernel for every op, which costs more than
    // a small op's whole share of work. So it watches the list for a while first.
    const auto giveUp = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spin = 0; !stop.stop_requested(); ++spin) {
        if (queued_.load(std::memory_order_acquire) > 0) {
            std::lock_guard guard(lock_);
            if (auto job = front()) return job;
        }
        if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) break;
        relax();
    }
    std::unique_lock guard(lock_);
    ++sleeping_;
    std::shared_ptr<Job> job;
    available_.wait(guard, stop, [&] { return (job = front()) != nullptr; });
    --sleeping_;
    return job;
}

std::shared_ptr<MilThreadPool::Job> MilThreadPool::front() {
    // A job with nothing left to claim leaves the list; its caller still waits for the
    // chunks in flight.
    while (!jobs_.empty() && jobs_.front()->exhausted()) jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    return jobs_.empty() ? nullptr : jobs_.front();
}

void MilThreadPool::work(std::stop_token stop) {
    while (auto job = next(stop)) job->participate(ownSlot);
}

void MilThreadPool::parallelFor(std::size_t count, std::size_t grain, const Body& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (count <= grain || workers_.empty()) {
        body(0, count);
        return;
    }
    // Steps small enough that a participant put aside holds back little of the loop, few
    // enough that the body's own set-up stays small beside its work.
    const std::size_t step = std::max(grain, count / (16 * threadCount()));
    if (keptHere > 0) {
        // The same steps as on the pool, so that the values come out the same.
        for (std::size_t begin = 0; begin < count; begin += step) body(begin, std::min(count, begin + step));
        return;
    }
    ++handedOver;
    auto job = std::make_shared<Job>(body, count, step, threadCount());
    WorkTally* tally = currentTally;
    const auto start = tally ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    job->timed = tally != nullptr;
    std::size_t sleeping = 0;
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(job);
        queued_.store(jobs_.size(), std::memory_order_release);
        sleeping = sleeping_;
    }
    if (sleeping > 0) available_.notify_all();
    job->participate(ownSlot);
    // The steps still running elsewhere are short.
    const auto giveUp = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spin = 0; job->finished.load(std::memory_order_acquire) != job->steps; ++spin) {
        if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) {
            std::unique_lock guard(job->lock);
            job->done.wait(guard, [&] { return job->finished.load(std::memory_order_acquire) == job->steps; });
            break;
        }
        relax();
    }
    {
        std::lock_guard guard(lock_);
        std::erase(jobs_, job);
        queued_.store(jobs_.size(), std::memory_order_release);
    }
    if (tally) tally->beyond_ += std::chrono::nanoseconds(job->busy.load()) - (std::chrono::steady_clock::now() - start);
    if (job->failure) std::rethrow_exception(job->failure);
}

std::uint64_t MilThreadPool::loopsHandedOverHere() { return handedOver; }

MilThreadPool::KeepLoopsHere::KeepLoopsHere() { ++keptHere; }

MilThreadPool::KeepLoopsHere::~KeepLoopsHere() { --keptHere; }

MilThreadPool::WorkTally::WorkTally() : previous_(currentTally) { currentTally = this; }

MilThreadPool::WorkTally::~WorkTally() { currentTally = previous_; }

std::chrono::nanoseconds MilThreadPool::leastOfRounds(const std::function<std::chrono::nanoseconds()>& round, const std::function<void()>& pause) {
    auto least = std::chrono::nanoseconds::max();
    for (int batch = 0; batch < batchesAtMost; ++batch) {
        if (batch > 0) pause();
        for (int k = 0; k < roundsPerBatch; ++k) least = std::min(least, round());
        // The least: what it costs when the workers come as called. A machine busy at this
        // moment would otherwise set it for the process's life; what a load adds, as it
        // comes and goes, shows in the steps' own trials.
        if (least < stalledAbove) break;
    }
    return least;
}

std::chrono::nanoseconds MilThreadPool::handOffCost() {
    std::call_once(measured_, [this] {
        if (workers_.empty()) return;
        // One index per thread, each waiting (a while at most) until all have begun: the
        // time until every worker has joined and the caller has seen the end.
        const std::size_t threads = threadCount();
        const auto round = [&] {
            std::atomic<std::size_t> begun{0};
            const auto start = std::chrono::steady_clock::now();
            parallelFor(threads, 1, [&](std::size_t begin, std::size_t end) {
                begun.fetch_add(end - begin);
                const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                while (begun.load() < threads && std::chrono::steady_clock::now() < limit) relax();
            });
            return std::chrono::nanoseconds(std::chrono::steady_clock::now() - start);
        };
        // Long enough for the workers to fall asleep, so that the next batch wakes them,
        // wherever the scheduler has put them by then.
        handOff_ = leastOfRounds(round, [] { std::this_thread::sleep_for(2 * spinTime); });
    });
    return handOff_;
}

}  // namespace platform
