/*
 * Tests the host summary line, its one-time logging and the memory figures of the running process.
 * The summary is checked on invented host facts, so its text does not depend on the machine. The
 * logging test swaps the system log sink for one in memory, and the memory test compares readings
 * taken before and after the process grows.
 */
#include "sonavel/shared/system-info.hpp"

#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

namespace sonavel {
namespace {

TEST(SystemInfo, SummaryKeysOrderAndFallbacks) {
    platform::HostFacts facts;
    facts.operatingSystemVersion = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)";
    facts.architecture = "x86_64";
    facts.activeProcessors = 6;
    facts.processors = 8;
    facts.physicalMemoryBytes = 16ull << 30;
    struct Case {
        std::optional<std::string> processor, model;
        bool translated;
        std::string chipAndAfter;
    };
    // The chip falls back from processor name to machine model to "UnknownChip". Memory is counted
    // in binary units: 16 << 30 bytes print as 16 GB.
    const Case cases[] = {
        {"AMD EPYC 7B13", "Some Board", false, "chip=AMD EPYC 7B13, cores=6/8, mem=16 GB, rosetta=false"},
        {std::nullopt, "Raspberry Pi 5", false, "chip=Raspberry Pi 5, cores=6/8, mem=16 GB, rosetta=false"},
        {std::nullopt, std::nullopt, true, "chip=UnknownChip, cores=6/8, mem=16 GB, rosetta=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chipAndAfter);
        facts.processorName = c.processor;
        facts.machineModel = c.model;
        facts.isTranslated = c.translated;
        EXPECT_EQ(SystemInfo::summary(facts),
                  "Linux Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), arch=x86_64, " + c.chipAndAfter);
    }
}

TEST(SystemInfo, ConcurrentLogOnceWritesOneLine) {
    auto sink = std::make_shared<platform::MemoryLogSink>();
    auto previous = platform::replaceSystemLogSink(sink);
    SystemInfoReporter reporter;
    AppLogger logger("ASR");
    std::vector<std::thread> loaders;
    // Eight threads race on one reporter, and a ninth call follows after they are done, so both
    // the concurrent and the later repeat must stay silent.
    for (int i = 0; i < 8; ++i) loaders.emplace_back([&] { reporter.logOnce(logger); });
    for (auto& loader : loaders) loader.join();
    reporter.logOnce(logger);
    // The old sink goes back before the assertions, because a failing ASSERT returns at once and
    // would leave the memory sink installed for later tests.
    platform::replaceSystemLogSink(previous);

    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, platform::SystemLogType::info);
    EXPECT_EQ(records[0].message, "Host environment: " + SystemInfo::summary());
    EXPECT_TRUE(records[0].message.starts_with("Host environment: Linux ")) << records[0].message;
}

TEST(SystemInfo, MemoryFiguresOfThisProcess) {
    auto resident = SystemInfo::currentResidentMemoryBytes();
    auto peak = SystemInfo::peakResidentMemoryBytes();
    auto footprint = SystemInfo::currentPhysicalFootprintBytes();
    ASSERT_TRUE(resident && peak && footprint);
    // 64 MiB the process writes, mapped afresh: the heap may hold that much already
    // resident and free from earlier tests, which a vector would take without growing.
    const std::size_t bytes = 64u << 20;
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* touched = static_cast<volatile char*>(mapped);
    // Fresh anonymous pages take up memory only once written. One byte in each 4096 is enough,
    // 16384 writes for 64 MiB, and volatile keeps the compiler from dropping them.
    for (std::size_t k = 0; k < bytes; k += 4096) touched[k] = 1;
    auto after = SystemInfo::currentPhysicalFootprintBytes();
    ::munmap(mapped, bytes);
    ASSERT_TRUE(after);
    // Half of the 64 MiB is demanded, which leaves room for other memory of the process to shrink
    // meanwhile.
    EXPECT_GE(*after, *footprint + (32u << 20));
    EXPECT_GE(*SystemInfo::peakResidentMemoryBytes(), *resident);
}

}  // namespace
}  // namespace sonavel
