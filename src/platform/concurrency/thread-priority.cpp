#include "platform/concurrency/thread-priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void lowerCurrentThreadPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

void neverPreemptOnWake() {
    // The nice value stays as it was (a policy change alone leaves it).
    const sched_param none{};
    ::sched_setscheduler(0, SCHED_BATCH, &none);
}

}  // namespace platform
