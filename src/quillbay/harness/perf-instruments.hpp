#pragma once
// The instruments of the performance harness that watch the main thread: a frame recorder
// fed by a display link, a recorder of the main loop's busy turns, CPU clocks, percentiles,
// and two samplers on threads of their own, the watchdog (ping latency, stacks while a ping
// waits too long) and the profiler (stacks at a fixed period). Nothing here runs in a
// normal start. Times are media-clock seconds (PerfProbe::mediaTime).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
class MainQueue;
}
namespace platform::ui {
class DisplayLink;
class EventLoopObserver;
}  // namespace platform::ui

namespace quillbay {

// A thread's time on a core and its time runnable but waiting for one, from the scheduler's
// own accounts (/proc/.../schedstat), in seconds since the thread started. A running thread's
// account holds its time up to its last switch or scheduler tick.
struct PerfSchedulerTimes {
    double onCore = 0;
    double waiting = 0;
    bool read = false;  // false without an account (no file, a failed read, a text not parsed)
};

// Stamps every display frame, in arrival order.
class PerfFrameRecorder {
public:
    // The clocks as a frame's tick ran, one per stamp.
    struct Clocks {
        double ticked = 0;        // media clock (the stamp is the deadline the tick passed)
        PerfSchedulerTimes main;  // the main thread's, which runs the ticks
        double processCPU = 0;    // seconds on a core of all the process's threads
    };

    PerfFrameRecorder();
    ~PerfFrameRecorder();
    PerfFrameRecorder(const PerfFrameRecorder&) = delete;
    PerfFrameRecorder& operator=(const PerfFrameRecorder&) = delete;

    // The display link's action: one frame of its timestamp and duration.
    void frame(double timestamp, double duration);
    // Ticks on a display link at the refresh rate from now until stop().
    void start(double framesPerSecond);
    void stop();
    platform::ui::DisplayLink* link() { return link_.get(); }

    std::vector<double> timestamps;  // room for 200,000 reserved
    std::vector<Clocks> clocks;      // as many as timestamps once started (none for frames fed by hand)
    double refreshInterval = 1.0 / 120;  // seconds per frame as the link last said
    std::function<void()> onFrame;  // after each frame is stamped

private:
    std::unique_ptr<platform::ui::DisplayLink> link_;
    int mainSchedstat_ = -1;  // the main thread's account, kept open: one read a frame
};

// Every stretch in which the main loop is awake, from waking to getting ready to wait.
class PerfRunLoopRecorder {
public:
    struct Span {
        double start;
        double end;
    };

    PerfRunLoopRecorder();
    ~PerfRunLoopRecorder();
    PerfRunLoopRecorder(const PerfRunLoopRecorder&) = delete;
    PerfRunLoopRecorder& operator=(const PerfRunLoopRecorder&) = delete;

    void start();
    // Stops observing; the spans stay.
    void stop();
    // What the observers do, on the main thread.
    void woke(double now);
    void willWait(double now);

    std::vector<Span> spans;  // room for 400,000 reserved
    double wokeAt = 0;  // 0: no open stretch

private:
    std::unique_ptr<platform::ui::EventLoopObserver> observer_;
};

struct PerfCPU {
    // Linux gives a process no task role: "unknown (38)" (ENOSYS).
    static std::string taskRole();
    // CPU seconds (user and system) of a thread by its kernel id; 0 for a thread that is gone.
    static double threadSeconds(pid_t thread);
    // CPU seconds (user and system) of the whole process.
    static double processSeconds();
    // The account of the thread whose schedstat file is open as fd, read again from its
    // start; zeros when it cannot be read.
    static PerfSchedulerTimes schedulerTimes(int fd);
    // The file's text: nanoseconds on a core, nanoseconds waiting, time slices; zeros for a
    // text that does not start with two numbers.
    static PerfSchedulerTimes parseSchedstat(std::string_view text);
};

struct PerfStats {
    // The p-th percentile (0...100), interpolated linearly between the two nearest ranks;
    // 0 for no values.
    static double percentile(std::vector<double> values, double p);
};

struct PerfStackSample {
    double time;      // when the copy began
    double pingSent;  // the waiting ping's send time (the profiler's: time)
    std::vector<std::uint64_t> frames;  // innermost first: the program counter, then return addresses
};

// The main thread as the samplers stop it: its kernel id and the bounds of its stack, taken
// on the main thread itself.
class PerfMainThread {
public:
    // Stops the process when called off the main thread.
    PerfMainThread();
    pid_t thread() const { return thread_; }
    std::uintptr_t stackLow() const { return stackLow_; }
    std::uintptr_t stackHigh() const { return stackHigh_; }
    // Interrupts the main thread with a signal whose handler copies its stack into a slot
    // made in advance (allocating, locking and logging nothing) and wakes this thread. Waits
    // 2 ms at most; none when the handler did not answer in time. Not from the main thread.
    std::optional<std::vector<std::uint64_t>> copyStack() const;

private:
    pid_t thread_;
    std::uintptr_t stackLow_;
    std::uintptr_t stackHigh_;
};

// The frame-pointer walk of a stopped thread: pc and (where the processor has one) the link
// register first, then one return address per frame, at most capacity addresses. It stops
// at a frame pointer outside [low, high - 16], not a multiple of 8, whose return address is
// 0, or whose next frame pointer does not grow. Addresses are masked to their low 47 bits.
int perfWalkFrames(std::uint64_t pc, const std::uint64_t* linkRegister, std::uintptr_t framePointer, std::uintptr_t low,
                   std::uintptr_t high, std::uint64_t* out, int capacity);

// A sampler's own thread: started once under a name, stopped for good.
class PerfSamplerThread {
public:
    PerfSamplerThread() = default;
    ~PerfSamplerThread() { stop(); }
    PerfSamplerThread(const PerfSamplerThread&) = delete;
    PerfSamplerThread& operator=(const PerfSamplerThread&) = delete;

    void start(const char* name, std::function<void()> loop);
    // Asks the loop to end and waits for it.
    void stop();
    bool running() const { return running_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> running_{false};
    bool started_ = false;
    std::thread thread_;
};

// Pings the main thread every interval and keeps how long each ping waited; while sampling,
// a ping waiting longer than stallThreshold has the main thread's stack copied about every
// 2 ms until it is answered. Made on the main thread.
class PerfWatchdog {
public:
    struct Latency {
        double sent;
        double latency;
    };

    PerfWatchdog(double interval, double stallThreshold, platform::MainQueue& queue);
    ~PerfWatchdog();
    PerfWatchdog(const PerfWatchdog&) = delete;
    PerfWatchdog& operator=(const PerfWatchdog&) = delete;

    // The thread "perf-watchdog"; a stopped watchdog is not started again.
    void start();
    // Ends the loop within one 2 ms slice and waits for it.
    void stop();

    std::vector<Latency> latencies() const;
    std::vector<PerfStackSample> stacks() const;

    const double interval;
    const double stallThreshold;
    std::atomic<bool> sampling{false};
    std::atomic<bool> paused{false};

private:
    void loop();

    platform::MainQueue& queue_;
    PerfMainThread main_;
    mutable std::mutex lock_;
    std::vector<Latency> latencies_;
    std::vector<PerfStackSample> stacks_;
    PerfSamplerThread thread_;  // last: stopped before the rest goes
};

// Copies the main thread's stack every interval while active. Made on the main thread.
class PerfProfiler {
public:
    explicit PerfProfiler(double interval);
    ~PerfProfiler();
    PerfProfiler(const PerfProfiler&) = delete;
    PerfProfiler& operator=(const PerfProfiler&) = delete;

    // The thread "perf-profiler"; a stopped profiler is not started again.
    void start();
    void stop();

    std::vector<PerfStackSample> samples() const;

    const double interval;
    std::atomic<bool> active{false};

private:
    void loop();

    PerfMainThread main_;
    mutable std::mutex lock_;
    std::vector<PerfStackSample> samples_;
    PerfSamplerThread thread_;  // last: stopped before the rest goes
};

}  // namespace quillbay
