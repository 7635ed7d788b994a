#include "platform/concurrency/thread-priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace platform {

namespace {

// The kernel's struct sched_attr (glibc declares no sched_setattr before 2.41).
struct SchedulingAttributes {
    std::uint32_t size = sizeof(SchedulingAttributes);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;  // for a fair policy: the slice, in nanoseconds
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};
static_assert(sizeof(SchedulingAttributes) == 48, "the kernel's first version of the struct");

// Threads this one starts go back to the default slice (and, were it below 0, to nice 0);
// they keep SCHED_BATCH and a nice value above 0.
constexpr std::uint64_t resetOnFork = 0x01;

// Longer than the slice the kernel gives a thread by default: at most 3 ms (its base of
// 0.7 or 0.75 ms times 1 + log2 of the cores, counted up to eight).
constexpr std::uint64_t handedOverSliceNanoseconds = 6'000'000;

// The kernel's base slice, a quarter of its default on eight cores or more. Under Xvfb, a
// recording's main thread waited 4-5 ms at a time behind the painting thread with the
// default slice, and never 3 ms with this one.
constexpr std::uint64_t servingSliceNanoseconds = 700'000;

}  // namespace

void lowerCurrentThreadPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

void neverPreemptOnWake() {
    // The nice value stays as it was (a policy change alone leaves it).
    SchedulingAttributes attributes;
    attributes.policy = SCHED_BATCH;
    attributes.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // A thread woken with a shorter slice than the running one's takes the core at once
    // (kernels from 6.12 on): the thread that handed the work over gets its core back
    // when its timer or input wakes it, rather than at the end of this thread's slice.
    attributes.runtime = handedOverSliceNanoseconds;
    attributes.flags = resetOnFork;
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) == 0) return;
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_BATCH | SCHED_RESET_ON_FORK, &none);
}

void takeCoreOnWake() {
    // Its policy and nice value stay; a real-time thread has no slice to shorten.
    const int policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    if (policy != SCHED_OTHER && policy != SCHED_BATCH) return;
    SchedulingAttributes attributes;
    attributes.policy = static_cast<std::uint32_t>(policy);
    attributes.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    attributes.runtime = servingSliceNanoseconds;
    attributes.flags = resetOnFork;
    // Older kernels refuse a slice (or ignore it): the thread keeps the default.
    (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace platform
