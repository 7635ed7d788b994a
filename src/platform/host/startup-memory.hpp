#pragma once
// Gives back, once start-up is over, memory that only start-up used: the program file's
// read-only pages (the relocations the loader read, the unwind tables the start's errors
// walked, code and tables that ran once) and the heap's free pages. The file's pages stay
// in the page cache and fault back in, unchanged, on their next use.

#include <cstddef>

namespace platform {

struct StartupMemoryRelease {
    std::size_t programBytes = 0;  // bytes of the program's read-only segments let go, resident or not
    bool heapTrimmed = false;      // the allocator returned free pages to the system
};

// Leaves the program's pages alone while a debugger traces the process (its breakpoints are
// private copies of those pages) or when the loader wrote into its code.
StartupMemoryRelease releaseStartupMemory();

}  // namespace platform
