// The program's pages let go at rest, checked against the page map and against readelf's
// reading of this test program's own file.

#include "platform/host/startup-memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
const std::uintptr_t pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

// Pages of [start, end) present in this process's page tables.
std::size_t presentPages(std::uintptr_t start, std::uintptr_t end) {
    const int map = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (map < 0) throw std::runtime_error("no page map");
    std::size_t present = 0;
    for (std::uintptr_t page = start / pageSize; page < (end + pageSize - 1) / pageSize; ++page) {
        std::uint64_t entry = 0;
        if (::pread(map, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)) == sizeof entry && (entry >> 63)) ++present;
    }
    ::close(map);
    return present;
}

// Where this program's file is mapped: the mapping of its first bytes.
std::uintptr_t loadAddress() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, path;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (path == program && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    }
    throw std::runtime_error("the program is not mapped");
}

struct Span {
    std::uintptr_t start = 0, end = 0;
};

// A section of this program as readelf reads its file, at its address in this process.
Span section(const std::string& name) {
    const auto listed = testsupport::runCommand({"readelf", "-SW", program});
    const std::regex row("\\]\\s+" + std::regex_replace(name, std::regex("\\."), "\\.") + "\\s+\\S+\\s+([0-9a-f]+)\\s+[0-9a-f]+\\s+([0-9a-f]+)");
    std::smatch found;
    if (!std::regex_search(listed.output, found, row)) throw std::runtime_error("readelf lists no " + name);
    const std::uintptr_t start = loadAddress() + std::stoull(found[1].str(), nullptr, 16);
    return {start, start + std::stoull(found[2].str(), nullptr, 16)};
}

// The whole pages of this program's segments without write permission, as readelf reads them.
std::size_t readOnlySegmentBytes() {
    const auto listed = testsupport::runCommand({"readelf", "-lW", program});
    const std::regex row("LOAD\\s+0x[0-9a-f]+\\s+0x([0-9a-f]+)\\s+0x[0-9a-f]+\\s+0x[0-9a-f]+\\s+0x([0-9a-f]+)\\s([RWE ]{3})\\s");
    std::size_t bytes = 0;
    for (auto it = std::sregex_iterator(listed.output.begin(), listed.output.end(), row); it != std::sregex_iterator(); ++it) {
        if ((*it)[3].str().find('W') != std::string::npos) continue;
        const std::uintptr_t start = std::stoull((*it)[1].str(), nullptr, 16), end = start + std::stoull((*it)[2].str(), nullptr, 16);
        const std::uintptr_t first = (start + pageSize - 1) / pageSize * pageSize, last = end / pageSize * pageSize;
        if (first < last) bytes += last - first;
    }
    return bytes;
}

bool traced() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
    }
    return false;
}

// A fault maps the pages around it that the page cache holds (64 kB at most): counts keep
// that far from whatever else the test reads.
constexpr std::uintptr_t faultAround = 64 * 1024;

// Read-only data of a known pattern, whole pages of its own, its middle beyond the reach of
// faults outside it; and state written at run time in the writable segments, which must survive.
constexpr std::size_t middle = faultAround;
constexpr std::array<unsigned char, 3 * faultAround> patterned() {
    std::array<unsigned char, 3 * faultAround> bytes{};
    bytes[0] = 7;
    bytes[middle] = 1;
    bytes[middle + 1] = 2;
    bytes[middle + 2] = 3;
    return bytes;
}
alignas(4096) constexpr auto pattern = patterned();
volatile int written = 5;

int throwAndCatch() {
    try {
        throw std::runtime_error("a start-up error");
    } catch (const std::runtime_error& error) {
        return std::string(error.what()) == "a start-up error" ? 1 : 0;
    }
}

TEST(StartupMemory, LetsTheProgramsReadOnlyPagesGoAndTheyComeBackUnchanged) {
    if (traced()) GTEST_SKIP() << "a debugger traces this process";
    // The unwind tables, and the middle of the frames' table, short of its ends.
    const Span lookup = section(".eh_frame_hdr"), frames = section(".eh_frame");
    const Span tables{std::min(lookup.start, frames.start), std::max(lookup.end, frames.end)};
    const Span unwind{frames.start + faultAround, frames.end - faultAround};
    ASSERT_LT(unwind.start, unwind.end);
    const auto patternStart = reinterpret_cast<std::uintptr_t>(pattern.data()) + middle;
    const auto patternEnd = patternStart + middle;
    const std::size_t expectedBytes = readOnlySegmentBytes();

    volatile const unsigned char* read = pattern.data();
    ASSERT_EQ(read[0] + read[middle + 4096], 7);
    ASSERT_EQ(throwAndCatch(), 1);
    for (std::uintptr_t page = unwind.start; page < unwind.end; page += pageSize) (void)*reinterpret_cast<volatile const char*>(page);
    written = 42;
    ASSERT_GT(presentPages(unwind.start, unwind.end), 0u);
    ASSERT_GT(presentPages(patternStart, patternEnd), 0u);

    const StartupMemoryRelease release = releaseStartupMemory();
    EXPECT_EQ(release.programBytes, expectedBytes);
    // Nothing unwinds between the release and the count.
    EXPECT_EQ(presentPages(unwind.start, unwind.end), 0u);
    EXPECT_EQ(presentPages(patternStart, patternEnd), 0u);

    // Faulted back in, the file's bytes; the writable segments kept what was written.
    EXPECT_EQ(read[0] + read[middle] + read[middle + 1] + read[middle + 2] + read[middle + 4096], 13);
    EXPECT_EQ(throwAndCatch(), 1);
    EXPECT_GT(presentPages(tables.start, tables.end), 0u);
    EXPECT_EQ(written, 42);
}

}  // namespace
}  // namespace platform
