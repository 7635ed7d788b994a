/*
 * Formats the host facts into one line, reads memory figures afresh from the platform on each
 * call, and logs the line through a reporter shared by the process.
 */
#include "sonavel/shared/system-info.hpp"

#include <fmt/format.h>

namespace sonavel {

std::string SystemInfo::summary() { return summary(platform::currentHostFacts()); }

std::string SystemInfo::summary(const platform::HostFacts& facts) {
    // The processor name is preferred, then the machine model, then a fixed word, so the chip
    // field is filled even when neither fact is present.
    std::string chip = facts.processorName ? *facts.processorName : facts.machineModel ? *facts.machineModel : "UnknownChip";
    return fmt::format("{} {}, arch={}, chip={}, cores={}/{}, mem={}, rosetta={}", facts.operatingSystem,
                       facts.operatingSystemVersion, facts.architecture, chip, facts.activeProcessors, facts.processors,
                       platform::memoryByteCountText(facts.physicalMemoryBytes), facts.isTranslated);
}

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return platform::currentProcessMemory().residentBytes; }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return platform::currentProcessMemory().peakResidentBytes; }

std::optional<std::uint64_t> SystemInfo::currentPhysicalFootprintBytes() { return platform::currentProcessMemory().privateBytes; }

SystemInfoReporter& SystemInfoReporter::shared() {
    // Built on first use; the language makes this initialisation happen once even when threads
    // race.
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
    {
        std::lock_guard guard(lock_);
        if (didLog_) return;
        // Set under the lock but before logging, so concurrent callers return at once and the
        // logger runs without the lock held.
        didLog_ = true;
    }
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace sonavel
