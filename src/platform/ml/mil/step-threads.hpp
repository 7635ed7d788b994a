#pragma once
// Whether each step of a plan runs on the pool or on the calling thread alone. A split pays
// only when the step's work is large beside handing it over, and on a busy machine a worker
// may not come when called: so each step's first runs are timed, and it keeps to the pool
// only where the pool was faster. More threads then never make a step slower than one. The
// load of a shared machine changes, so a settled step is tried again now and then, less often
// while it keeps its way. The first run after a change of way finds the step's values in the other way's caches (the caller's,
// or each worker's share in its own), so it is no trial of either: each way is timed on its
// second run in a row.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::mil {

class StepThreads {
public:
    enum class Way : std::uint8_t { pool, alone };

    explicit StepThreads(std::size_t steps);

    // How the step runs this time: the way settled, else the next trial's (the way with
    // fewer trials, the pool on a tie, twice in a row where it changes). Every recheckEvery
    // runs of a settled step open its trials again.
    Way next(std::size_t step);
    bool settled(std::size_t step) const;
    // True the first time it is asked of a step: that run, on the pool, faults in its memory
    // and finds the workers asleep, so it is no trial of either way.
    bool cold(std::size_t step);

    // A trial's outcome: the wall time of the step, and, for a run on the pool, about what
    // it would have taken alone (its steps' time on every thread beyond its waiting). A run
    // the other way than the step's last only warms its way up and decides nothing. The
    // fastest trial of each way decides.
    void record(std::size_t step, Way way, std::chrono::nanoseconds wall, std::chrono::nanoseconds aloneEstimate = {});
    // The wall time of the step's cold run.
    void recordCold(std::size_t step, std::chrono::nanoseconds wall);
    // Whether the step's next run on the pool should add up its work (MilThreadPool::
    // WorkTally) for the pool's account: only where that could decide, a step whose last run
    // on the pool (its cold run, at first) took accountedFrom or more. Adding it up reads each
    // thread's processor clock twice a loop step, a system call in a virtual machine (1.4 us
    // here): a short step's trial on the pool would be timed with that work too (a joint's
    // step of 35-45 us on four threads took 70-140 with it, as slow as alone).
    bool tallies(std::size_t step) const;
    // A run on the pool (its cold one too) that handed no loop to the workers: every loop of
    // the step is below its grain, so the pool can only add to it, and it keeps to its
    // thread at once, untimed.
    void recordUnsplit(std::size_t step);

    // What handing a step's work to the pool costs (MilThreadPool::handOffCost): a step
    // that takes less than twice that alone keeps to its thread at once. A cost of
    // MilThreadPool::stalledAbove or more was measured with a worker kept from a processor
    // throughout: it tells the load of that moment, not the hand-off, and no step settles
    // on its account.
    void setHandOffCost(std::chrono::nanoseconds cost);

    // The whole plan, once each of its steps has settled: as they settled, or every step on
    // the calling thread alone. A plan of short steps may lose more to hand-offs and to
    // values left in other cores' caches than any one step's trial shows, so where two or
    // more steps keep to the pool its runs are timed both ways in turn, and it keeps to the
    // faster. Unless the plan has settled,
    // each run is a trial (planOnTrial), which the caller times and records; as for a step,
    // the first run after a change of way decides nothing.
    Way planWay();
    bool planOnTrial() const { return load(planSettled_) == 0; }
    void recordPlan(Way way, std::chrono::nanoseconds wall);
    // Whether every step has settled (the plan's own trials wait for that).
    bool stepsSettled() const;

    // Trials each way at most before the fastest of each decide.
    static constexpr std::size_t trials = 3;
    // Runs of the whole plan each way before the fastest of each decides.
    static constexpr std::size_t planTrials = 3;
    // The most runs a plan's trials take, its steps' (the cold run among them) and its own,
    // each trial preceded by a run that warms its way up.
    static constexpr std::size_t mostTrialRuns = 4 * trials + 4 * planTrials;
    // A plan that takes this long on either of its first two runs on the pool (the one
    // warming it up or the first timed) keeps to it: what hand-offs cost is a small part of
    // it, and its steps' own trials stand.
    static constexpr std::chrono::microseconds planTriedUnder{2000};
    // Runs of a settled step or plan before it is tried again. A recheck costs runs the
    // slower way, several times the settled way's time on a plan of short steps: one that
    // keeps the way waits twice as long for the next, up to recheckAtMost; one that changes
    // it starts again from recheckEvery.
    static constexpr std::uint32_t recheckEvery = 256;
    static constexpr std::uint32_t recheckAtMost = 16 * recheckEvery;
    // A step whose first trials settle it alone though it took doubtedFrom times the hand-off
    // cost or more alone is tried again after recheckSoon runs, and from there as any other.
    static constexpr std::int64_t doubtedFrom = 16;
    static constexpr std::uint32_t recheckSoon = recheckEvery / 8;
    // Runs before the next recheck of a step, or of the plan (recheckEvery while none has
    // settled yet).
    std::uint32_t recheckAfter(std::size_t step) const;
    std::uint32_t planRecheckAfter() const;
    // Steps this long on the pool may settle on its account alone.
    static constexpr std::chrono::microseconds accountedFrom{2000};

private:
    struct Step {
        std::vector<std::int64_t> pool, alone, estimate;  // nanoseconds
        std::optional<Way> last;  // of the step's last run on trial
        std::optional<Way> before;  // the way settled before these trials, on a recheck
        std::int64_t lastPool = 0;  // nanoseconds, the step's last run on the pool while on trial
    };
    // The runs until the next recheck, once a step or plan settles: longer where a recheck
    // kept the way it had. Under lock_.
    static std::uint32_t nextInterval(std::uint32_t interval, const std::optional<Way>& before, Way way);
    // Whether a run this way is a trial (the last run went the same way), noting it as the
    // last. Under lock_.
    static bool warm(std::optional<Way>& last, Way way);
    void settle(std::size_t step, Way way);
    void settlePlan(Way way);  // under lock_
    static std::uint8_t load(const std::uint8_t& flag);

    std::unique_ptr<std::uint8_t[]> settled_;  // 0 while trials run, else 1 + Way; read without the lock
    std::unique_ptr<std::atomic<std::uint32_t>[]> runs_;  // since the step settled
    std::unique_ptr<std::atomic<bool>[]> ran_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> recheckAfter_;  // written under lock_ while the step is on trial
    std::int64_t handOff_ = 0;
    mutable std::mutex lock_;
    std::vector<Step> steps_;
    std::size_t count_;
    std::uint8_t planSettled_ = 0;  // as settled_, for the whole plan
    std::atomic<std::uint32_t> planRuns_{0};
    std::vector<std::int64_t> planPool_, planAlone_;
    std::optional<Way> planLast_;
    std::optional<Way> planBefore_;  // as Step::before, for the plan
    std::atomic<std::uint32_t> planRecheckAfter_{recheckEvery};
};

}  // namespace platform::mil
