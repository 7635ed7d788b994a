#include "platform/ml/mil/step-threads.hpp"

#include <algorithm>
#include <atomic>

#include "platform/concurrency/mil-thread-pool.hpp"

namespace platform::mil {
namespace {

// Of an even count, the lower middle: a busy machine only ever adds to a time.
std::int64_t median(std::vector<std::int64_t> times) {
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>((times.size() - 1) / 2);
    std::nth_element(times.begin(), middle, times.end());
    return *middle;
}

// The fastest of a way's trials: a busy machine only ever adds to a time, and a worker kept
// from its processor while it holds a share of the work adds a millisecond or more to a step
// of a tenth of that (two trials in three on the pool of an add of 0.14 ms, with a process
// busy on one of the pool's four processors), which would outweigh the two others in a median.
std::int64_t fastest(const std::vector<std::int64_t>& times) { return *std::min_element(times.begin(), times.end()); }

}  // namespace

std::uint8_t StepThreads::load(const std::uint8_t& flag) { return std::atomic_ref(const_cast<std::uint8_t&>(flag)).load(std::memory_order_acquire); }

StepThreads::StepThreads(std::size_t steps)
    : settled_(new std::uint8_t[steps]()), runs_(new std::atomic<std::uint32_t>[steps]()), ran_(new std::atomic<bool>[steps]()),
      recheckAfter_(new std::atomic<std::uint32_t>[steps]), steps_(steps), count_(steps) {
    for (std::size_t step = 0; step < steps; ++step) recheckAfter_[step].store(recheckEvery, std::memory_order_relaxed);
}

std::uint32_t StepThreads::nextInterval(std::uint32_t interval, const std::optional<Way>& before, Way way) {
    if (!before) return interval;
    return *before == way ? std::min(2 * interval, recheckAtMost) : recheckEvery;
}

std::uint32_t StepThreads::recheckAfter(std::size_t step) const { return recheckAfter_[step].load(std::memory_order_relaxed); }

std::uint32_t StepThreads::planRecheckAfter() const { return planRecheckAfter_.load(std::memory_order_relaxed); }

void StepThreads::setHandOffCost(std::chrono::nanoseconds cost) {
    // Taken for the hand-off, a stalled measurement would settle every step shorter than
    // twice it alone on one run each way, a run that noise alone may have made the faster,
    // for as long as the plan lives.
    handOff_ = cost < MilThreadPool::stalledAbove ? cost.count() : 0;
}

bool StepThreads::stepsSettled() const {
    for (std::size_t step = 0; step < count_; ++step) {
        if (!load(settled_[step])) return false;
    }
    return true;
}

bool StepThreads::warm(std::optional<Way>& last, Way way) {
    const bool same = last == way;
    last = way;
    return same;
}

StepThreads::Way StepThreads::planWay() {
    if (const auto flag = load(planSettled_)) {
        if (planRuns_.fetch_add(1, std::memory_order_relaxed) + 1 == planRecheckAfter_.load(std::memory_order_relaxed)) {
            std::lock_guard guard(lock_);
            planPool_.clear();
            planAlone_.clear();
            planLast_ = static_cast<Way>(flag - 1);
            planBefore_ = planLast_;
            planRuns_.store(0, std::memory_order_relaxed);
            std::atomic_ref(planSettled_).store(0, std::memory_order_release);
        }
        return static_cast<Way>(flag - 1);
    }
    // Where at most one step goes to the pool, its own trials have timed the two ways.
    std::size_t pooled = 0;
    for (std::size_t step = 0; step < count_ && pooled < 2; ++step) pooled += load(settled_[step]) == static_cast<std::uint8_t>(Way::pool) + 1;
    std::lock_guard guard(lock_);
    if (pooled < 2) {
        std::atomic_ref(planSettled_).store(static_cast<std::uint8_t>(Way::pool) + 1, std::memory_order_release);
        return Way::pool;
    }
    return planAlone_.size() < planPool_.size() ? Way::alone : Way::pool;
}

void StepThreads::recordPlan(Way way, std::chrono::nanoseconds wall) {
    std::lock_guard guard(lock_);
    if (load(planSettled_)) return;
    if (way == Way::pool && planPool_.empty() && planAlone_.empty() && wall >= planTriedUnder) return settlePlan(Way::pool);
    if (!warm(planLast_, way)) return;
    (way == Way::pool ? planPool_ : planAlone_).push_back(wall.count());
    if (planPool_.empty() || planAlone_.empty()) return;
    // The fastest run of each: a busy machine only ever adds to a time.
    const std::int64_t pool = *std::min_element(planPool_.begin(), planPool_.end());
    const std::int64_t alone = *std::min_element(planAlone_.begin(), planAlone_.end());
    if (planBefore_) {
        // A recheck whose first run the other way took twice as long keeps the way at once:
        // at worst the way it had holds till the next recheck, while each run the slow way
        // costs a plan of short steps several of its runs (a decoder's step of 0.4 ms took
        // 1.5-2.8 alone here).
        const bool keeps = *planBefore_ == Way::pool ? alone >= 2 * pool : pool >= 2 * alone;
        if (keeps) return settlePlan(*planBefore_);
    }
    if (planPool_.size() < planTrials || planAlone_.size() < planTrials) return;
    settlePlan(alone < pool ? Way::alone : Way::pool);
}

void StepThreads::settlePlan(Way way) {
    planRecheckAfter_.store(nextInterval(planRecheckAfter_.load(std::memory_order_relaxed), planBefore_, way), std::memory_order_relaxed);
    planBefore_.reset();
    std::atomic_ref(planSettled_).store(static_cast<std::uint8_t>(way) + 1, std::memory_order_release);
}

bool StepThreads::cold(std::size_t step) {
    if (ran_[step].exchange(true, std::memory_order_relaxed)) return false;
    std::lock_guard guard(lock_);
    steps_[step].last = Way::pool;  // the way a cold run takes
    return true;
}

bool StepThreads::settled(std::size_t step) const { return load(settled_[step]) != 0; }

void StepThreads::recordCold(std::size_t step, std::chrono::nanoseconds wall) {
    std::lock_guard guard(lock_);
    steps_[step].lastPool = wall.count();
}

bool StepThreads::tallies(std::size_t step) const {
    std::lock_guard guard(lock_);
    return steps_[step].lastPool >= std::chrono::nanoseconds(accountedFrom).count();
}

StepThreads::Way StepThreads::next(std::size_t step) {
    if (const auto flag = load(settled_[step])) {
        if (runs_[step].fetch_add(1, std::memory_order_relaxed) + 1 == recheckAfter_[step].load(std::memory_order_relaxed)) {
            std::lock_guard guard(lock_);
            const std::int64_t lastPool = steps_[step].lastPool;
            steps_[step] = {};
            steps_[step].lastPool = lastPool;
            steps_[step].last = static_cast<Way>(flag - 1);  // the runs before went that way
            steps_[step].before = steps_[step].last;
            runs_[step].store(0, std::memory_order_relaxed);
            std::atomic_ref(settled_[step]).store(0, std::memory_order_release);
        }
        return static_cast<Way>(flag - 1);
    }
    std::lock_guard guard(lock_);
    const Step& trial = steps_[step];
    return trial.alone.size() < trial.pool.size() ? Way::alone : Way::pool;
}

void StepThreads::settle(std::size_t step, Way way) {
    const Step& trial = steps_[step];
    // A step long beside the hand-off that its first trials settle alone goes against what its
    // size says: those trials met the workers and the machine in a process's first runs,
    // when a load that comes and goes weighs most (a mean over 1,500 rows that takes 0.09 ms
    // on the pool settled alone at 0.27, its trials there two of 0.8 ms).
    const bool doubted = way == Way::alone && !trial.before && handOff_ > 0 && !trial.alone.empty() &&
                         fastest(trial.alone) >= doubtedFrom * handOff_;
    const std::uint32_t interval = doubted ? recheckSoon : nextInterval(recheckAfter_[step].load(std::memory_order_relaxed), trial.before, way);
    recheckAfter_[step].store(interval, std::memory_order_relaxed);
    steps_[step].before.reset();
    std::atomic_ref(settled_[step]).store(static_cast<std::uint8_t>(way) + 1, std::memory_order_release);
}

void StepThreads::recordUnsplit(std::size_t step) {
    std::lock_guard guard(lock_);
    if (!settled(step)) settle(step, Way::alone);
}

void StepThreads::record(std::size_t step, Way way, std::chrono::nanoseconds wall, std::chrono::nanoseconds aloneEstimate) {
    std::lock_guard guard(lock_);
    if (settled(step)) return;
    Step& trial = steps_[step];
    if (way == Way::pool) trial.lastPool = wall.count();
    if (!warm(trial.last, way)) return;
    if (way == Way::pool) {
        trial.pool.push_back(wall.count());
        trial.estimate.push_back(std::max(aloneEstimate, wall).count());
    } else {
        trial.alone.push_back(wall.count());
        // Unless the pool was faster: on a busy machine the hand-off was measured long.
        if (wall.count() < 2 * handOff_ && (trial.pool.empty() || fastest(trial.pool) >= wall.count())) {
            settle(step, Way::alone);
            return;
        }
    }
    if (trial.pool.empty()) return;
    if (trial.alone.empty()) {
        // A long step whose work the pool's own account shows spread well settles without a
        // run alone, which would cost much. Work on several threads takes longer than alone
        // (they share the caches and the memory bus), so the account overstates the time
        // alone: only a clear gain on a step long enough to be bound by arithmetic counts.
        const std::int64_t pool = median(trial.pool), estimate = median(trial.estimate);
        if (pool >= accountedFrom.count() * 1000 && pool * 5 < estimate * 3) settle(step, Way::pool);
        return;
    }
    const std::int64_t pool = fastest(trial.pool), alone = fastest(trial.alone);
    if (pool * 2 <= alone) {
        settle(step, Way::pool);
    } else if (pool * 2 >= alone * 3 && pool <= alone * 2 && trial.pool.size() >= 2) {
        // Slower still on the pool is rather a thread kept from its processor while it held a
        // share of the work than the cost of splitting: full trials decide that. So may one
        // run half as slow again be, on a busy machine (a step of 25 us took 50-90 in one
        // trial in ten here): the faster of two decides, and a step settled alone by mistake
        // would run alone until it is tried again, hundreds of runs later.
        settle(step, Way::alone);
    } else if (trial.pool.size() >= trials && trial.alone.size() >= trials) {
        settle(step, pool < alone ? Way::pool : Way::alone);
    }
}

}  // namespace platform::mil
