#pragma once
// The machine the speech package runs on, as one line for the logs, and the
// process's memory figures.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/host-facts.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

struct SystemInfo {
    // Fixed by the build: Apple hardware is told by the platform as well as the processor
    // architecture, so a Linux build is neither, whatever processor it runs on.
#if defined(__APPLE__) && defined(__aarch64__)
    static constexpr bool isAppleSilicon = true;
#else
    static constexpr bool isAppleSilicon = false;
#endif
#if defined(__APPLE__) && defined(__x86_64__)
    static constexpr bool isIntelMac = true;
#else
    static constexpr bool isIntelMac = false;
#endif

    // "Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), arch=x86_64,
    // chip=AMD EPYC 7B13, cores=8/8, mem=16 GB, rosetta=false"
    static std::string summary();
    static std::string summary(const platform::HostFacts& facts);

    // Logs "Host environment: " and the summary at info level the first time it is
    // called in the process; later calls do nothing.
    static void logOnce(const AppLogger& logger);

    // Bytes of the current process; absent when the kernel does not say.
    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();
    // Memory the process itself has dirtied, resident or swapped out.
    static std::optional<std::uint64_t> currentPhysicalFootprintBytes();
};

// Writes the host line once per reporter; the process has one shared reporter.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logOnce(const AppLogger& logger);

private:
    std::mutex lock_;
    bool didLog_ = false;
};

}  // namespace sonavel
