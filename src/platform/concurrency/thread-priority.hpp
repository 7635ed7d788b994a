#pragma once
// Background work that nobody waits for: the calling thread gives way to every other
// thread of the process.

namespace platform {

// Lowers the calling thread's scheduling priority (nice 10); it stays lowered for the
// thread's life.
void lowerCurrentThreadPriority();

}  // namespace platform
