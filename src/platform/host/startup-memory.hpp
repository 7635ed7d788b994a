#pragma once
// Gives back, once start-up is over, memory that only start-up used: the program file's
// read-only pages (the relocations the loader read, the unwind tables the start's errors
// walked, code and tables that ran once), those of the shared libraries named whose code
// only the start ran, and the heap's free pages. The files' pages stay in the page cache and
// fault back in, unchanged, on their next use.

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

struct StartupMemoryRelease {
    std::size_t programBytes = 0;  // bytes of the program's read-only segments let go, resident or not
    std::size_t libraryBytes = 0;  // the same of the libraries named
    bool heapTrimmed = false;      // the allocator returned free pages to the system
};

// libraries: the names of shared libraries as their files begin ("libpulse" names
// libpulse.so.0, not libpulsecommon-16.1.so). Their relocated data stays. Leaves every
// file's pages alone while a debugger traces the process (its breakpoints are private copies
// of those pages), and a file's when the loader wrote into its code.
StartupMemoryRelease releaseStartupMemory(const std::vector<std::string>& libraries = {});

}  // namespace platform
