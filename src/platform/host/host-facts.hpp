#pragma once
// Facts about this machine and process from /proc, sysconf, uname and /etc/os-release.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct HostFacts {
    std::string operatingSystem = "Linux";
    std::string operatingSystemVersion;  // distribution and kernel release, for people
    std::string architecture;  // what this program is built for ("x86_64", "arm64")
    std::optional<std::string> processorName;  // as /proc/cpuinfo names it
    std::optional<std::string> machineModel;  // the firmware's product or board name
    long activeProcessors = 0;  // online now
    long processors = 0;  // configured
    std::uint64_t physicalMemoryBytes = 0;
    bool isTranslated = false;  // runs under a translator for another processor family
};

HostFacts currentHostFacts();
// currentHostFacts().operatingSystemVersion alone, without reading the processors' table
// (which the kernel builds afresh, at a cost that grows with their number).
std::string currentOperatingSystemVersion();

// Memory of the current process, in bytes; a figure the kernel does not give is absent.
struct ProcessMemory {
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> peakResidentBytes;
    std::optional<std::uint64_t> privateBytes;  // anonymous memory, resident or swapped out
};

ProcessMemory currentProcessMemory();
// Starts the process's resident peak (peakResidentBytes) afresh from its present size, so
// that one stretch of work can be measured after another in the same process; false where
// the kernel does not allow it.
bool resetPeakResident();

// When this process started, as seconds since 1970-01-01 UTC, to the kernel's clock tick
// (rounded down, so never later than the true start); none when /proc cannot tell.
std::optional<double> processStartTime();

// The system's version as os-release's VERSION_ID gives it, as [major, minor, patch] with
// missing pieces 0 ("12" gives [12, 0, 0]); empty when it is absent or not dotted numbers.
std::vector<std::int64_t> systemVersionNumbers();

// The parsers behind the above, over the text of the files they read.
std::optional<std::string> osReleasePrettyName(std::string_view osRelease);
std::vector<std::int64_t> osReleaseVersionNumbers(std::string_view osRelease);
std::optional<std::string> cpuinfoProcessorName(std::string_view cpuinfo);
// The processor family the kernel describes ("x86_64", "arm64"), when recognisable.
std::optional<std::string> cpuinfoArchitecture(std::string_view cpuinfo);
ProcessMemory parseProcessStatus(std::string_view status);
// Field 22 of /proc/<pid>/stat: the start in clock ticks after boot. The command name in
// parentheses may itself hold spaces and parentheses.
std::optional<std::uint64_t> procStatStartTicks(std::string_view stat);

// A byte count as a memory size in multiples of 1024: "16 GB", "1.5 MB", "23.43 GB".
std::string memoryByteCountText(std::uint64_t bytes);
// The same for a file's size, in multiples of 1000: "2.4 MB".
std::string fileByteCountText(std::uint64_t bytes);

}  // namespace platform
