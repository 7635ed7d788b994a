#pragma once
// Work that must not keep other threads of the process waiting: background work that nobody
// waits for gives way to every other thread; work handed over by a thread that serves input
// (a window's drawing) never takes the core from the thread that handed it over, which
// takes its core back as soon as it is woken.

namespace platform {

// Lowers the calling thread's scheduling priority (nice 10); it stays lowered for the
// thread's life.
void lowerCurrentThreadPriority();

// The calling thread keeps its share of the processor, but a wake of it never takes a core
// from a thread running there (SCHED_BATCH), and, on kernels from 6.12 (older ones ignore
// the slice), a wake of another thread there takes the core from it as soon as the woken
// thread is due (its slice is longer than any thread's default): the thread that woke it
// reaches its wait, and its timers and input on time, as it would with a core to spare.
// For the thread's life; threads it starts keep SCHED_BATCH but get the default slice.
void neverPreemptOnWake();

// For the thread that serves input and timers: a slice far shorter than the default
// (kernels from 6.12 on; older ones ignore it), so that woken while a thread with a longer
// one has its core (the painting thread drawing ahead), it takes the core at once when it
// is due rather than when that thread's slice is over. Its policy and nice value stay;
// threads it starts get the default slice. For the thread's life.
void takeCoreOnWake();

}  // namespace platform
