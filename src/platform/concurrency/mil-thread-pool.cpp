#include "platform/concurrency/mil-thread-pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <mutex>
#include <condition_variable>
#include <memory>

#include <sched.h>
#include <time.h>

namespace platform {

namespace {

// The waits (WaitInStep) of the timed step this thread runs, if any; a step run inside
// another's keeps its own.
thread_local std::chrono::nanoseconds* waitsInStep = nullptr;

class TimedStep {
public:
    TimedStep() : outer_(waitsInStep) { waitsInStep = &waited_; }
    ~TimedStep() { waitsInStep = outer_; }
    TimedStep(const TimedStep&) = delete;
    TimedStep& operator=(const TimedStep&) = delete;
    std::chrono::nanoseconds waited() const { return waited_; }

private:
    std::chrono::nanoseconds waited_{0};
    std::chrono::nanoseconds* outer_;
};

}  // namespace

struct MilThreadPool::Job {
    // A range of steps one participant runs from its front; others take from its back. Both
    // ends live in one word, so that taking a step or half the range is one exchange: no
    // lock to wait for, and no count of steps all participants update.
    struct alignas(64) Range {
        std::atomic<std::uint64_t> span{0};  // begin in the low half, end in the high
        std::atomic<bool> held{false};       // a participant runs it from its front

        static std::uint64_t pack(std::size_t b, std::size_t e) { return std::uint64_t{e} << 32 | std::uint32_t(b); }
        static std::size_t begin(std::uint64_t s) { return std::uint32_t(s); }
        static std::size_t end(std::uint64_t s) { return std::size_t(s >> 32); }
        static std::size_t left(std::uint64_t s) { return end(s) > begin(s) ? end(s) - begin(s) : 0; }
        std::size_t left() const { return left(span.load(std::memory_order_relaxed)); }
        void set(std::size_t b, std::size_t e) { span.store(pack(b, e), std::memory_order_release); }

        // The front step, if any is left.
        bool takeFront(std::size_t& step) {
            std::uint64_t s = span.load(std::memory_order_relaxed);
            while (left(s) > 0) {
                if (span.compare_exchange_weak(s, pack(begin(s) + 1, end(s)), std::memory_order_acq_rel, std::memory_order_relaxed)) {
                    step = begin(s);
                    return true;
                }
            }
            return false;
        }

        // The back half (all of it when it is one step), leaving the owner the front it is
        // working towards.
        bool takeBack(std::size_t& from, std::size_t& to) {
            std::uint64_t s = span.load(std::memory_order_relaxed);
            while (left(s) > 0) {
                const std::size_t cut = end(s) - (left(s) + 1) / 2;
                if (span.compare_exchange_weak(s, pack(begin(s), cut), std::memory_order_acq_rel, std::memory_order_relaxed)) {
                    from = cut;
                    to = end(s);
                    return true;
                }
            }
            return false;
        }
    };

    // Ranges count steps: every step starts at a multiple of step whoever runs it, so a
    // kernel whose rounding depends on where a block starts gives the same bits every run.
    Job(const Body& body, std::size_t count, std::size_t step, std::size_t slots)
        : body(&body), count(count), step(step), steps((count + step - 1) / step), slots(slots) {
        if (slots > inlineSlots) {
            heldRanges.reset(new Range[slots]);
            ranges = heldRanges.get();
        }
        const std::size_t each = (steps + slots - 1) / slots;
        for (std::size_t s = 0; s < slots; ++s) ranges[s].set(std::min(steps, s * each), std::min(steps, (s + 1) * each));
    }

    // What participants read, written before the job is posted; exhausted once after.
    const Body* body;
    std::size_t count;
    std::size_t step;
    std::size_t steps;
    std::size_t slots;
    static constexpr std::size_t inlineSlots = 16;  // a pool of more threads takes its ranges from the heap
    Range inlineRanges[inlineSlots];
    std::unique_ptr<Range[]> heldRanges;
    Range* ranges = inlineRanges;
    bool timed = false;                  // steps add their time to busy
    std::atomic<bool> exhausted{false};  // every range is empty: nothing left to take
    // What participants change, apart from it, so that their updates do not evict it.
    alignas(64) std::atomic<std::size_t> finished{0};  // steps that have run (or were skipped)
    std::atomic<bool> callerWaits{false};              // asleep on done
    std::atomic<bool> failed{false};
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
    // the back half of the largest range another holds. What it ran counts as finished when
    // it leaves, in one addition.
    void participate(std::size_t slot) {
        // Beyond the ranges (not expected: one caller and the workers), steps are taken
        // from others only, into a range of its own no one else sees.
        Range spare;
        Range* claimed = claim(slot);
        Range& own = claimed ? *claimed : spare;
        std::size_t ran = 0;
        for (;;) {
            std::size_t taken = 0;
            if (own.takeFront(taken)) {
                run(taken);
                ++ran;
            } else if (!steal(own)) {
                break;
            }
        }
        if (!exhausted.load(std::memory_order_relaxed)) exhausted.store(true, std::memory_order_release);
        // Ordered with the caller's going to sleep as that is with this: one sees the other.
        if (ran > 0 && finished.fetch_add(ran) + ran == steps && callerWaits.load()) {
            std::lock_guard guard(lock);
            done.notify_all();
        }
    }

    // Moves the back half of the largest range another holds into own (which is empty);
    // false once every range is empty.
    bool steal(Range& own) {
        for (;;) {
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
            if (victim->takeBack(from, to)) {
                own.set(from, to);
                return true;
            }
        }
    }

    void run(std::size_t index) {
        const std::size_t begin = index * step, end = std::min(count, begin + step);
        if (failed.load(std::memory_order_relaxed)) return;
        try {
            if (timed) {
                const TimedStep here;
                const auto start = threadTime();
                (*body)(begin, end);
                busy.fetch_add(std::max<std::int64_t>(0, (threadTime() - start - here.waited()).count()), std::memory_order_relaxed);
            } else {
                (*body)(begin, end);
            }
        } catch (...) {
            std::lock_guard guard(lock);
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }

    bool complete() const { return finished.load() == steps; }

    // The processor time this thread has run: a step that was put aside while it ran does
    // not count the time it waited.
    static std::chrono::nanoseconds threadTime() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // A thread waiting on another of the pool's gives up its processor now and then to any
    // thread ready to run there: the scheduler at times puts two of them on one processor
    // (with others idle), and a thread that only spun there would hold off the one it waits
    // for until its time slice ran out, milliseconds, every loop. Not at every turn: giving
    // it up is a system call (about 0.6 us in a virtual machine), and a thread alone on its
    // processor would notice what it waits for that much later. turn counts the caller's
    // turns of waiting.
    static void relax(unsigned turn) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (turn % yieldEvery == yieldEvery - 1) std::this_thread::yield();
    }
    static constexpr unsigned yieldEvery = 16;
};

namespace {

thread_local MilThreadPool::WorkTally* currentTally = nullptr;
thread_local int keptHere = 0;  // KeepLoopsHere scopes open on this thread
// The range of a loop this thread runs first: a worker's own number, the caller's 0.
thread_local std::size_t ownSlot = 0;
thread_local std::uint64_t handedOver = 0;  // loops this thread has given the workers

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

namespace {
std::atomic<MilThreadPool*> sharedPool{nullptr};
}

MilThreadPool& MilThreadPool::shared() {
    static MilThreadPool pool(configuredThreads());
    static const bool noted = (sharedPool.store(&pool, std::memory_order_release), true);
    (void)noted;
    return pool;
}

MilThreadPool* MilThreadPool::sharedWhileRunning() { return sharedPool.load(std::memory_order_acquire); }

MilThreadPool::MilThreadPool(std::size_t threads) {
    // A loop a step runs inside its own takes a posting too: a few per thread.
    postingCount_ = 2 * threads + 8;
    postings_.reset(new Posting[postingCount_]);
    visiting_.reset(new Visit[threads]);
    for (std::size_t k = 1; k < threads; ++k) {
        workers_.emplace_back([this, k](std::stop_token stop) {
            ownSlot = k;
            work(stop);
        });
    }
}

MilThreadPool::~MilThreadPool() {
    MilThreadPool* self = this;
    sharedPool.compare_exchange_strong(self, nullptr);
    for (auto& worker : workers_) worker.request_stop();
    {
        std::lock_guard guard(lock_);
    }
    available_.notify_all();
    workers_.clear();
}

bool MilThreadPool::visit(std::atomic<Posting*>& visiting) {
    bool ran = false;
    for (std::size_t p = 0; p < postingCount_; ++p) {
        Posting& posting = postings_[p];
        if (!posting.job.load(std::memory_order_relaxed)) continue;
        // Noted before the job is read again: a caller that has taken it down by then sees
        // this visitor and waits for it to leave.
        visiting.store(&posting);
        if (Job* job = posting.job.load(); job && !job->exhausted.load(std::memory_order_acquire)) {
            job->participate(ownSlot);
            ran = true;
        }
        visiting.store(nullptr, std::memory_order_release);
    }
    return ran;
}

void MilThreadPool::work(std::stop_token stop) {
    std::atomic<Posting*>& visiting = visiting_[ownSlot].posting;
    while (!stop.stop_requested()) {
        // A model's ops follow each other a few microseconds apart: a worker that slept
        // between them would be woken through the kernel for every op, which costs more
        // than a small op's whole share of work. So it watches the postings for a while first.
        auto giveUp = std::chrono::steady_clock::now() + spinTime;
        std::uint64_t seen = 0;
        for (unsigned spin = 0; !stop.stop_requested(); ++spin) {
            seen = posts_.load();
            if (visit(visiting)) {
                giveUp = std::chrono::steady_clock::now() + spinTime;
                continue;
            }
            if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) break;
            relax(spin);
        }
        // Asleep until a loop is posted after the last look.
        std::unique_lock guard(lock_);
        sleeping_.fetch_add(1);
        available_.wait(guard, stop, [&] { return posts_.load() != seen; });
        sleeping_.fetch_sub(1);
    }
}

MilThreadPool::Posting* MilThreadPool::post(Job& job) {
    for (std::size_t p = 0; p < postingCount_; ++p) {
        Job* empty = nullptr;
        if (postings_[p].job.load(std::memory_order_relaxed) == nullptr && postings_[p].job.compare_exchange_strong(empty, &job)) {
            // A worker that went to sleep before the posting is woken; one that goes after
            // it sees the count move (both sides order their two accesses the same way).
            posts_.fetch_add(1);
            if (sleeping_.load() > 0) {
                {
                    std::lock_guard guard(lock_);
                }
                available_.notify_all();
            }
            return &postings_[p];
        }
    }
    return nullptr;
}

void MilThreadPool::takeDown(Posting& posting) {
    posting.job.store(nullptr);
    // Visitors that read the job before it came down leave at once: it has nothing left.
    for (std::size_t worker = 1; worker < threadCount(); ++worker) {
        for (unsigned turn = 0; visiting_[worker].posting.load() == &posting; ++turn) relax(turn);
    }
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
    const auto alone = [&] {
        // The same steps as on the pool, so that the values come out the same.
        for (std::size_t begin = 0; begin < count; begin += step) body(begin, std::min(count, begin + step));
    };
    if (keptHere > 0) {
        alone();
        return;
    }
    Job job(body, count, step, threadCount());
    WorkTally* tally = currentTally;
    const auto start = tally ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    job.timed = tally != nullptr;
    Posting* posting = post(job);
    if (!posting) {
        // Every posting holds a loop: the workers have enough to do.
        alone();
        return;
    }
    ++handedOver;
    job.participate(ownSlot);
    // The steps still running elsewhere are short.
    const auto giveUp = std::chrono::steady_clock::now() + spinTime;
    for (unsigned spin = 0; !job.complete(); ++spin) {
        if (spin % 64 == 63 && std::chrono::steady_clock::now() > giveUp) {
            std::unique_lock guard(job.lock);
            job.callerWaits.store(true);
            job.done.wait(guard, [&] { return job.complete(); });
            break;
        }
        relax(spin);
    }
    takeDown(*posting);
    if (tally) tally->beyond_ += std::chrono::nanoseconds(job.busy.load()) - (std::chrono::steady_clock::now() - start);
    if (job.failure) std::rethrow_exception(job.failure);
}

std::uint64_t MilThreadPool::loopsHandedOverHere() { return handedOver; }

void MilThreadPool::relax(unsigned turn) { Job::relax(turn); }

// Processor time, as the step's own: a virtual machine's host takes a spinning processor
// away for a while (at a pause loop), and that time the thread's clock does not count.
MilThreadPool::WaitInStep::WaitInStep() {
    if (waitsInStep) start_ = Job::threadTime();
}

MilThreadPool::WaitInStep::~WaitInStep() {
    if (waitsInStep) *waitsInStep += Job::threadTime() - start_;
}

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
                for (unsigned turn = 0; begun.load() < threads && std::chrono::steady_clock::now() < limit; ++turn) relax(turn);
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
