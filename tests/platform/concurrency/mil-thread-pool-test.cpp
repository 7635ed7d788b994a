#include "platform/concurrency/mil-thread-pool.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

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
