/*
 * Measures how the main thread spends its time, in two ways. The recorders append to plain
 * vectors, without a lock, from callbacks of the display link and the event loop. The samplers run
 * on threads of their own and ask PerfMainThread for a stack: the request goes through one
 * process-wide slot and a signal to the main thread, whose handler walks the frame pointers and
 * wakes the sampler through a semaphore. Finished samples go into vectors behind a lock, and
 * readers get copies. Samplers must be made on the main thread, because the stack bounds are taken
 * there.
 */
#include "quillbay/harness/perf-instruments.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/display-link.hpp"
#include "quillbay/program/perf-probe.hpp"

namespace quillbay {

namespace {

double now() { return PerfProbe::mediaTime(); }

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1'000'000; }

void sleepSeconds(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(s * 1'000'000)));
}

}  // namespace

PerfFrameRecorder::PerfFrameRecorder() {
    timestamps.reserve(200'000);
    clocks.reserve(200'000);
}

PerfFrameRecorder::~PerfFrameRecorder() {
    if (mainSchedstat_ >= 0) ::close(mainSchedstat_);
}

void PerfFrameRecorder::frame(double timestamp, double duration) {
    timestamps.push_back(timestamp);
    // Read before anything else of the tick, so that what the tick itself costs counts in
    // the next interval, as a late tick would.
    if (link_) clocks.push_back({now(), PerfCPU::schedulerTimes(mainSchedstat_), PerfCPU::processSeconds()});
    // A frame without a positive duration leaves the last known interval in place.
    if (duration > 0) refreshInterval = duration;
    if (onFrame) onFrame();
}

// /proc/thread-self is resolved when the file is opened, so later reads keep giving the account of
// the thread that first called start(). The descriptor outlives stop() and is closed by the
// destructor.
void PerfFrameRecorder::start(double framesPerSecond) {
    // The link ticks on the thread that makes it.
    if (mainSchedstat_ < 0) mainSchedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    link_ = std::make_unique<platform::ui::DisplayLink>(
        framesPerSecond, [this](const platform::ui::DisplayLink& link) { frame(link.timestamp(), link.duration()); });
}

void PerfFrameRecorder::stop() {
    if (!link_) return;
    link_->invalidate();
    link_.reset();
}

PerfRunLoopRecorder::PerfRunLoopRecorder() { spans.reserve(400'000); }
PerfRunLoopRecorder::~PerfRunLoopRecorder() = default;

void PerfRunLoopRecorder::start() {
    observer_ = std::make_unique<platform::ui::EventLoopObserver>([this] { woke(now()); }, [this] { willWait(now()); });
}

void PerfRunLoopRecorder::stop() { observer_.reset(); }

void PerfRunLoopRecorder::woke(double at) { wokeAt = at; }

void PerfRunLoopRecorder::willWait(double at) {
    // Observing that starts in the middle of a turn sees a wait with no wake before it; the
    // beginning of that stretch is unknown, so it is dropped. Resetting wokeAt below keeps a
    // second wait in a row from adding a span.
    if (wokeAt <= 0) return;
    spans.push_back({wokeAt, at});
    wokeAt = 0;
}

std::string PerfCPU::taskRole() { return "unknown (" + std::to_string(ENOSYS) + ")"; }

double PerfCPU::threadSeconds(pid_t thread) {
    // The kernel's clock of one thread by its id, as pthread_getcpuclockid makes it; a
    // thread that is gone gives EINVAL rather than another thread's time.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(thread) << 3) | 6);
    // For thread 1000 the clock id is -8002: ~1000 is -1001, the shift makes it -8008, and the low
    // bits add 6. Id 0 would mean the calling thread in this encoding, so it is turned away before
    // the call.
    timespec t{};
    if (thread <= 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double PerfCPU::processSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

PerfSchedulerTimes PerfCPU::schedulerTimes(int fd) {
    char text[96];
    // Reading at offset 0 gets fresh numbers from the open file without a seek. A negative fd, an
    // error and an empty read all end in the default result, whose read flag is false.
    const ssize_t read = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
    if (read <= 0) return {};
    return parseSchedstat(std::string_view(text, static_cast<std::size_t>(read)));
}

PerfSchedulerTimes PerfCPU::parseSchedstat(std::string_view text) {
    std::uint64_t values[2] = {0, 0};
    std::size_t at = 0;
    // from_chars skips no blanks, so the loop does. "1500000000 250000000 42" gives 1.5 s on a
    // core and 0.25 s waiting; the third number is not looked at. A number too large for 64 bits
    // counts as an error too.
    for (std::uint64_t& value : values) {
        while (at < text.size() && text[at] == ' ') ++at;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
        if (error != std::errc()) return {};
        at = static_cast<std::size_t>(end - text.data());
    }
    return {static_cast<double>(values[0]) / 1e9, static_cast<double>(values[1]) / 1e9, true};
}

// Takes the values by copy, so sorting leaves the caller's order alone. For {10, 20, 30, 40} and p
// = 90 the position is 2.7, which gives 30 + 0.7 * 10 = 37. At p = 100 lo is already the last
// index, and the min keeps hi there. p must lie within 0...100, or the index leaves the vector.
double PerfStats::percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double position = p / 100 * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(position));
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (position - static_cast<double>(lo)) * (values[hi] - values[lo]);
}

int perfWalkFrames(std::uint64_t pc, const std::uint64_t* linkRegister, std::uintptr_t fp, std::uintptr_t low,
                   std::uintptr_t high, std::uint64_t* out, int capacity) {
    constexpr std::uint64_t mask = 0x7FFF'FFFF'FFFF;
    int n = 0;
    if (n < capacity) out[n++] = pc & mask;
    // The link register holds the caller of a function that has not stored its return address yet.
    // Later in a function it can repeat the first frame's return address, so neighbouring entries
    // may be equal.
    if (linkRegister && n < capacity) out[n++] = *linkRegister & mask;
    while (n < capacity) {
        // A frame is two words, the caller's frame pointer and the return address, so 16 bytes
        // must fit below high. With high = 0x2000, 0x1FF0 is read and 0x1FF8 is not. fp > high is
        // tested before the unsigned subtraction, which would otherwise wrap round.
        if (fp == 0 || fp < low || fp % 8 != 0 || fp > high || high - fp < 16) break;
        const auto* frame = reinterpret_cast<const std::uint64_t*>(fp);
        const std::uint64_t returnAddress = frame[1] & mask;
        if (returnAddress == 0) break;
        out[n++] = returnAddress;
        const std::uintptr_t next = static_cast<std::uintptr_t>(frame[0]);
        // Callers lie at higher addresses, so a pointer that does not grow ends the walk; this
        // also rules out an endless loop over a damaged chain. The address of the current frame
        // has been kept by then.
        if (next <= fp) break;
        fp = next;
    }
    return n;
}

namespace {

constexpr int stackCapacity = 256;

// The one request a sampler makes of the signal handler at a time (samplers take turns).
// state: 0 idle, 1 asked, 2 the handler copying, 3 copied.
struct StackSlot {
    std::atomic<int> state{0};
    // The plain fields below change hands through state and the semaphore: the sampler writes the
    // bounds before it stores 1, and reads frames and count only after the handler's post.
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uint64_t frames[stackCapacity];
    int count = 0;
    sem_t copied;
    std::mutex turn;  // held by the asking sampler only, never by the handler
};

StackSlot& slot() {
    // Never freed, so a signal that comes late still finds it. copyStack() calls slot() before it
    // sends the signal, so the handler answering it does not have to build the slot.
    static StackSlot* instance = [] {
        auto* made = new StackSlot;
        ::sem_init(&made->copied, 0, 0);
        return made;
    }();
    return *instance;
}

// A function because SIGRTMAX is not a compile-time constant in glibc.
int sampleSignal() { return SIGRTMAX - 3; }

// Async-signal-safe: atomics, reads of the interrupted thread's own stack and sem_post.
void onSampleSignal(int, siginfo_t*, void* context) {
    StackSlot& s = slot();
    int asked = 1;
    // Only a request still standing at 1 is taken. A signal that arrives after the sampler gave up
    // finds 0 and leaves the slot alone.
    if (!s.state.compare_exchange_strong(asked, 2, std::memory_order_acquire)) return;
    // The interrupted code may be about to read errno, which sem_post can change.
    const int savedErrno = errno;
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    const auto pc = static_cast<std::uint64_t>(machine->gregs[REG_RIP]);
    const auto fp = static_cast<std::uintptr_t>(machine->gregs[REG_RBP]);
    const auto sp = static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
    const std::uint64_t* linkRegister = nullptr;
#elif defined(__aarch64__)
    const std::uint64_t pc = machine->pc;
    const auto fp = static_cast<std::uintptr_t>(machine->regs[29]);
    const auto sp = static_cast<std::uintptr_t>(machine->sp);
    const std::uint64_t* linkRegister = &machine->regs[30];
#else
#error "no stack sampling for this processor"
#endif
    // Nothing below the stack pointer is known to be mapped.
    s.count = perfWalkFrames(pc, linkRegister, fp, std::max(s.low, sp), s.high, s.frames, stackCapacity);
    s.state.store(3, std::memory_order_release);
    ::sem_post(&s.copied);
    errno = savedErrno;
}

void installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onSampleSignal;
        // SA_RESTART resumes many system calls that the sampling interrupts, so the main thread
        // sees fewer EINTR results. SA_ONSTACK uses an alternate signal stack if the thread has
        // set one.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(sampleSignal(), &action, nullptr);
    });
}

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

void PerfSamplerThread::start(const char* name, std::function<void()> loop) {
    if (started_) return;
    started_ = true;
    // Set before the thread exists, or the loop could see false and end at once. started_ is never
    // cleared, so a later start() does nothing.
    running_ = true;
    thread_ = std::thread(std::move(loop));
    ::pthread_setname_np(thread_.native_handle(), name);
}

void PerfSamplerThread::stop() {
    running_ = false;
    // The joinable test makes a second stop(), such as the destructor's, harmless. The loop itself
    // must not call this, since a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
}

PerfMainThread::PerfMainThread() : thread_(currentThread()) {
    // On Linux the main thread's id equals the process id.
    if (thread_ != ::getpid()) {
        std::fputs("perf: a sampler must be made on the main thread\n", stderr);
        std::abort();
    }
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) != 0 || ::pthread_attr_getstack(&attributes, &low, &size) != 0) {
        std::fputs("perf: the main thread's stack is unknown\n", stderr);
        std::abort();
    }
    ::pthread_attr_destroy(&attributes);
    stackLow_ = reinterpret_cast<std::uintptr_t>(low);
    stackHigh_ = stackLow_ + size;
    // Must come before the first copyStack(): the default action of a real-time signal ends the
    // process.
    installHandler();
}

std::optional<std::vector<std::uint64_t>> PerfMainThread::copyStack() const {
    StackSlot& s = slot();
    // Held until the frames are copied out, so the watchdog and the profiler cannot overwrite each
    // other's request.
    std::lock_guard turn(s.turn);
    s.low = stackLow_;
    s.high = stackHigh_;
    s.state.store(1, std::memory_order_release);
    if (::syscall(SYS_tgkill, ::getpid(), thread_, sampleSignal()) != 0) {
        s.state.store(0);
        return std::nullopt;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The deadline is absolute, so retrying after EINTR does not lengthen the wait. The
    // nanoseconds must stay below one second: 999'000'000 becomes 1'001'000'000, which is carried
    // to 1'000'000 and one more second.
    deadline.tv_nsec += 2'000'000;
    if (deadline.tv_nsec >= 1'000'000'000) deadline.tv_nsec -= 1'000'000'000, ++deadline.tv_sec;
    while (::sem_clockwait(&s.copied, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == EINTR) continue;
        int asked = 1;
        // Taking the request back works only while the handler has not claimed it. Otherwise its
        // post must be consumed below, or the next request would wake on it before its own frames
        // were ready.
        if (s.state.compare_exchange_strong(asked, 0)) return std::nullopt;
        // The handler took the request just now: it posts within microseconds.
        while (::sem_wait(&s.copied) != 0 && errno == EINTR) {
        }
        s.state.store(0);
        return std::nullopt;
    }
    // Allocated here and not in the handler, which may have interrupted the allocator. The slot
    // goes back to 0 only after the copy.
    std::vector<std::uint64_t> frames(s.frames, s.frames + s.count);
    s.state.store(0);
    return frames;
}

namespace {

struct PingReply {
    std::atomic<bool> answering{false};  // set before the answer reads the clock
    std::atomic<double> time{0};
    std::binary_semaphore answered{0};
};

}  // namespace

PerfWatchdog::PerfWatchdog(double interval, double stallThreshold, platform::MainQueue& queue)
    : interval(interval), stallThreshold(stallThreshold), queue_(queue) {
    latencies_.reserve(100'000);
    stacks_.reserve(20'000);
}

PerfWatchdog::~PerfWatchdog() { stop(); }
void PerfWatchdog::start() { thread_.start("perf-watchdog", [this] { loop(); }); }
void PerfWatchdog::stop() { thread_.stop(); }

std::vector<PerfWatchdog::Latency> PerfWatchdog::latencies() const {
    std::lock_guard hold(lock_);
    return latencies_;
}

std::vector<PerfStackSample> PerfWatchdog::stacks() const {
    std::lock_guard hold(lock_);
    return stacks_;
}

void PerfWatchdog::loop() {
    while (thread_.running()) {
        if (paused.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const double sent = now();
        // Shared with the posted closure, because the loop may end before the main thread gets
        // round to answering.
        auto reply = std::make_shared<PingReply>();
        queue_.post([reply] {
            reply->answering = true;
            reply->time = now();
            reply->answered.release();
        });
        bool answered = false;
        while (!(answered = reply->answered.try_acquire_for(std::chrono::milliseconds(2)))) {
            // Stopping during a stall records no latency for the open ping, though stacks already
            // taken for it stay.
            if (!thread_.running()) break;
            if (sampling.load(std::memory_order_relaxed) && now() - sent > stallThreshold) {
                const double time = now();
                auto frames = main_.copyStack();
                // The main thread may answer between the wait above and the copy: a stack
                // copied once the answer began shows what ran after the stall, so it goes.
                // The answer marks itself before it reads the clock, so every stack kept
                // was copied before the answer's time.
                if (frames && !reply->answering.load()) {
                    std::lock_guard hold(lock_);
                    // sent equals the Latency entry's sent once the ping is answered, which ties
                    // the stacks to their stall.
                    stacks_.push_back({time, sent, std::move(*frames)});
                }
            }
        }
        if (!answered) break;
        {
            std::lock_guard hold(lock_);
            latencies_.push_back({sent, reply->time.load() - sent});
        }
        // The interval counts from the sending. With 0.1 s, a ping answered after 0.03 s leaves
        // 0.07 s to sleep; one answered after 0.25 s leaves a negative rest, so the next goes out
        // at once, and missed pings are not made up.
        sleepSeconds(sent + interval - now());
    }
}

PerfProfiler::PerfProfiler(double interval) : interval(interval) { samples_.reserve(200'000); }

PerfProfiler::~PerfProfiler() { stop(); }
void PerfProfiler::start() { thread_.start("perf-profiler", [this] { loop(); }); }
void PerfProfiler::stop() { thread_.stop(); }

std::vector<PerfStackSample> PerfProfiler::samples() const {
    std::lock_guard hold(lock_);
    return samples_;
}

void PerfProfiler::loop() {
    while (thread_.running()) {
        if (active.load(std::memory_order_relaxed)) {
            const double time = now();
            if (auto frames = main_.copyStack()) {
                std::lock_guard hold(lock_);
                samples_.push_back({time, time, std::move(*frames)});
            }
        }
        // The sleep follows the copy, so samples lie interval plus the copying time apart. stop()
        // may have to wait for this sleep to finish.
        sleepSeconds(interval);
    }
}

}  // namespace quillbay
