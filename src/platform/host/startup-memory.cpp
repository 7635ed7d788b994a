#include "platform/host/startup-memory.hpp"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace platform {

namespace {

struct Range {
    std::uintptr_t start = 0, end = 0;
};

struct ProgramSegments {
    std::vector<Range> readOnly;  // whole pages only
    Range relro;                  // written by the loader, then made read-only
    bool textRelocated = false;
};

bool tracedByADebugger() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) return line.find_first_not_of(" \t0", 10) != std::string::npos;
    }
    return false;
}

ProgramSegments segmentsOf(const dl_phdr_info& info) {
    ProgramSegments segments;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int index = 0; index < info.dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info.dlpi_phdr[index];
        const std::uintptr_t start = info.dlpi_addr + header.p_vaddr;
        const std::uintptr_t end = start + header.p_memsz;
        if (header.p_type == PT_GNU_RELRO) segments.relro = {start, end};
        if (header.p_type == PT_LOAD && !(header.p_flags & PF_W)) {
            // Inward to whole pages: a page shared with a neighbouring segment is left alone.
            const Range whole{(start + page - 1) / page * page, end / page * page};
            if (whole.start < whole.end) segments.readOnly.push_back(whole);
        }
        if (header.p_type == PT_DYNAMIC) {
            for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(start); entry->d_tag != DT_NULL; ++entry) {
                if (entry->d_tag == DT_TEXTREL || (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL))) {
                    segments.textRelocated = true;
                }
            }
        }
    }
    return segments;
}

std::size_t releaseSegments(const ProgramSegments& segments) {
    if (segments.textRelocated) return 0;
    std::size_t released = 0;
    for (const Range& range : segments.readOnly) {
        // Pages the loader wrote would go back to the file's unrelocated bytes.
        if (range.start < segments.relro.end && segments.relro.start < range.end) continue;
        // Never written, the pages are the file's own: dropping them loses nothing.
        if (::madvise(reinterpret_cast<void*>(range.start), range.end - range.start, MADV_DONTNEED) == 0) {
            released += range.end - range.start;
        }
    }
    return released;
}

// The first object dl_iterate_phdr reports is the program itself.
int collectProgram(dl_phdr_info* info, std::size_t, void* data) {
    *static_cast<std::optional<ProgramSegments>*>(data) = segmentsOf(*info);
    return 1;
}

}  // namespace

StartupMemoryRelease releaseStartupMemory() {
    StartupMemoryRelease release;
    std::optional<ProgramSegments> program;
    if (!tracedByADebugger()) dl_iterate_phdr(collectProgram, &program);
    release.heapTrimmed = ::malloc_trim(0) != 0;
    // The program's own pages go last: the walk reads its headers, and all that runs after is
    // the way back to the caller.
    if (program) release.programBytes = releaseSegments(*program);
    return release;
}

}  // namespace platform
