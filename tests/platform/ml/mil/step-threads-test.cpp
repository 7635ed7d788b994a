#include "platform/ml/mil/step-threads.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/mil-thread-pool.hpp"

namespace platform::mil {
namespace {

using std::chrono::microseconds;
using Way = StepThreads::Way;

// Runs a step's warm-up where the way changes: it asks for the same way twice, and the first
// run's time, however it reads, decides nothing.
void warmUpWhereTheWayChanges(StepThreads& threads, std::size_t step, Way way, std::optional<Way>& last) {
    if (last == way) return;
    ASSERT_EQ(threads.next(step), way) << "a way runs twice in a row where it changes";
    // Times that would settle it at once, either way, did they count.
    threads.record(step, way, microseconds(1), microseconds(way == Way::pool ? 100000 : 0));
    last = way;
}

// Settles a step from its cold run: on the pool by the pool's account of a long run, alone
// as a step that handed the workers nothing.
void settleStep(StepThreads& threads, std::size_t step, Way way) {
    ASSERT_TRUE(threads.cold(step));
    if (way == Way::pool) {
        threads.record(step, Way::pool, microseconds(3000), microseconds(12000));
    } else {
        threads.recordUnsplit(step);
    }
    ASSERT_TRUE(threads.settled(step));
}

// One run of the whole plan on trial, after a run warming its way up where the way changes
// (a time that would decide for that way, did it count).
void runPlan(StepThreads& threads, Way way, int wall, std::optional<Way>& last) {
    for (bool warmUp : {true, false}) {
        if (warmUp && last == way) continue;
        ASSERT_TRUE(threads.planOnTrial());
        ASSERT_EQ(threads.planWay(), way);
        threads.recordPlan(way, microseconds(warmUp ? 1 : wall));
    }
    last = way;
}

// A step's trials, in the order it asks for them, and where it settles. Times are in µs;
// each trial on the pool also gives the pool's account of the work (what it would have
// taken alone). Before each trial that changes the way a run warms that way up.
TEST(StepThreads, AStepKeepsToThePoolOnlyWhereThePoolWasFaster) {
    struct Trial {
        Way way;
        int wall, estimate = 0;
    };
    struct Case {
        std::string name;
        std::vector<Trial> trials;
        std::optional<Way> settles;  // none: still trying after these
        int handOff = 5;
    };
    const int stalled = static_cast<int>(MilThreadPool::stalledAbove.count());
    const std::vector<Case> cases = {
        {"a long step's work spread well, told by the pool's account alone", {{Way::pool, 3000, 11700}}, Way::pool},
        {"an account that is no clear gain needs a run alone", {{Way::pool, 3000, 4500}}, std::nullopt},
        {"a short step needs a run alone whatever the account", {{Way::pool, 100, 390}}, std::nullopt},
        {"a short step's run alone decides", {{Way::pool, 100, 390}, {Way::alone, 60}, {Way::pool, 100, 390}}, Way::alone},
        {"more than twice as fast on the pool", {{Way::pool, 100, 150}, {Way::alone, 210}}, Way::pool},
        {"half as fast again alone, twice on the pool", {{Way::pool, 150, 160}, {Way::alone, 100}, {Way::pool, 160, 170}}, Way::alone},
        {"half as fast again alone in one run on the pool does not decide", {{Way::pool, 150, 160}, {Way::alone, 100}}, std::nullopt},
        {"a second run on the pool as fast as alone does not decide either",
         {{Way::pool, 150, 160}, {Way::alone, 100}, {Way::pool, 100, 160}}, std::nullopt},
        {"close: the fastest of three each decide for the pool",
         {{Way::pool, 90, 100}, {Way::alone, 100}, {Way::pool, 95, 100}, {Way::alone, 120}, {Way::pool, 300, 300}, {Way::alone, 110}},
         Way::pool},
        {"close: a tie goes to the thread alone",
         {{Way::pool, 100, 100}, {Way::alone, 100}, {Way::pool, 100, 100}, {Way::alone, 100}, {Way::pool, 100, 100}, {Way::alone, 100}},
         Way::alone},
        {"under twice the hand-off cost alone", {{Way::pool, 9, 10}, {Way::alone, 9}}, Way::alone, 5},
        {"the same times with a cheaper hand-off", {{Way::pool, 9, 10}, {Way::alone, 9}}, std::nullopt, 4},
        // A hand-off as long as the pool's stalled bound was measured with a worker held off
        // its processor throughout: steps do not settle on its account.
        {"under twice a long hand-off alone, one run each way", {{Way::pool, 100, 110}, {Way::alone, 90}}, Way::alone, stalled - 1},
        {"the same times where the hand-off looked stalled", {{Way::pool, 100, 110}, {Way::alone, 90}}, std::nullopt, stalled},
        {"a stalled hand-off: the fastest of three each decide",
         {{Way::pool, 100, 110}, {Way::alone, 90}, {Way::pool, 80, 110}, {Way::alone, 95}, {Way::pool, 85, 110}, {Way::alone, 92}},
         Way::pool, 4 * stalled},
        {"a step the pool runs faster is tried on, however short beside the hand-off alone",
         {{Way::pool, 1700, 1800}, {Way::alone, 3000}, {Way::pool, 1600, 1700}, {Way::alone, 3100}, {Way::pool, 1650, 1700}, {Way::alone, 2900}},
         Way::pool, 2000},
        {"one slow run on the pool does not decide",
         {{Way::pool, 100, 110}, {Way::alone, 100}, {Way::pool, 100, 110}, {Way::alone, 100}, {Way::pool, 5000, 5000}},
         std::nullopt},
        {"one pool trial far slower than alone, a thread held off its processor, does not decide",
         {{Way::pool, 3600, 3600}, {Way::alone, 1085}},
         std::nullopt},
        {"after a slow first trial on the pool, its next trial decides for it",
         {{Way::pool, 3600, 3600}, {Way::alone, 1085}, {Way::pool, 400, 1500}},
         Way::pool},
        {"far slower on the pool each time: the fastest of three each decide alone",
         {{Way::pool, 300, 300}, {Way::alone, 100}, {Way::pool, 280, 280}, {Way::alone, 110}, {Way::pool, 320, 320}, {Way::alone, 90}},
         Way::alone},
        {"one slow run alone does not decide for the pool either",
         {{Way::pool, 74, 200}, {Way::alone, 92}, {Way::pool, 97, 260}, {Way::alone, 347}},
         std::nullopt},
        // A worker held off its processor in two trials of three on the pool, a median of
        // each way would go alone.
        {"two stalled runs on the pool in three: the fastest of each decide",
         {{Way::pool, 1300, 1300}, {Way::alone, 270}, {Way::pool, 140, 140}, {Way::alone, 147}, {Way::pool, 890, 890}, {Way::alone, 164}},
         Way::pool},
        {"and alone where its fastest was faster",
         {{Way::pool, 1300, 1300}, {Way::alone, 270}, {Way::pool, 150, 150}, {Way::alone, 140}, {Way::pool, 890, 890}, {Way::alone, 164}},
         Way::alone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads threads(2);
        threads.setHandOffCost(microseconds(c.handOff));
        std::optional<Way> last;
        for (const Trial& trial : c.trials) {
            ASSERT_FALSE(threads.settled(1));
            warmUpWhereTheWayChanges(threads, 1, trial.way, last);
            ASSERT_FALSE(threads.settled(1));
            ASSERT_EQ(threads.next(1), trial.way) << "the trials alternate, the pool first";
            threads.record(1, trial.way, microseconds(trial.wall), microseconds(trial.estimate));
        }
        EXPECT_EQ(threads.settled(1), c.settles.has_value());
        if (c.settles) {
            EXPECT_EQ(threads.next(1), *c.settles);
            // Later times change nothing.
            threads.record(1, Way::pool, microseconds(1), microseconds(1000));
            threads.record(1, Way::alone, microseconds(1));
            EXPECT_EQ(threads.next(1), *c.settles);
        }
        EXPECT_FALSE(threads.settled(0));  // each step for itself
    }
}

// A step's first run is no trial: it finds its memory and the workers cold. It runs on the
// pool, so that the next run there is a trial.
TEST(StepThreads, OnlyAStepsFirstRunIsCold) {
    StepThreads threads(2);
    EXPECT_TRUE(threads.cold(1));
    EXPECT_FALSE(threads.cold(1));
    EXPECT_TRUE(threads.cold(0));
    EXPECT_FALSE(threads.settled(1));
    EXPECT_EQ(threads.next(1), Way::pool);
    threads.record(1, Way::pool, microseconds(3000), microseconds(12000));  // the pool's account decides
    EXPECT_TRUE(threads.settled(1));
    EXPECT_EQ(threads.next(1), Way::pool);
}

// The ways a step's trials take in turn, from its cold run on: each way twice in a row,
// the first of the two warming it up, the pool first; only the second of each is timed.
TEST(StepThreads, EachWayIsTimedOnItsSecondRunInARow) {
    StepThreads threads(1);
    threads.setHandOffCost(microseconds(5));
    ASSERT_TRUE(threads.cold(0));
    struct Run {
        Way way;
        int wall;  // µs
    };
    // Close times (no early decision) where timed; warm-ups that would decide for the pool
    // at once, did they count.
    const std::vector<Run> runs = {{Way::pool, 120}, {Way::alone, 10000}, {Way::alone, 100}, {Way::pool, 10}, {Way::pool, 120},
                                   {Way::alone, 10000}, {Way::alone, 100}, {Way::pool, 10}, {Way::pool, 120}, {Way::alone, 10000}};
    for (std::size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_FALSE(threads.settled(0));
        ASSERT_EQ(threads.next(0), runs[k].way);
        threads.record(0, runs[k].way, microseconds(runs[k].wall), microseconds(runs[k].wall));
    }
    // The third timed run alone settles it, on the fastest of the timed runs.
    ASSERT_EQ(threads.next(0), Way::alone);
    threads.record(0, Way::alone, microseconds(100));
    ASSERT_TRUE(threads.settled(0));
    EXPECT_EQ(threads.next(0), Way::alone);
}

// A run on the pool adds up its work for the pool's account only where the step's last run
// there (its cold run at first, warm-ups too) was long enough for the account to count:
// adding it up costs every loop step time that a short step's trial would count as the pool's.
TEST(StepThreads, OnlyAStepWhoseLastRunOnThePoolWasLongAddsUpItsWork) {
    const int from = static_cast<int>(std::chrono::microseconds(StepThreads::accountedFrom).count());
    struct Case {
        const char* name;
        int cold;                                 // µs
        std::vector<std::pair<Way, int>> trials;  // after the cold run, µs
        bool tallies;
    };
    const std::vector<Case> cases = {
        {"a long cold run", from, {}, true},
        {"a short cold run", from - 1, {}, false},
        {"a long cold run, then a short trial on the pool", 3 * from, {{Way::pool, from / 2}}, false},
        {"a short cold run, then a long warm-up on the pool",
         from / 4,
         {{Way::pool, from / 4}, {Way::alone, from / 4}, {Way::alone, from / 4}, {Way::pool, 2 * from}},
         true},
        {"runs alone leave it as the pool's last run had it", from, {{Way::pool, 2 * from}, {Way::alone, 4 * from}}, true},
        {"nor does a short run alone", from, {{Way::pool, 2 * from}, {Way::alone, from / 4}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads threads(2);
        threads.setHandOffCost(microseconds(1));
        ASSERT_TRUE(threads.cold(1));
        threads.recordCold(1, microseconds(c.cold));
        for (const auto& [way, wall] : c.trials) {
            ASSERT_EQ(threads.next(1), way);
            threads.record(1, way, microseconds(wall), microseconds(wall));
        }
        ASSERT_FALSE(threads.settled(1));
        EXPECT_EQ(threads.tallies(1), c.tallies);
        EXPECT_FALSE(threads.tallies(0));  // each step for itself
    }

    // A recheck keeps what the step's trials last found.
    StepThreads threads(1);
    ASSERT_TRUE(threads.cold(0));
    threads.recordCold(0, microseconds(3 * from));
    threads.record(0, Way::pool, microseconds(3 * from), microseconds(12 * from));
    ASSERT_TRUE(threads.settled(0));
    for (std::uint32_t run = 0; run < StepThreads::recheckEvery; ++run) ASSERT_EQ(threads.next(0), Way::pool);
    ASSERT_FALSE(threads.settled(0));
    EXPECT_TRUE(threads.tallies(0));
}

// A step whose run on the pool handed no loop to the workers (its loops are all below their
// grain) keeps to its thread at once, on its cold run or later, and is timed no more.
TEST(StepThreads, AStepThatHandsNoLoopToTheWorkersKeepsToItsThread) {
    struct Case {
        const char* name;
        std::vector<std::pair<Way, int>> before;  // trials (after the cold run), µs
    };
    const std::vector<Case> cases = {
        {"on its cold run", {}},
        {"after close trials", {{Way::pool, 90}, {Way::alone, 100}, {Way::alone, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads threads(2);
        threads.setHandOffCost(microseconds(1));
        ASSERT_TRUE(threads.cold(0));
        for (const auto& [way, wall] : c.before) {
            ASSERT_EQ(threads.next(0), way);
            threads.record(0, way, microseconds(wall), microseconds(wall));
        }
        ASSERT_FALSE(threads.settled(0));
        threads.recordUnsplit(0);
        EXPECT_TRUE(threads.settled(0));
        EXPECT_EQ(threads.next(0), Way::alone);
        threads.record(0, Way::pool, microseconds(1), microseconds(100000));  // later times change nothing
        EXPECT_EQ(threads.next(0), Way::alone);
        EXPECT_FALSE(threads.settled(1));
    }
}

// A settled step is tried again after a while: the load of a shared machine changes.
TEST(StepThreads, ASettledStepIsTriedAgainAfterAWhile) {
    StepThreads threads(1);
    ASSERT_TRUE(threads.cold(0));
    threads.record(0, Way::pool, microseconds(3000), microseconds(12000));
    ASSERT_TRUE(threads.settled(0));
    for (std::uint32_t run = 1; run < StepThreads::recheckEvery; ++run) ASSERT_EQ(threads.next(0), Way::pool);
    EXPECT_EQ(threads.next(0), Way::pool);  // this run keeps the settled way
    EXPECT_FALSE(threads.settled(0));
    // The workers are busy elsewhere now: the pool's run, after runs on the pool, brings
    // nothing; the first run alone warms up.
    ASSERT_EQ(threads.next(0), Way::pool);
    threads.record(0, Way::pool, microseconds(300), microseconds(300));
    ASSERT_EQ(threads.next(0), Way::alone);
    threads.record(0, Way::alone, microseconds(400));
    ASSERT_FALSE(threads.settled(0));
    ASSERT_EQ(threads.next(0), Way::alone);
    threads.record(0, Way::alone, microseconds(150));
    // Twice as slow on the pool once: a second run there (after one warming it up) decides.
    ASSERT_FALSE(threads.settled(0));
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(threads.next(0), Way::pool);
        threads.record(0, Way::pool, microseconds(310), microseconds(310));
    }
    EXPECT_TRUE(threads.settled(0));
    EXPECT_EQ(threads.next(0), Way::alone);
}

// Once every step has settled, the whole plan is timed on the pool (each step as it
// settled) and on the calling thread alone, in turn, and keeps to the faster of the
// fastest runs each way: a plan of steps that each pay on the pool may still lose there.
TEST(StepThreads, AWholePlanRunsAloneWhereItsPooledRunsWereSlower) {
    struct Case {
        const char* name;
        std::vector<int> pool, alone;  // µs, the plan's runs each way in turn
        Way settles;
        int first = 1;  // µs, the plan's first run, on the pool, which warms it up
    };
    const std::vector<Case> cases = {
        {"pooled slower", {120, 118, 125}, {100, 104, 101}, Way::alone},
        {"pooled faster", {60, 62, 61}, {100, 104, 99}, Way::pool},
        {"a tie stays on the pool", {100, 100, 100}, {100, 100, 100}, Way::pool},
        {"slow runs alone do not decide", {120, 118, 121}, {900, 100, 700}, Way::alone},
        {"a slow pooled run does not decide", {500, 90, 95}, {100, 104, 101}, Way::pool},
        {"a long plan keeps to the pool at once", {2500}, {}, Way::pool},
        {"a long first run keeps it to the pool at once", {}, {}, Way::pool, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads threads(3);
        EXPECT_FALSE(threads.stepsSettled());
        settleStep(threads, 0, Way::pool);
        settleStep(threads, 2, Way::pool);
        EXPECT_FALSE(threads.stepsSettled());
        threads.setHandOffCost(microseconds(5));
        ASSERT_TRUE(threads.cold(1));
        ASSERT_EQ(threads.next(1), Way::pool);
        threads.record(1, Way::pool, microseconds(9), microseconds(10));
        for (int run = 0; run < 2; ++run) {  // a warm-up, then a trial
            ASSERT_EQ(threads.next(1), Way::alone);
            threads.record(1, Way::alone, microseconds(8));  // under twice the hand-off: alone
        }
        ASSERT_TRUE(threads.stepsSettled());
        ASSERT_TRUE(threads.planOnTrial());
        ASSERT_EQ(threads.planWay(), Way::pool);
        threads.recordPlan(Way::pool, microseconds(c.first));
        std::optional<Way> last = Way::pool;
        for (std::size_t k = 0; k < c.pool.size(); ++k) {
            runPlan(threads, Way::pool, c.pool[k], last);
            if (k >= c.alone.size()) break;
            runPlan(threads, Way::alone, c.alone[k], last);
        }
        EXPECT_FALSE(threads.planOnTrial());
        EXPECT_EQ(threads.planWay(), c.settles);
        threads.recordPlan(c.settles == Way::pool ? Way::alone : Way::pool, microseconds(1));  // later times change nothing
        EXPECT_EQ(threads.planWay(), c.settles);
    }
}

// A plan with at most one step on the pool has had the two ways timed by that step's own
// trials, and tries nothing; a timed one is tried again after a while, like a step. The
// recheck's own run goes the settled way after runs that way, so it is timed; the first run
// the other way only warms it up.
TEST(StepThreads, AWholePlanOfOneStepOnThePoolSettlesAtOnceAndATimedOneIsTriedAgain) {
    for (bool onePooled : {false, true}) {
        SCOPED_TRACE(onePooled);
        StepThreads alone(2);
        alone.setHandOffCost(microseconds(5));
        settleStep(alone, 0, Way::alone);
        settleStep(alone, 1, onePooled ? Way::pool : Way::alone);
        ASSERT_TRUE(alone.stepsSettled());
        EXPECT_EQ(alone.planWay(), Way::pool);
        EXPECT_FALSE(alone.planOnTrial());
    }

    struct Case {
        const char* name;
        int pool, alone;  // µs, each run of the first trials
        Way settles;
    };
    const std::vector<Case> cases = {
        {"settled alone", 200, 100, Way::alone},
        {"settled on the pool, the first trials ending alone", 100, 200, Way::pool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads pooled(2);
        settleStep(pooled, 0, Way::pool);
        settleStep(pooled, 1, Way::pool);
        std::optional<Way> last;
        for (std::size_t k = 0; k < StepThreads::planTrials; ++k) {
            runPlan(pooled, Way::pool, c.pool, last);
            runPlan(pooled, Way::alone, c.alone, last);
        }
        ASSERT_FALSE(pooled.planOnTrial());
        for (std::uint32_t run = 1; run < StepThreads::recheckEvery; ++run) ASSERT_EQ(pooled.planWay(), c.settles);
        EXPECT_EQ(pooled.planWay(), c.settles);  // this run keeps the settled way
        EXPECT_TRUE(pooled.planOnTrial());
        // The load has changed: now the other way is faster, and decides.
        const Way other = c.settles == Way::pool ? Way::alone : Way::pool;
        pooled.recordPlan(c.settles, microseconds(300));
        last = c.settles;
        std::size_t timed[2] = {};
        ++timed[static_cast<std::size_t>(c.settles)];
        for (std::size_t run = 0; run < 2 * StepThreads::planTrials && pooled.planOnTrial(); ++run) {
            // The way with fewer timed runs, the pool on a tie.
            const Way way = timed[static_cast<std::size_t>(Way::alone)] < timed[static_cast<std::size_t>(Way::pool)] ? Way::alone : Way::pool;
            runPlan(pooled, way, way == other ? 50 : 300, last);
            if (::testing::Test::HasFatalFailure()) return;
            ++timed[static_cast<std::size_t>(way)];
        }
        EXPECT_EQ(timed[static_cast<std::size_t>(Way::pool)], StepThreads::planTrials);
        EXPECT_EQ(timed[static_cast<std::size_t>(Way::alone)], StepThreads::planTrials);
        EXPECT_FALSE(pooled.planOnTrial());
        EXPECT_EQ(pooled.planWay(), other);
    }
}

// A recheck costs runs the slower way: one that keeps the way puts the next off twice as
// long, up to recheckAtMost, and one that changes it starts again from recheckEvery. Each
// row is a step's recheck in turn: the way three times as fast as the other.
TEST(StepThreads, AStepsRecheckThatKeepsTheWayPutsTheNextOffTwiceAsLong) {
    struct Recheck {
        Way faster;
        std::uint32_t nextAfter;  // runs from the recheck's end to the one after it
    };
    const std::uint32_t every = StepThreads::recheckEvery;
    static_assert(StepThreads::recheckAtMost == 16 * StepThreads::recheckEvery);
    const std::vector<Recheck> rechecks = {{Way::pool, 2 * every}, {Way::pool, 4 * every}, {Way::pool, 8 * every},
                                           {Way::pool, 16 * every}, {Way::pool, 16 * every}, {Way::alone, every},
                                           {Way::alone, 2 * every}, {Way::pool, every}};
    StepThreads threads(1);
    settleStep(threads, 0, Way::pool);
    ASSERT_EQ(threads.recheckAfter(0), every);
    Way settled = Way::pool;
    ASSERT_EQ(threads.next(0), settled);  // the first run of the interval
    for (std::size_t k = 0; k < rechecks.size(); ++k) {
        SCOPED_TRACE(k);
        // The interval's last run keeps the settled way and opens the trials.
        for (std::uint32_t run = 1; run < threads.recheckAfter(0); ++run) ASSERT_EQ(threads.next(0), settled);
        ASSERT_FALSE(threads.settled(0));
        std::optional<Way> last = settled;
        for (int run = 0; run < 24 && !threads.settled(0); ++run) {
            const Way way = threads.next(0);
            const auto wall = microseconds(last != way ? 1 : way == rechecks[k].faster ? 100 : 300);
            last = way;
            threads.record(0, way, wall, wall);
        }
        ASSERT_TRUE(threads.settled(0));
        EXPECT_EQ(threads.recheckAfter(0), rechecks[k].nextAfter);
        settled = rechecks[k].faster;
        ASSERT_EQ(threads.next(0), settled);
    }
}

// Runs a step's trials until it settles, the way faster three times as fast (µs), each way
// warmed up where it changes; then the runs to its next recheck, which opens there.
void trialUntilSettled(StepThreads& threads, std::size_t step, Way faster, int fast, std::optional<Way> last) {
    for (int run = 0; run < 24 && !threads.settled(step); ++run) {
        const Way way = threads.next(step);
        const auto wall = microseconds(last != way ? 1 : way == faster ? fast : 3 * fast);
        last = way;
        threads.record(step, way, wall, wall);
    }
    ASSERT_TRUE(threads.settled(step));
}

void runToTheRecheck(StepThreads& threads, std::size_t step) {
    const Way settled = threads.next(step);  // the first run of the interval
    for (std::uint32_t run = 1; run < threads.recheckAfter(step); ++run) ASSERT_EQ(threads.next(step), settled);
    ASSERT_FALSE(threads.settled(step));
}

// A step long beside the hand-off that its first trials settle alone is tried again soon:
// those trials fell in a process's first runs, when a passing load weighs most. From that
// recheck on it goes as any other.
TEST(StepThreads, AStepLongBesideTheHandOffThatItsFirstTrialsSettleAloneIsTriedAgainSoon) {
    const int stalled = static_cast<int>(MilThreadPool::stalledAbove.count());
    struct Case {
        const char* name;
        int handOff, alone;  // µs; the pool takes three times as long
        std::uint32_t after;
    };
    const std::vector<Case> cases = {
        {"alone for as long as the doubt's bound", 5, 5 * StepThreads::doubtedFrom, StepThreads::recheckSoon},
        {"alone for less", 5, 5 * StepThreads::doubtedFrom - 1, StepThreads::recheckEvery},
        {"a hand-off that looked stalled tells nothing", stalled, 100 * stalled, StepThreads::recheckEvery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepThreads threads(1);
        threads.setHandOffCost(microseconds(c.handOff));
        ASSERT_TRUE(threads.cold(0));
        trialUntilSettled(threads, 0, Way::alone, c.alone, Way::pool);
        EXPECT_EQ(threads.next(0), Way::alone);
        EXPECT_EQ(threads.recheckAfter(0), c.after);
    }

    // The soon recheck: one that keeps the way puts the next off twice as long, one that
    // changes it starts from recheckEvery; a step settled on the pool or one that hands the
    // workers nothing is not in doubt.
    for (const Way found : {Way::alone, Way::pool}) {
        SCOPED_TRACE(found == Way::alone ? "kept alone" : "the pool now");
        StepThreads threads(1);
        threads.setHandOffCost(microseconds(5));
        ASSERT_TRUE(threads.cold(0));
        trialUntilSettled(threads, 0, Way::alone, 1000, Way::pool);
        ASSERT_EQ(threads.recheckAfter(0), StepThreads::recheckSoon);
        runToTheRecheck(threads, 0);
        trialUntilSettled(threads, 0, found, 1000, Way::alone);
        EXPECT_EQ(threads.next(0), found);
        EXPECT_EQ(threads.recheckAfter(0), found == Way::alone ? 2 * StepThreads::recheckSoon : StepThreads::recheckEvery);
    }
    StepThreads pooled(2);
    pooled.setHandOffCost(microseconds(5));
    ASSERT_TRUE(pooled.cold(0));
    trialUntilSettled(pooled, 0, Way::pool, 1000, Way::pool);
    EXPECT_EQ(pooled.recheckAfter(0), StepThreads::recheckEvery);
    ASSERT_TRUE(pooled.cold(1));
    pooled.recordUnsplit(1);
    EXPECT_EQ(pooled.recheckAfter(1), StepThreads::recheckEvery);
}

// The same for a whole plan, whose recheck also keeps its way at once where the first run
// the other way (after one warming it up) takes twice as long as the settled way's: rows in
// turn, each with the runs the recheck took after the one that opened it.
TEST(StepThreads, APlansRecheckKeepsItsWayAtOnceWhereTheOtherWayIsTwiceAsSlow) {
    struct Recheck {
        int pool, alone;  // µs, each trial
        Way settles;
        std::size_t runs;  // the recheck's, warm-ups included
        std::uint32_t nextAfter;
    };
    const std::uint32_t every = StepThreads::recheckEvery;
    const std::vector<Recheck> rechecks = {
        {100, 250, Way::pool, 2, 2 * every},   // alone warmed up and tried once
        {100, 150, Way::pool, 10, 4 * every},  // under twice: three trials each way
        {100, 200, Way::pool, 2, 8 * every},   // twice exactly
        {300, 100, Way::alone, 10, every},     // the load changed: full trials decide
        {300, 100, Way::alone, 2, 2 * every},  // the pool warmed up and tried once
        {190, 100, Way::alone, 9, 4 * every},
        {100, 300, Way::pool, 9, every},
        {2500, 100, Way::pool, 0, 2 * every},  // long on the pool: kept at its first run
    };
    StepThreads threads(2);
    settleStep(threads, 0, Way::pool);
    settleStep(threads, 1, Way::pool);
    std::optional<Way> last;
    for (std::size_t k = 0; k < StepThreads::planTrials; ++k) {
        runPlan(threads, Way::pool, 100, last);
        runPlan(threads, Way::alone, 300, last);
    }
    ASSERT_FALSE(threads.planOnTrial());
    ASSERT_EQ(threads.planRecheckAfter(), every);
    Way settled = Way::pool;
    ASSERT_EQ(threads.planWay(), settled);  // the first run of the interval
    for (std::size_t k = 0; k < rechecks.size(); ++k) {
        SCOPED_TRACE(k);
        const Recheck& r = rechecks[k];
        // The interval's last run keeps the settled way and opens the recheck; after runs
        // that way, it is a trial.
        for (std::uint32_t run = 1; run < threads.planRecheckAfter(); ++run) ASSERT_EQ(threads.planWay(), settled);
        ASSERT_TRUE(threads.planOnTrial());
        threads.recordPlan(settled, microseconds(settled == Way::pool ? r.pool : r.alone));
        std::optional<Way> previous = settled;
        std::size_t runs = 0;
        for (; runs < 24 && threads.planOnTrial(); ++runs) {
            const Way way = threads.planWay();
            const auto wall = microseconds(previous != way ? 1 : way == Way::pool ? r.pool : r.alone);
            previous = way;
            threads.recordPlan(way, wall);
        }
        ASSERT_FALSE(threads.planOnTrial());
        EXPECT_EQ(runs, r.runs);
        EXPECT_EQ(threads.planRecheckAfter(), r.nextAfter);
        settled = r.settles;
        ASSERT_EQ(threads.planWay(), settled);
    }
}

}  // namespace
}  // namespace platform::mil
