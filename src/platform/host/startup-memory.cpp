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
#include <string_view>
#include <vector>

namespace platform {

namespace {

struct Range {
    std::uintptr_t start = 0, end = 0;
};

struct ObjectSegments {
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

ObjectSegments segmentsOf(const dl_phdr_info& info) {
    ObjectSegments segments;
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

std::size_t releaseSegments(const ObjectSegments& segments) {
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

// Whether a loaded object's file is one of the libraries named: its file name is the name
// followed by ".so" or by a version ("-16.1.so").
bool named(const char* path, const std::vector<std::string>& libraries) {
    const std::string_view file = std::string_view(path).substr(std::string_view(path).rfind('/') + 1);
    for (const std::string& library : libraries) {
        if (file.size() > library.size() && file.compare(0, library.size(), library) == 0 &&
            (file.compare(library.size(), 3, ".so") == 0 || file[library.size()] == '-')) {
            return true;
        }
    }
    return false;
}

struct Walk {
    const std::vector<std::string>* libraries;
    StartupMemoryRelease* release;
    std::optional<ObjectSegments> program;
};

// The first object dl_iterate_phdr reports is the program itself.
int releaseLibrary(dl_phdr_info* info, std::size_t, void* data) {
    auto& walk = *static_cast<Walk*>(data);
    if (!walk.program) {
        walk.program = segmentsOf(*info);
    } else if (info->dlpi_name && named(info->dlpi_name, *walk.libraries)) {
        walk.release->libraryBytes += releaseSegments(segmentsOf(*info));
    }
    return 0;
}

}  // namespace

StartupMemoryRelease releaseStartupMemory(const std::vector<std::string>& libraries) {
    StartupMemoryRelease release;
    Walk walk{&libraries, &release, std::nullopt};
    if (!tracedByADebugger()) dl_iterate_phdr(releaseLibrary, &walk);
    release.heapTrimmed = ::malloc_trim(0) != 0;
    // The program's own pages go last: the walk reads its headers, and all that runs after is
    // the way back to the caller.
    if (walk.program) release.programBytes = releaseSegments(*walk.program);
    return release;
}

}  // namespace platform
