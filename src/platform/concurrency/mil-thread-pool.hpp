#pragma once
// The one pool of worker threads that runs the model runtime's parallel loops. Several
// predictions may run at once on different threads: each loop is cut into one range per
// thread that the workers and the calling thread run a step at a time, taking half of the
// largest range left once their own is done, and a caller waits only for the steps of its
// own loop, which it helps to run, so loops never wait on each other. A worker the
// scheduler puts aside therefore holds up its loop by one step, not by its share. Each
// thread starts on the same range of every loop (the caller on the first), so that where
// one loop's steps read what the last wrote, as a model's ops do, they mostly find it in
// the thread's own cache.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The processors this process may run on (its affinity mask, which taskset, cgroups' cpusets
// and containers narrow), not all the machine has: more threads than that only take turns.
std::size_t processorsAvailable();

class MilThreadPool {
public:
    using Body = std::function<void(std::size_t begin, std::size_t end)>;

    // The process's pool: QUILLBAY_ML_THREADS threads in all (the calling thread counts as
    // one), else processorsAvailable(). Made on first use.
    static MilThreadPool& shared();
    // The process's pool while it runs: null before its first use and once it is destroyed
    // (for work done as statics go, which must not make it again or reach a destroyed one).
    static MilThreadPool* sharedWhileRunning();

    // threads counts the calling thread: 1 makes a pool without workers.
    explicit MilThreadPool(std::size_t threads);
    ~MilThreadPool();
    MilThreadPool(const MilThreadPool&) = delete;
    MilThreadPool& operator=(const MilThreadPool&) = delete;

    std::size_t threadCount() const { return workers_.size() + 1; }

    // Runs body over [0, count) in steps of at least grain indices (the last of a range may
    // be shorter), on the workers and the calling thread, and returns when every step has
    // run. The first exception a step throws is rethrown here once all have ended; steps
    // not yet started are then skipped.
    void parallelFor(std::size_t count, std::size_t grain, const Body& body);

    // One turn of waiting on another of the pool's threads: a pause, and now and then the
    // processor given up to any thread ready to run there.
    static void relax(unsigned turn);

    // How many loops this thread has handed to the workers so far: a loop below its grain,
    // one kept here and any on a pool without workers ran on the thread alone and do not
    // count. Work between two readings that none handed over gains nothing from the pool.
    static std::uint64_t loopsHandedOverHere();

    // What handing a loop to the workers costs the caller on top of its own share: the
    // least of several times for every worker to join a loop and the caller to see it end,
    // measured on first use (zero for a pool without workers). Work below a few times this
    // is faster on the calling thread alone.
    std::chrono::nanoseconds handOffCost();

    // The least time round() takes, in batches of roundsPerBatch: a batch none of whose
    // rounds came under stalledAbove (a worker kept from a processor of its own throughout,
    // as for the first tens of milliseconds of new workers on a busy machine, till the
    // scheduler spreads them) is measured again after pause(), up to batchesAtMost batches.
    // How handOffCost() settles on its rounds.
    static constexpr int roundsPerBatch = 17, batchesAtMost = 4;
    static constexpr std::chrono::microseconds stalledAbove{200};
    static std::chrono::nanoseconds leastOfRounds(const std::function<std::chrono::nanoseconds()>& round, const std::function<void()>& pause);

    // While a thread holds one, its loops run on it alone, in the steps the pool would
    // have cut them into.
    class KeepLoopsHere {
    public:
        KeepLoopsHere();
        ~KeepLoopsHere();
        KeepLoopsHere(const KeepLoopsHere&) = delete;
        KeepLoopsHere& operator=(const KeepLoopsHere&) = delete;
    };

    // While a thread holds a tally, its loops add up the processor time their steps took on
    // every thread: the time the thread spent in a loop, less that, plus what it measured
    // outside loops, is about what the work would have taken on the thread alone (time a
    // step was put aside by the scheduler does not count).
    class WorkTally {
    public:
        WorkTally();
        ~WorkTally();
        WorkTally(const WorkTally&) = delete;
        WorkTally& operator=(const WorkTally&) = delete;
        // The steps' time beyond the time spent waiting in loops, so far.
        std::chrono::nanoseconds beyondWaiting() const { return beyond_; }

    private:
        friend class MilThreadPool;
        WorkTally* previous_;
        std::chrono::nanoseconds beyond_{0};
    };

    // Around a wait inside a step, for what other steps of the same loop do (a body that
    // runs in phases with a barrier between them): a tally leaves that time out of the
    // steps' work, which it would otherwise count as if the work had taken it.
    class WaitInStep {
    public:
        WaitInStep();
        ~WaitInStep();
        WaitInStep(const WaitInStep&) = delete;
        WaitInStep& operator=(const WaitInStep&) = delete;

    private:
        std::chrono::nanoseconds start_{0};  // the thread's processor time
    };

    struct Job;

private:
    // How long an idle worker, or a caller waiting for its chunks, polls before it sleeps:
    // long enough to span the gap between two ops, and a step a plan keeps to its calling
    // thread between them, since waking a sleeper is slow where it matters most (a virtual
    // machine's idle processor comes back when its host gets round to it, often a
    // millisecond or more). Polling gives up the processor now and then, so it keeps no one
    // else off it for long.
    static constexpr std::chrono::microseconds spinTime{500};

    // Where a loop is put for the workers to find: they read these without a lock, so
    // that a hand-off costs a few cache lines, not a mutex every worker queues for. A
    // worker notes the posting it visits before it reads the job (each in a line of its
    // own, which no other worker writes), and the caller takes its loop down and waits
    // for its visitors to leave before the job goes.
    struct alignas(64) Posting {
        std::atomic<Job*> job{nullptr};
    };
    struct alignas(64) Visit {
        std::atomic<Posting*> posting{nullptr};
    };

    void work(std::stop_token stop);
    // Takes part, once, in each posted loop that has steps left to take; false if none had.
    bool visit(std::atomic<Posting*>& visiting);
    // The posting the job went to, or null when all are taken (the caller then runs it alone).
    Posting* post(Job& job);
    void takeDown(Posting& posting);

    std::mutex lock_;  // for sleeping and waking only
    std::condition_variable_any available_;
    std::unique_ptr<Posting[]> postings_;
    std::size_t postingCount_ = 0;
    std::unique_ptr<Visit[]> visiting_;  // by worker
    std::atomic<std::uint64_t> posts_{0};   // loops posted so far
    std::atomic<std::size_t> sleeping_{0};  // workers waiting on available_
    std::vector<std::jthread> workers_;
    std::once_flag measured_;
    std::chrono::nanoseconds handOff_{0};
};

}  // namespace platform
