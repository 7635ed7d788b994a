// The harness's instruments: percentiles against numpy, the frame-pointer walk on a made-up
// stack, the samplers on the real main thread, the frame and main-loop recorders, CPU clocks.

#include "quillbay/harness/perf-instruments.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <dlfcn.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/harness/perf-symbols.hpp"
#include "quillbay/harness/perf-window.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

void busyFor(double seconds) {
    const double until = PerfProbe::mediaTime() + seconds;
    while (PerfProbe::mediaTime() < until) {
    }
}

double threadCPU() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Spins until the thread has had this long on a core, however long that takes on a busy
// machine; gives the time it had.
double onCoreFor(double seconds) {
    const double from = threadCPU();
    double at = from;
    while (at - from < seconds) at = threadCPU();
    return at - from;
}

TEST(PerfStats, PercentilesAreNumpysLinearOnes) {
    EXPECT_EQ(PerfStats::percentile({}, 50), 0);
    EXPECT_EQ(PerfStats::percentile({3, 1, 2, 4}, 50), 2.5);
    EXPECT_EQ(PerfStats::percentile({5}, 95), 5);
    EXPECT_EQ(PerfStats::percentile({1, 2}, 100), 2);

    std::mt19937 random(7);
    std::ostringstream script;
    script << "import numpy as np\nfor values in [";
    std::vector<std::vector<double>> arrays;
    for (int size : {1, 2, 3, 10, 97, 1000}) {
        std::vector<double> values(static_cast<std::size_t>(size));
        std::lognormal_distribution<double> spread(-4, 1.5);
        for (double& v : values) v = spread(random);
        arrays.push_back(values);
        script << "[";
        for (double v : values) script << fmt::format("{:.17g},", v);
        script << "],";
    }
    const std::vector<double> ps = {0, 1, 37.5, 50, 95, 99, 100};
    script << "]:\n    print(' '.join(repr(float(np.percentile(np.array(values), p, method='linear'))) for p in [0, 1, 37.5, 50, 95, 99, 100]))\n";
    const auto oracle = testsupport::runCommand({testsupport::systemPython(), "-c", script.str()});
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream lines(oracle.output);
    for (const auto& values : arrays)
        for (double p : ps) {
            double expected = 0;
            lines >> expected;
            EXPECT_NEAR(PerfStats::percentile(values, p), expected, 1e-12 * std::max(1.0, std::abs(expected)))
                << values.size() << " values, p " << p;
        }
}

TEST(PerfStackWalk, FollowsTheFrameChainWithinTheStackAndStopsWhereItBreaks) {
    // A made-up stack: frames[k] is at 16-byte slots {next frame pointer, return address}.
    std::vector<std::uint64_t> stack(2 * 300, 0);
    const auto base = reinterpret_cast<std::uintptr_t>(stack.data());
    const auto at = [&](int slot) { return base + static_cast<std::uintptr_t>(slot) * 16; };
    const auto link = [&](int slot, std::uintptr_t next, std::uint64_t returnAddress) {
        stack[static_cast<std::size_t>(2 * slot)] = next;
        stack[static_cast<std::size_t>(2 * slot + 1)] = returnAddress;
    };
    const std::uintptr_t high = base + stack.size() * 8;
    std::uint64_t out[256];
    const std::uint64_t lr = 0xFFFF'0000'0000'1234;  // the top bits are masked off
    const auto walk = [&](std::uintptr_t fp, std::uintptr_t low, const std::uint64_t* linkRegister = nullptr) {
        const int n = perfWalkFrames(0x4000'0000'0000'0042, linkRegister, fp, low, high, out, 256);
        return std::vector<std::uint64_t>(out, out + n);
    };
    using Addresses = std::vector<std::uint64_t>;
    const std::uint64_t pc = 0x42;  // 0x4000'0000'0000'0042 masked to 47 bits

    // Three frames, then a null frame pointer.
    link(0, at(1), 0x1001), link(1, at(2), 0x1002), link(2, 0, 0x1003);
    EXPECT_EQ(walk(at(0), base, &lr), (Addresses{pc, 0x1234, 0x1001, 0x1002, 0x1003}));
    EXPECT_EQ(walk(at(0), base), (Addresses{pc, 0x1001, 0x1002, 0x1003}));
    // A frame pointer that does not grow, one leaving the stack, one out of line, a zero return.
    link(2, at(1), 0x1003);
    EXPECT_EQ(walk(at(0), base), (Addresses{pc, 0x1001, 0x1002, 0x1003}));
    link(2, high + 64, 0x1003);
    EXPECT_EQ(walk(at(0), base), (Addresses{pc, 0x1001, 0x1002, 0x1003}));
    link(1, at(2) + 4, 0x1002);
    EXPECT_EQ(walk(at(0), base), (Addresses{pc, 0x1001, 0x1002}));
    link(1, at(2), 0);
    EXPECT_EQ(walk(at(0), base), (Addresses{pc, 0x1001}));
    // Below the lowest address allowed, or at the very top, nothing is read.
    EXPECT_EQ(walk(at(0), at(1)), (Addresses{pc}));
    EXPECT_EQ(walk(high - 8, base, &lr), (Addresses{pc, 0x1234}));
    // A chain longer than the buffer is cut at 256 addresses.
    for (int slot = 0; slot < 299; ++slot) link(slot, at(slot + 1), 0x2000 + static_cast<std::uint64_t>(slot));
    const Addresses cut = walk(at(0), base, &lr);
    ASSERT_EQ(cut.size(), 256u);
    EXPECT_EQ(cut[2], 0x2000u);
    EXPECT_EQ(cut[255], 0x2000u + 253);
}

[[gnu::noinline]] void perfTestBusyInOneFunction(double seconds) {
    const double until = PerfProbe::mediaTime() + seconds;
    volatile std::uint64_t sink = 0;
    while (PerfProbe::mediaTime() < until)
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
}

TEST(PerfSamplers, TheProfilerNamesTheFunctionTheMainThreadIsBusyIn) {
    PerfProfiler profiler(0.001);
    profiler.start();
    profiler.active = true;
    const double begun = PerfProbe::mediaTime();
    perfTestBusyInOneFunction(0.4);
    // A loaded machine runs the sampler's thread far less often than every millisecond.
    const double bound = PerfProbe::mediaTime() + 10;
    while (profiler.samples().size() <= 20 && PerfProbe::mediaTime() < bound) perfTestBusyInOneFunction(0.05);
    profiler.active = false;
    profiler.stop();
    const auto samples = profiler.samples();
    ASSERT_GT(samples.size(), 20u);

    std::set<std::uint64_t> innermost;
    for (const auto& sample : samples) {
        ASSERT_FALSE(sample.frames.empty());
        EXPECT_GE(sample.time, begun);
        EXPECT_EQ(sample.pingSent, sample.time);
        innermost.insert(sample.frames[0]);
    }
    const auto names = PerfSymbols::names(innermost);
    ASSERT_EQ(names.size(), innermost.size());

    // The oracle: addr2line on the same addresses of the executable (others lie in the
    // clock's libraries), relative to where it was loaded.
    Dl_info self{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&perfTestBusyInOneFunction), &self), 0);
    std::vector<std::uint64_t> own;
    for (auto address : innermost) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fbase == self.dli_fbase) own.push_back(address);
    }
    ASSERT_FALSE(own.empty());
    std::vector<std::string> command = {"/usr/bin/addr2line", "-f", "-C", "-e",
                                        std::filesystem::read_symlink("/proc/self/exe").string()};
    for (auto address : own) command.push_back(PerfSymbols::hex(address - reinterpret_cast<std::uint64_t>(self.dli_fbase)));
    const auto oracle = testsupport::runCommand(command);
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream lines(oracle.output);
    std::set<std::uint64_t> inBusyFunction;
    for (auto address : own) {
        std::string function, where;
        std::getline(lines, function);
        std::getline(lines, where);
        const std::string& name = names.at(address);
        EXPECT_EQ(name.rfind("Quillbay`" + function, 0), 0u) << name << " against " << function;
        if (function.find("perfTestBusyInOneFunction") != std::string::npos) inBusyFunction.insert(address);
    }
    const auto busySamples = std::count_if(samples.begin(), samples.end(),
                                           [&](const auto& sample) { return inBusyFunction.count(sample.frames[0]) > 0; });
    EXPECT_GT(busySamples * 2, static_cast<long>(samples.size())) << "most samples fall in the busy function";
}

TEST(PerfSamplers, AMainThreadAllocatingAllTheTimeIsSampledThousandsOfTimesAndRunsToItsEnd) {
    PerfProfiler profiler(0.00005);
    profiler.start();
    profiler.active = true;
    std::size_t allocated = 0;
    const double until = PerfProbe::mediaTime() + 1.5;
    std::size_t rounds = 0;
    while (PerfProbe::mediaTime() < until || profiler.samples().size() < 2000) {
        for (int i = 0; i < 200; ++i) {
            void* block = std::malloc(static_cast<std::size_t>(16 + (i * 37) % 4000));
            allocated += block != nullptr;
            std::free(block);
        }
        if (++rounds > 50'000'000) break;
    }
    profiler.stop();
    EXPECT_GE(profiler.samples().size(), 2000u);
    EXPECT_EQ(allocated, rounds * 200);
}

// The watchdog's main queue as the test drives it. Only the watchdog posts to it, so the
// pings posted and the jobs run tell whether a ping waits. The watchdog's thread notes what
// it sees only when the scheduler runs it, which a loaded machine delays by tens of
// milliseconds: what the test reads, it waits for (bounded) instead of reading at once.
struct PingedQueue {
    platform::MainQueue queue;
    std::atomic<std::size_t> posted{0};
    std::size_t ran = 0;

    PingedQueue() { queue.setWakeHandler([this] { ++posted; }); }
    void runFor(double seconds) { ran += queue.runFor(seconds); }
    bool pumpUntil(const std::function<bool()>& done) {
        const double until = PerfProbe::mediaTime() + 10;
        while (!done()) {
            if (PerfProbe::mediaTime() > until) return false;
            runFor(0.005);
        }
        return true;
    }
    // Keeps the main thread busy, without answering, from the moment a ping waits until it
    // has stalled `seconds` and enough(began) holds; gives the time the stall began, when the
    // one ping waiting was sent before it and answered after it, or nothing when no ping
    // came or enough() never held within the bound.
    std::optional<double> stall(double seconds, const std::function<void(double)>& busy,
                                const std::function<bool(double)>& enough = [](double) { return true; }) {
        const double until = PerfProbe::mediaTime() + 10;
        while (posted.load() <= ran)
            if (PerfProbe::mediaTime() > until) return std::nullopt;
        const double began = PerfProbe::mediaTime();
        busy(seconds);
        while (!enough(began) && PerfProbe::mediaTime() < until) busy(0.02);
        return enough(began) ? std::optional<double>(began) : std::nullopt;
    }
};

TEST(PerfSamplers, TheWatchdogTimesPingsAndCopiesStacksOnlyWhileAStallLastsAndItIsAskedTo) {
    PingedQueue pinged;
    PerfWatchdog watchdog(0.008, 0.010, pinged.queue);
    watchdog.start();
    const auto longestLatency = [&] {
        const auto latencies = watchdog.latencies();
        double longest = 0;
        for (const auto& ping : latencies) longest = std::max(longest, ping.latency);
        return longest;
    };

    // Answered at once: latencies, and never a stack.
    pinged.runFor(0.15);
    ASSERT_TRUE(pinged.pumpUntil([&] { return watchdog.latencies().size() >= 5; }));
    for (const auto& ping : watchdog.latencies()) EXPECT_LT(ping.latency, 0.5);
    EXPECT_TRUE(watchdog.stacks().empty());

    // A stall while not sampling: one long latency, no stack.
    pinged.runFor(0.02);
    ASSERT_TRUE(pinged.stall(0.2, busyFor));
    pinged.runFor(0.03);
    ASSERT_TRUE(pinged.pumpUntil([&] { return longestLatency() > 0.15; }));
    EXPECT_GT(longestLatency(), 0.15);
    EXPECT_TRUE(watchdog.stacks().empty());

    // Sampling: stacks about every 2 ms once a ping has waited 10 ms, until it is answered.
    // A loaded machine can keep the main thread from answering any ping for longer than
    // that, and such a ping is a stall too; so what holds of every stack is that its ping
    // had waited past the threshold and was not answered yet, and the stall made here has
    // its stacks. The one ping waiting when the stall began is the stall's: each ping is
    // sent only once the one before was answered.
    watchdog.sampling = true;
    const auto ofTheStall = [](const PerfStackSample& sample, double began) {
        return sample.pingSent < began && sample.time >= began;
    };
    pinged.runFor(0.02);
    const auto began = pinged.stall(0.2, perfTestBusyInOneFunction, [&](double from) {
        const auto stacks = watchdog.stacks();
        return std::any_of(stacks.begin(), stacks.end(), [&](const auto& sample) { return ofTheStall(sample, from); });
    });
    ASSERT_TRUE(began.has_value());
    pinged.runFor(0.03);
    watchdog.sampling = false;
    const auto stacks = watchdog.stacks();
    // About one every 2 ms over 190 ms on an idle machine; a loaded one runs the sampler
    // thread far less often, so only their being there is asserted.
    ASSERT_GE(std::count_if(stacks.begin(), stacks.end(), [&](const auto& sample) { return ofTheStall(sample, *began); }), 1);
    const auto latencyOf = [&](double sent) {
        const auto latencies = watchdog.latencies();
        const auto found = std::find_if(latencies.begin(), latencies.end(), [&](const auto& ping) { return ping.sent == sent; });
        return found == latencies.end() ? std::optional<double>() : found->latency;
    };
    ASSERT_TRUE(pinged.pumpUntil([&] {
        return std::all_of(stacks.begin(), stacks.end(), [&](const auto& sample) { return latencyOf(sample.pingSent).has_value(); });
    }));
    for (const auto& sample : stacks) {
        EXPECT_GT(sample.time - sample.pingSent, 0.010);
        EXPECT_FALSE(sample.frames.empty());
        // Copied before its ping was answered.
        EXPECT_GT(*latencyOf(sample.pingSent), sample.time - sample.pingSent);
        if (ofTheStall(sample, *began)) {
            EXPECT_GE(*latencyOf(sample.pingSent), 0.2);
        }
    }

    // Paused: no pings.
    watchdog.paused = true;
    pinged.runFor(0.05);
    const std::size_t before = watchdog.latencies().size();
    pinged.runFor(0.1);
    EXPECT_LE(watchdog.latencies().size(), before + 1);
    watchdog.paused = false;

    // Stopped while a ping waits: the loop ends without the answer, which cannot come while
    // the main thread is in stop(), and without recording the ping. The loop looks every
    // 2 ms; the bound is loose because a loaded machine can leave its thread unscheduled
    // for tenths of a second.
    pinged.runFor(0.02);
    const std::size_t recorded = watchdog.latencies().size();
    const double stopping = PerfProbe::mediaTime();
    ASSERT_TRUE(pinged.stall(0.03, busyFor));
    watchdog.stop();
    EXPECT_LT(PerfProbe::mediaTime() - stopping, 2.0);
    EXPECT_GT(pinged.posted.load(), pinged.ran) << "the ping still waits";
    pinged.runFor(0.01);
    EXPECT_LE(watchdog.latencies().size(), recorded + 1);
    for (const auto& ping : watchdog.latencies()) EXPECT_LT(ping.sent, stopping + 0.001);
}

// The recorders on the real event loop at 100 frames a second, with one turn busy for
// seconds from busyAt on, until quitAt (milliseconds from now).
void runWithABusyTurn(PerfFrameRecorder& frames, PerfRunLoopRecorder& loop, int busyAt, std::function<void()> turn, int quitAt) {
    platform::ui::ensureApplication();
    frames.start(100);
    loop.start();
    auto& queue = platform::MainQueue::shared();
    queue.postAfter(std::chrono::milliseconds(busyAt), std::move(turn));
    queue.postAfter(std::chrono::milliseconds(quitAt), [] { platform::ui::quitEventLoop(); });
    platform::ui::runEventLoop();
    loop.stop();
    frames.stop();
}

TEST(PerfRecorders, FramesTickAtTheRefreshRateAndALateTickShowsAsALongInterval) {
    PerfFrameRecorder frames;
    int heard = 0;
    frames.onFrame = [&] { ++heard; };
    frames.frame(1.0, 1.0 / 60);
    EXPECT_DOUBLE_EQ(frames.refreshInterval, 1.0 / 60);
    frames.frame(1.1, 0);
    EXPECT_DOUBLE_EQ(frames.refreshInterval, 1.0 / 60);
    EXPECT_EQ(heard, 2);
    frames.timestamps.clear();

    PerfRunLoopRecorder loop;
    loop.willWait(5);  // no recorded wake: no span
    EXPECT_TRUE(loop.spans.empty());

    runWithABusyTurn(frames, loop, 150, [] { busyFor(0.06); }, 400);
    EXPECT_DOUBLE_EQ(frames.refreshInterval, 0.01);
    ASSERT_GE(frames.timestamps.size(), 10u);
    double longest = 0;
    for (std::size_t i = 1; i < frames.timestamps.size(); ++i) {
        const double interval = frames.timestamps[i] - frames.timestamps[i - 1];
        // Deadlines: whole refresh intervals apart.
        EXPECT_NEAR(interval / 0.01, std::round(interval / 0.01), 1e-6);
        EXPECT_GE(interval, 0.01 - 1e-9);
        longest = std::max(longest, interval);
    }
    EXPECT_GE(longest, 0.05);

    ASSERT_FALSE(loop.spans.empty());
    double busiest = 0;
    for (const auto& span : loop.spans) {
        EXPECT_LE(span.start, span.end);
        busiest = std::max(busiest, span.end - span.start);
    }
    EXPECT_GE(busiest, 0.055);
    const std::size_t spans = loop.spans.size();
    const std::size_t stamps = frames.timestamps.size();
    platform::ui::processEvents(50);
    EXPECT_EQ(loop.spans.size(), spans);
    EXPECT_EQ(frames.timestamps.size(), stamps);
}

TEST(PerfCPU, ClocksOfTheProcessAndOfAThreadThatIsGone) {
    EXPECT_EQ(PerfCPU::taskRole(), "unknown (38)");
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    const double before = PerfCPU::threadSeconds(self);
    busyFor(0.05);
    // The thread's own CPU clock, read between two readings by its id.
    timespec own{};
    const double first = PerfCPU::threadSeconds(self);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    const double last = PerfCPU::threadSeconds(self);
    const double ownSeconds = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
    EXPECT_GT(first, before);
    EXPECT_LE(first, ownSeconds);
    EXPECT_LE(ownSeconds, last);
    // getrusage counts in ticks of the scheduler: allow one.
    EXPECT_GE(PerfCPU::processSeconds(), last - 0.01);

    pid_t gone = 0;
    std::thread([&] { gone = static_cast<pid_t>(::syscall(SYS_gettid)); busyFor(0.01); }).join();
    // join() returns once the thread has run its last code; the kernel lets go of the
    // thread a moment later (on a loaded machine, milliseconds), and until then its clock
    // still reads. The thread is gone once the kernel no longer lists it.
    const std::filesystem::path listed = fmt::format("/proc/self/task/{}", gone);
    const double bound = PerfProbe::mediaTime() + 10;
    while (std::filesystem::exists(listed) && PerfProbe::mediaTime() < bound) std::this_thread::yield();
    ASSERT_FALSE(std::filesystem::exists(listed));
    EXPECT_EQ(PerfCPU::threadSeconds(gone), 0);
    EXPECT_EQ(PerfCPU::threadSeconds(0), 0);
}

TEST(PerfCPU, SchedulerAccountsParsed) {
    struct Case {
        const char* text;
        double onCore, waiting;
        bool read;
    };
    const std::vector<Case> cases = {
        {"352034841 378933 25\n", 0.352034841, 0.000378933, true},
        {"  7 9", 7e-9, 9e-9, true},
        {"18446744073709551615 0 1", 18446744073709551615.0 / 1e9, 0, true},
        {"0 0 0", 0, 0, true},
        {"12", 0, 0, false},
        {"x 1 2", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PerfSchedulerTimes times = PerfCPU::parseSchedstat(c.text);
        EXPECT_DOUBLE_EQ(times.onCore, c.onCore);
        EXPECT_DOUBLE_EQ(times.waiting, c.waiting);
        EXPECT_EQ(times.read, c.read);
    }
    EXPECT_EQ(PerfCPU::schedulerTimes(-1).onCore, 0);
    EXPECT_FALSE(PerfCPU::schedulerTimes(-1).read);
}

// Two threads that never sleep, on one core: each runs about half the time and waits the
// other half, and neither account holds more than the time that passed.
TEST(PerfCPU, SchedulerAccountsOfThreadsSharingACore) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    struct Result {
        PerfSchedulerTimes grew;
        double ownClock = 0;
        double wall = 0;
    };
    const auto spin = [&one](Result& result) {
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const PerfSchedulerTimes before = PerfCPU::schedulerTimes(fd);
        timespec from{}, to{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
        const double start = PerfProbe::mediaTime();
        busyFor(0.3);
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
        const PerfSchedulerTimes after = PerfCPU::schedulerTimes(fd);
        result.wall = PerfProbe::mediaTime() - start;
        ::close(fd);
        result.grew = {after.onCore - before.onCore, after.waiting - before.waiting};
        result.ownClock = static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
    };
    Result a, b;
    std::thread first(spin, std::ref(a)), second(spin, std::ref(b));
    first.join();
    second.join();
    for (const Result* r : {&a, &b}) {
        // The thread's own CPU clock, read inside the account's two readings; the account
        // holds a running thread's time up to its last switch or scheduler tick.
        EXPECT_NEAR(r->grew.onCore, r->ownClock, 0.01);
        EXPECT_LE(r->grew.onCore + r->grew.waiting, r->wall + 0.005);
        EXPECT_GE(r->grew.waiting, r->wall / 5) << "it shared its core";
    }
}

// A tick the main thread held back with its own work: the stretch from the tick before
// holds that work's time on a core (the turn's own CPU clock is the oracle), and, as the
// thread never slept, the window calls it running or, on a busy core, waiting for one.
TEST(PerfRecorders, ALateFrameHoldsTheMainThreadsTimeOnACore) {
    PerfFrameRecorder frames;
    PerfRunLoopRecorder loop;
    double turnOnCore = 0;
    runWithABusyTurn(frames, loop, 100, [&turnOnCore] { turnOnCore = onCoreFor(0.05); }, 600);
    ASSERT_EQ(frames.clocks.size(), frames.timestamps.size());
    ASSERT_GE(frames.clocks.size(), 10u);
    for (std::size_t i = 1; i < frames.clocks.size(); ++i) {
        EXPECT_GE(frames.clocks[i].ticked, frames.timestamps[i]) << "a tick runs at or after its deadline";
        EXPECT_GE(frames.clocks[i].main.onCore, frames.clocks[i - 1].main.onCore);
        EXPECT_GE(frames.clocks[i].processCPU, frames.clocks[i - 1].processCPU);
    }
    PerfHarness::Recordings recordings;
    recordings.frames = frames.timestamps;
    recordings.refreshInterval = frames.refreshInterval;
    recordings.turns = loop.spans;
    recordings.clocks = frames.clocks;
    const PerfHarness::Window w = PerfHarness::window(recordings, frames.timestamps.front(), 1, 0, 0);
    // Other drops may come on a busy machine; the turn's is the one that holds it.
    const auto held = std::max_element(w.drops.begin(), w.drops.end(), [](const auto& a, const auto& b) { return a.longestTurn < b.longestTurn; });
    ASSERT_NE(held, w.drops.end());
    ASSERT_GE(held->longestTurn, 0.05);
    ASSERT_TRUE(held->clocked);
    // The account of a running thread lags by up to a scheduler tick (4 ms at 250 Hz) at
    // each reading; the tick's own work around the turn is far less.
    const double ticks = 0.008;
    EXPECT_NEAR(held->onCore, turnOnCore, ticks);
    const double asleep = held->between - held->onCore - held->waiting;
    EXPECT_LE(asleep, frames.refreshInterval + ticks) << "it slept no longer than the wait for the turn";
    EXPECT_GE(asleep, -ticks);
    const auto expected = held->onCore >= held->waiting ? PerfHarness::DropCause::running : PerfHarness::DropCause::waitingForCore;
    EXPECT_EQ(PerfHarness::dropCause(*held, frames.refreshInterval), expected)
        << "on a core " << held->onCore << ", waiting " << held->waiting << ", in " << held->between;
}

}  // namespace
}  // namespace quillbay
