#include "platform/concurrency/mil-thread-pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <time.h>

#include "support/gate.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

TEST(MilThreadPool, EveryIndexRunsOnceAcrossChunks) {
    MilThreadPool pool(4);
    for (std::size_t count : {1u, 7u, 1000u, 100003u}) {
        std::vector<std::atomic<int>> hits(count);
        pool.parallelFor(count, 16, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) hits[k].fetch_add(1);
        });
        for (std::size_t k = 0; k < count; ++k) ASSERT_EQ(hits[k].load(), 1) << "count " << count << " index " << k;
    }
}

TEST(MilThreadPool, LoopsInsideLoopsAndLoopsFromManyThreadsFinish) {
    // More callers than workers, each running loops whose chunks run loops of their own: a
    // caller that waited for others' chunks would never finish.
    MilThreadPool pool(3);
    std::atomic<std::size_t> total{0};
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 8; ++caller) {
        callers.emplace_back([&] {
            pool.parallelFor(64, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t k = begin; k < end; ++k) {
                    pool.parallelFor(100, 10, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
                }
            });
        });
    }
    callers.clear();
    EXPECT_EQ(total.load(), 8u * 64u * 100u);
}

// Loops are posted for the workers in a few places only; a caller that finds them all taken
// never waits for one to come free: here every caller's loop waits in a step until all
// callers are inside a step of theirs, far more callers than places.
TEST(MilThreadPool, MoreLoopsAtOnceThanThePoolPostsAllRun) {
    MilThreadPool pool(2);
    constexpr int callers = 40;
    std::atomic<int> inside{0};
    std::atomic<bool> gaveUp{false};
    std::atomic<std::size_t> ran{0};
    {
        std::vector<std::jthread> threads;
        for (int caller = 0; caller < callers; ++caller) {
            threads.emplace_back([&] {
                std::atomic<bool> counted{false};
                pool.parallelFor(8, 1, [&](std::size_t begin, std::size_t end) {
                    if (!counted.exchange(true)) {
                        inside.fetch_add(1);
                        const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::Gate::patience);
                        while (inside.load() < callers && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
                        if (inside.load() < callers) gaveUp = true;
                    }
                    ran.fetch_add(end - begin);
                });
            });
        }
    }
    EXPECT_FALSE(gaveUp.load()) << inside.load() << " of " << callers << " callers got a step under way";
    EXPECT_EQ(ran.load(), std::size_t{callers} * 8);
}

TEST(MilThreadPool, AChunksExceptionReachesTheCaller) {
    MilThreadPool pool(4);
    EXPECT_THROW(pool.parallelFor(1000, 10,
                                  [](std::size_t begin, std::size_t) {
                                      if (begin >= 500) throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);
    // The pool still runs loops afterwards.
    std::atomic<std::size_t> ran{0};
    pool.parallelFor(100, 1, [&](std::size_t begin, std::size_t end) { ran.fetch_add(end - begin); });
    EXPECT_EQ(ran.load(), 100u);
}

// A participant the scheduler puts aside (here: one blocked in its first index until every
// other index has run) holds up only the step it is in: the rest of its range is taken over
// by the others, whatever the loop's size and grain.
TEST(MilThreadPool, AStepHeldUpDoesNotHoldBackTheRestOfItsRange) {
    MilThreadPool pool(4);
    struct Case {
        std::size_t count, grain;
    };
    for (const Case& c : {Case{64, 1}, Case{1000, 10}, Case{100003, 16}}) {
        SCOPED_TRACE(c.count);
        std::atomic<std::size_t> ran{0};
        std::atomic<bool> heldUp{false}, gaveUp{false};
        pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
            bool first = false;
            if (!heldUp.exchange(true)) first = true;
            if (first) {
                // Everything outside this step must run meanwhile.
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (ran.load() < c.count - (end - begin) && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
                gaveUp = ran.load() < c.count - (end - begin);
            }
            ran.fetch_add(end - begin);
        });
        EXPECT_FALSE(gaveUp.load()) << ran.load() << " of " << c.count << " ran while one step was held up";
        EXPECT_EQ(ran.load(), c.count);
    }
}

// Handing a loop over costs something on a pool with workers, nothing without them.
TEST(MilThreadPool, HandingOverIsMeasuredOnlyWhereThereAreWorkers) {
    EXPECT_EQ(MilThreadPool(1).handOffCost().count(), 0);
    MilThreadPool pool(3);
    const auto cost = pool.handOffCost();
    EXPECT_GT(cost.count(), 0);
    EXPECT_LT(cost, std::chrono::milliseconds(100));
    EXPECT_EQ(pool.handOffCost(), cost);  // measured once
}

// The hand-off settles on the least of its rounds, and measures again, after a pause, only
// while a whole batch looked stalled: rounds on the test's own clock, a list of times.
TEST(MilThreadPool, AHandOffThatLooksStalledIsMeasuredAgain) {
    using std::chrono::microseconds;
    constexpr int batch = MilThreadPool::roundsPerBatch, most = MilThreadPool::batchesAtMost;
    const microseconds stalled = MilThreadPool::stalledAbove;
    // Rounds of the given times, then more of the last.
    const auto rounds = [](std::vector<std::pair<int, microseconds>> runs) {
        std::vector<microseconds> times;
        for (const auto& [count, time] : runs) times.insert(times.end(), static_cast<std::size_t>(count), time);
        return times;
    };
    struct Case {
        const char* what;
        std::vector<microseconds> times;
        microseconds least;
        int called, paused;
    };
    const microseconds limit{2000}, quick{5};
    const std::vector<Case> cases{
        {"quick from the start", rounds({{1, microseconds(40)}, {1, quick}}), quick, batch, 0},
        {"one quick round among stalled ones", rounds({{batch / 2, limit}, {1, stalled - microseconds(1)}, {1, limit}}), stalled - microseconds(1), batch, 0},
        {"a round at the bound is stalled", rounds({{batch, stalled}, {1, quick}}), quick, 2 * batch, 1},
        {"the second batch's rounds count", rounds({{batch + 3, limit}, {1, microseconds(7)}}), microseconds(7), 2 * batch, 1},
        {"stalled in all but the last batch", rounds({{(most - 1) * batch, limit}, {1, quick}}), quick, most * batch, most - 1},
        {"stalled throughout: the least of all",
         rounds({{batch, limit}, {1, microseconds(900)}, {batch, limit}, {1, microseconds(300)}, {1, limit}}), microseconds(300), most * batch, most - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int called = 0, paused = 0;
        const auto least = MilThreadPool::leastOfRounds(
            [&]() -> std::chrono::nanoseconds {
                const auto at = std::min<std::size_t>(static_cast<std::size_t>(called++), c.times.size() - 1);
                return c.times[at];
            },
            [&] { ++paused; });
        EXPECT_EQ(least, c.least);
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(paused, c.paused);
    }
}

// Rounds in which threads wait until all of them have begun, on plain threads that yield
// while they wait: what handing over costs on these processors now, however busy they are.
std::chrono::nanoseconds roundsOnPlainThreads(int threads, int rounds) {
    std::atomic<int> arrived{0}, running{1};
    std::atomic<bool> go{false};
    const auto run = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int round = 1; round <= rounds; ++round) {
            arrived.fetch_add(1);
            while (arrived.load() < threads * round) std::this_thread::yield();
        }
    };
    std::vector<std::thread> others;
    for (int t = 1; t < threads; ++t)
        others.emplace_back([&] {
            running.fetch_add(1);
            run();
        });
    // The rounds, not the threads' start.
    while (running.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    run();
    const auto took = std::chrono::steady_clock::now() - start;
    for (auto& other : others) other.join();
    return took;
}

// A worker busy elsewhere for the first half of the measurement (about 10 of its 17 rounds
// wait their 2 ms for it) does not set the cost for good: the rounds after it count. Each
// round it misses lasts the whole wait, so a cost those rounds set is at least that.
TEST(MilThreadPool, AWorkerBusyWhileHandingOverIsMeasuredDoesNotSetItsCost) {
    MilThreadPool pool(2);
    std::atomic<int> started{0};
    std::atomic<std::int64_t> until{std::numeric_limits<std::int64_t>::max()};
    std::jthread elsewhere([&] {
        pool.parallelFor(2, 1, [&](std::size_t, std::size_t) {
            started.fetch_add(1);
            // Spinning, so that the worker joins the next round the moment it is let go.
            while (std::chrono::steady_clock::now().time_since_epoch().count() < until.load()) {
            }
        });
    });
    while (started.load() < 2) std::this_thread::yield();
    until.store((std::chrono::steady_clock::now() + std::chrono::milliseconds(19)).time_since_epoch().count());
    const auto cost = pool.handOffCost();
    elsewhere.join();
    // Where two threads take a millisecond to meet anyway, a round the worker joins lasts
    // about as long as one it misses, and the two cannot be told apart.
    const auto plain = roundsOnPlainThreads(2, 20) / 20;
    if (plain >= std::chrono::milliseconds(1)) GTEST_SKIP() << "two threads took " << plain.count() << " ns to meet";
    EXPECT_LT(cost, std::chrono::milliseconds(2));
}

// Threads of the pool that the scheduler puts on one processor hand it to each other while
// they wait: one that only spun there would keep the thread it waits for off it for the rest
// of its time slice, a millisecond or more, in every loop. Other work on that processor slows
// both the pool and plain threads that yield, so each is measured against those.
TEST(MilThreadPool, ThreadsSharingOneProcessorHandItOverWhileTheyWait) {
    std::thread([] {
        cpu_set_t all, one;
        ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        constexpr int loops = 50;
        auto plain = roundsOnPlainThreads(4, loops);
        MilThreadPool pool(4);  // its workers start on that processor too
        // Each round of the measurement waits until every thread has begun its index.
        const auto cost = pool.handOffCost();
        // Loops whose steps wait for each other, so that every thread must run in turn.
        auto onPool = std::chrono::nanoseconds::max();
        for (int trial = 0; trial < 3; ++trial) {
            const auto start = std::chrono::steady_clock::now();
            for (int loop = 0; loop < loops; ++loop) {
                std::atomic<std::size_t> begun{0};
                pool.parallelFor(4, 1, [&](std::size_t begin, std::size_t end) {
                    begun.fetch_add(end - begin);
                    while (begun.load() < 4) std::this_thread::yield();
                });
            }
            onPool = std::min<std::chrono::nanoseconds>(onPool, std::chrono::steady_clock::now() - start);
            plain = std::min(plain, roundsOnPlainThreads(4, loops));
        }
        const auto margin = std::chrono::microseconds(500);
        EXPECT_LT(cost, margin + 4 * plain / loops) << "plain threads took " << plain.count() / loops << " ns a round";
        EXPECT_LT(onPool, margin * loops / 10 + 4 * plain) << "plain threads took " << plain.count() << " ns";
    }).join();
}

// Each thread starts every loop of one size on the same range, the caller on the first, so
// that a thread reads what it wrote in the loop before from its own cache. Here every
// participant waits in its first step until all have begun, so none takes from another's
// range first; loops of three sizes take turns.
TEST(MilThreadPool, EachThreadStartsEveryLoopOfOneSizeOnTheSameRange) {
    constexpr std::size_t threads = 4;
    MilThreadPool pool(threads);
    struct Case {
        std::size_t count, grain;
    };
    const Case cases[] = {{64, 1}, {1000, 10}, {100003, 16}};
    std::map<std::size_t, std::map<std::thread::id, std::size_t>> seen;  // by count: each thread's first step
    const auto caller = std::this_thread::get_id();
    for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "count " << c.count << ", round " << round);
            std::mutex lock;
            std::map<std::thread::id, std::size_t> first;
            std::atomic<std::size_t> begun{0};
            std::atomic<bool> gaveUp{false};
            pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t) {
                {
                    std::lock_guard guard(lock);
                    if (!first.try_emplace(std::this_thread::get_id(), begin).second) return;
                }
                begun.fetch_add(1);
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (begun.load() < threads && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
                if (begun.load() < threads) gaveUp = true;
            });
            ASSERT_FALSE(gaveUp.load()) << "a worker did not come within 10 s";
            ASSERT_EQ(first.size(), threads);
            EXPECT_EQ(first.at(caller), 0u);
            const auto [known, fresh] = seen.try_emplace(c.count, first);
            if (!fresh) {
                EXPECT_EQ(first, known->second);
            }
        }
    }
}

// A loop kept on its thread runs there alone, in the very steps the pool cuts it into, so
// a kernel whose rounding depends on where a block starts gives the same values both ways.
TEST(MilThreadPool, ALoopKeptHereRunsOnThisThreadInThePoolsSteps) {
    MilThreadPool pool(4);
    struct Case {
        std::size_t count, grain;
    };
    for (const Case& c : {Case{7, 1}, Case{1000, 10}, Case{100003, 16}, Case{5, 8}}) {
        SCOPED_TRACE(c.count);
        std::mutex lock;
        std::vector<std::pair<std::size_t, std::size_t>> onPool, kept;
        pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
            std::lock_guard guard(lock);
            onPool.emplace_back(begin, end);
        });
        const auto caller = std::this_thread::get_id();
        bool elsewhere = false;
        {
            MilThreadPool::KeepLoopsHere here;
            pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
                elsewhere = elsewhere || std::this_thread::get_id() != caller;
                kept.emplace_back(begin, end);
            });
        }
        std::sort(onPool.begin(), onPool.end());
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(kept, onPool);
    }
}

// A thread counts the loops it handed to the workers: exactly those whose steps another
// thread could take. Each step the caller runs of a loop it hands over waits (as long as
// the tests' usual patience) until a worker has run one, so that those loops show a step
// elsewhere.
TEST(MilThreadPool, AThreadCountsTheLoopsItHandsToTheWorkers) {
    struct Case {
        const char* name;
        std::size_t threads, count, grain;
        bool kept, handedOver;
    };
    const std::vector<Case> cases = {
        {"split over the workers", 4, 1000, 10, false, true},
        {"two steps", 2, 2, 1, false, true},
        {"within its grain", 4, 8, 8, false, false},
        {"kept here", 4, 1000, 10, true, false},
        {"a pool without workers", 1, 1000, 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MilThreadPool pool(c.threads);
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> elsewhere{false};
        std::optional<MilThreadPool::KeepLoopsHere> here;
        if (c.kept) here.emplace();
        const std::uint64_t before = MilThreadPool::loopsHandedOverHere();
        pool.parallelFor(c.count, c.grain, [&](std::size_t, std::size_t) {
            if (std::this_thread::get_id() != caller) {
                elsewhere = true;
                return;
            }
            const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::Gate::patience);
            while (c.handedOver && !elsewhere && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        });
        EXPECT_EQ(MilThreadPool::loopsHandedOverHere() - before, c.handedOver ? 1u : 0u);
        EXPECT_EQ(elsewhere.load(), c.handedOver);
    }
    // Another thread's loops are its own count.
    MilThreadPool pool(4);
    const std::uint64_t before = MilThreadPool::loopsHandedOverHere();
    std::uint64_t there = 0;
    std::thread([&] {
        pool.parallelFor(1000, 10, [](std::size_t, std::size_t) {});
        there = MilThreadPool::loopsHandedOverHere();
    }).join();
    EXPECT_EQ(there, 1u);
    EXPECT_EQ(MilThreadPool::loopsHandedOverHere(), before);
}

// The calling thread's processor time, as a step measures its own.
std::int64_t threadCpuNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// A tally's account, the wall time of a loop plus its time beyond waiting, is the processor
// time its steps took together, as the steps themselves measure it.
TEST(MilThreadPool, ATallyAddsUpTheStepsOfItsLoops) {
    MilThreadPool pool(4);
    std::atomic<std::int64_t> measured{0};
    MilThreadPool::WorkTally tally;
    const auto start = std::chrono::steady_clock::now();
    pool.parallelFor(16, 1, [&](std::size_t begin, std::size_t end) {
        const auto from = threadCpuNanoseconds();
        volatile double sink = 0;
        for (std::size_t k = 0; k < 300'000 * (end - begin); ++k) sink = sink + 1e-9 * double(k);
        measured += threadCpuNanoseconds() - from;
    });
    const auto wall = std::chrono::steady_clock::now() - start;
    const std::int64_t account = std::chrono::duration_cast<std::chrono::nanoseconds>(wall + tally.beyondWaiting()).count();
    // The steps' own clocks run inside the pool's: only the calls around them lie between.
    EXPECT_GE(account, measured.load() * 99 / 100);
    EXPECT_LE(account, measured.load() * 101 / 100 + 2'000'000);
}

// A step that waits for what other steps of its loop do (a body run in phases, with a
// barrier between them) marks the wait: its spinning is no work the loop would have done
// alone, and the tally leaves it out.
TEST(MilThreadPool, ATallyLeavesOutTheWaitsAStepMarks) {
    MilThreadPool pool(4);
    std::atomic<std::int64_t> worked{0};
    const auto work = [&] {
        const auto from = threadCpuNanoseconds();
        volatile double sink = 0;
        for (std::size_t k = 0; k < 300'000; ++k) sink = sink + 1e-9 * double(k);
        worked += threadCpuNanoseconds() - from;
    };
    MilThreadPool::WorkTally tally;
    const auto start = std::chrono::steady_clock::now();
    pool.parallelFor(4, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            work();
            {
                const MilThreadPool::WaitInStep waiting;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
                for (unsigned turn = 0; std::chrono::steady_clock::now() < until; ++turn) MilThreadPool::relax(turn);
            }
            work();
        }
    });
    const auto wall = std::chrono::steady_clock::now() - start;
    const std::int64_t account = std::chrono::duration_cast<std::chrono::nanoseconds>(wall + tally.beyondWaiting()).count();
    // Counted, the four waits would add 20 ms of spinning.
    EXPECT_LE(account, worked.load() * 101 / 100 + 2'000'000);
    EXPECT_GE(account, worked.load() * 95 / 100);
}

// The default size follows the affinity mask (what taskset or a container's cpuset allows),
// as nproc counts it, not the machine's processor count; a thread narrowed to fewer
// processors sees as many.
TEST(MilThreadPool, TheProcessorsAvailableAreThoseOfTheAffinityMask) {
    const auto nproc = testsupport::runCommand({"nproc"});
    ASSERT_EQ(nproc.status, 0);
    EXPECT_EQ(processorsAvailable(), std::stoul(nproc.output));
    if (!std::getenv("QUILLBAY_ML_THREADS")) {
        EXPECT_EQ(MilThreadPool::shared().threadCount(), processorsAvailable());
    }
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
    }
    for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        if (count > allowed.size()) continue;
        SCOPED_TRACE(count);
        std::size_t seen = 0;
        std::thread([&] {
            cpu_set_t narrowed;
            CPU_ZERO(&narrowed);
            for (std::size_t k = 0; k < count; ++k) CPU_SET(allowed[k], &narrowed);
            ASSERT_EQ(::sched_setaffinity(0, sizeof(narrowed), &narrowed), 0);
            seen = processorsAvailable();
        }).join();
        EXPECT_EQ(seen, count);
    }
}

}  // namespace
}  // namespace platform
