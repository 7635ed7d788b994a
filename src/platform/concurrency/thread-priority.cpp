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

}  // namespace platform
