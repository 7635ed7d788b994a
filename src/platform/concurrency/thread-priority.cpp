#include "platform/concurrency/thread-priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace platform {

void lowerCurrentThreadPriority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

}  // namespace platform
