#include "platform/host/host-facts.hpp"

#include <cstring>
#include <sstream>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

TEST(HostFacts, ReadsTheDistributionName) {
    struct Case {
        const char* osRelease;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single \\ quoted'\n", "Single \\ quoted"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"NAME=Arch\nVERSION=rolling\n", "Arch rolling"},
        {"NAME=Alpine\nPRETTY_NAME=\"\"\n", "Alpine"},
        {"# nothing here\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease);
        EXPECT_EQ(osReleasePrettyName(c.osRelease), c.name);
    }
}

TEST(HostFacts, ReadsTheSystemVersionNumbers) {
    using Numbers = std::vector<std::int64_t>;
    struct Case {
        const char* osRelease;
        Numbers numbers;
    };
    const Case cases[] = {
        {"NAME=Debian\nVERSION_ID=\"12\"\n", {12, 0, 0}},
        {"VERSION_ID=22.04\n", {22, 4, 0}},
        {"VERSION_ID='3.19.1'\n", {3, 19, 1}},
        {"VERSION_ID=1.2.3.4\n", {1, 2, 3}},
        {"VERSION_ID=rolling\n", {}},
        {"VERSION_ID=12.\n", {}},
        {"VERSION_ID=-1\n", {}},
        {"VERSION_ID=\"\"\n", {}},
        {"NAME=Arch\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.osRelease);
        EXPECT_EQ(osReleaseVersionNumbers(c.osRelease), c.numbers);
    }
}

TEST(HostFacts, ReadsTheProcessorFromCpuinfo) {
    struct Case {
        const char* cpuinfo;
        std::optional<std::string> name;
        std::optional<std::string> architecture;
    };
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n", "AMD EPYC 7B13", "x86_64"},
        {"processor\t: 0\nCPU implementer\t: 0x61\nCPU part\t: 0x022\n", std::nullopt, "arm64"},
        {"processor\t: 0\nCPU implementer\t: 0x41\nHardware\t: BCM2835\n", "BCM2835", "arm64"},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpuinfo);
        EXPECT_EQ(cpuinfoProcessorName(c.cpuinfo), c.name);
        EXPECT_EQ(cpuinfoArchitecture(c.cpuinfo), c.architecture);
    }
}

TEST(HostFacts, ReadsProcessMemoryFromStatus) {
    auto memory = parseProcessStatus("Name:\tx\nVmHWM:\t    2032 kB\nVmRSS:\t    1000 kB\nRssAnon:\t  164 kB\nVmSwap:\t  10 kB\n");
    EXPECT_EQ(memory.peakResidentBytes, 2032u * 1024);
    EXPECT_EQ(memory.residentBytes, 1000u * 1024);
    EXPECT_EQ(memory.privateBytes, 174u * 1024);
    auto partial = parseProcessStatus("VmRSS:\tgarbage\n");
    EXPECT_EQ(partial.residentBytes, std::nullopt);
    EXPECT_EQ(partial.privateBytes, std::nullopt);
}

// A peak left by memory already given back no longer counts once the peak is reset.
TEST(HostFacts, APeakResetForgetsMemoryGivenBack) {
    constexpr std::size_t size = 64u << 20;
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    ::munmap(block, size);
    const auto released = currentProcessMemory();
    ASSERT_TRUE(released.peakResidentBytes);
    EXPECT_GE(*released.peakResidentBytes, size);
    ASSERT_TRUE(resetPeakResident());
    const auto reset = currentProcessMemory();
    EXPECT_LT(*reset.peakResidentBytes + size / 2, *released.peakResidentBytes);
}

TEST(HostFacts, ReadsTheStartTicksOfAProcess) {
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> ticks;
    };
    std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21 22\n";
    const Case cases[] = {
        {"123 (quill)" + fields, 987654},
        {"123 (a) b (c) d)" + fields, 987654},  // the name ends at the last parenthesis
        {"123 (quill) S 1 2 3", std::nullopt},
        {"123 (quill) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 x 20", std::nullopt},
        {"no parenthesis", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(procStatStartTicks(c.stat), c.ticks);
    }
}

// Python works it out from the boot time, a second source that is whole seconds only.
TEST(HostFacts, KnowsWhenThisProcessStarted) {
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import os\n"
         "boot = int(next(l for l in open('/proc/stat') if l.startswith('btime')).split()[1])\n"
         "stat = open('/proc/%d/stat' % os.getppid()).read()\n"
         "print(boot + int(stat[stat.rindex(')') + 2:].split()[19]) / os.sysconf('SC_CLK_TCK'))\n"});
    ASSERT_EQ(result.status, 0) << result.error;
    auto started = processStartTime();
    ASSERT_TRUE(started);
    EXPECT_NEAR(*started, std::stod(result.output), 1.5);
}

TEST(HostFacts, FormatsMemorySizesInMultiplesOf1024) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    constexpr std::uint64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    const Case cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1023 bytes"},
        {1536, "2 KB"},
        {MiB + MiB / 2, "1.5 MB"},
        {512 * MiB, "512 MB"},
        {16 * GiB, "16 GB"},
        {25'149'632'512, "23.42 GB"},
        {GiB - 1, "1 GB"},  // 1024.0 MB moves up a unit
        {3 * GiB * 1024, "3 TB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(memoryByteCountText(c.bytes), c.text);
    }
}

// This machine as Python sees it, an independent reader of the same sources.
TEST(HostFacts, AgreesWithPythonAboutThisMachine) {
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import os, platform\n"
         "print(platform.freedesktop_os_release()['PRETTY_NAME'])\n"
         "print(platform.release())\n"
         "print(os.sysconf('SC_NPROCESSORS_ONLN'), os.sysconf('SC_NPROCESSORS_CONF'))\n"
         "print(os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE'))\n"});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    std::string pretty, release;
    long online = 0, configured = 0;
    std::uint64_t memory = 0;
    std::getline(lines, pretty);
    std::getline(lines, release);
    lines >> online >> configured >> memory;

    auto facts = currentHostFacts();
    EXPECT_EQ(facts.operatingSystem, "Linux");
    EXPECT_EQ(facts.operatingSystemVersion, pretty + " (kernel " + release + ")");
    EXPECT_EQ(currentOperatingSystemVersion(), pretty + " (kernel " + release + ")");
    EXPECT_EQ(facts.activeProcessors, online);
    EXPECT_EQ(facts.processors, configured);
    EXPECT_EQ(facts.physicalMemoryBytes, memory);
    EXPECT_FALSE(facts.isTranslated);
    auto own = currentProcessMemory();
    ASSERT_TRUE(own.residentBytes && own.peakResidentBytes);
    EXPECT_GE(*own.peakResidentBytes, *own.residentBytes);
}

}  // namespace
}  // namespace platform
