/*
 * Gathers facts about the machine, the system and this process from small text files under /etc,
 * /proc and /sys, and from sysconf, uname and the clocks. The parsers take text, and separate
 * functions read the files and pass it on. Formats made of key and value lines share one splitter,
 * whose visitor returns false to stop early. A file that cannot be opened leads to an empty value,
 * false or a fallback text instead of an exception. The last functions turn byte counts into
 * readable text.
 */
#include "platform/host/host-facts.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

namespace platform {
namespace {

// Fixed when the program is built. currentHostFacts compares it with the result of
// cpuinfoArchitecture, so "x86_64" and "arm64" must be spelled alike in both.
constexpr std::string_view builtArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "i386";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

std::optional<std::string> readText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Reads to the end of the stream and asks for no size first, because files under /proc report
    // a size of zero.
    text << in.rdbuf();
    return text.str();
}

std::string_view trimmedField(std::string_view text) {
    // NUL counts as space because device tree strings end with one.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// Calls visit(key, value) for each "key<separator>value" line.
template <class Visit>
void forEachField(std::string_view text, char separator, Visit visit) {
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Splits at the first separator, so the value may contain more of them; a line without one
        // is skipped.
        auto split = line.find(separator);
        if (split == std::string_view::npos) continue;
        if (!visit(trimmedField(line.substr(0, split)), trimmedField(line.substr(split + 1)))) return;
    }
}

// A shell-style value of os-release: quoted with " or ', or bare, with \ escapes.
std::string osReleaseValue(std::string_view raw) {
    char quote = 0;
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
    }
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash is dropped and the character after it taken as it is. Inside single quotes
        // it stays literal, and so does one at the very end, where nothing follows.
        if (raw[i] == '\\' && quote != '\'' && i + 1 < raw.size()) ++i;
        value += raw[i];
    }
    return value;
}

std::string readOperatingSystemVersion() {
    auto osRelease = readText("/etc/os-release");
    if (!osRelease) osRelease = readText("/usr/lib/os-release");
    auto name = osRelease ? osReleasePrettyName(*osRelease) : std::nullopt;
    utsname system{};
    std::string kernel = uname(&system) == 0 ? fmt::format("kernel {}", system.release) : "unknown kernel";
    return name ? fmt::format("{} ({})", *name, kernel) : kernel;
}

std::optional<std::string> machineModel() {
    for (const char* path : {"/sys/firmware/devicetree/base/model", "/sys/devices/virtual/dmi/id/product_name"}) {
        if (auto text = readText(path)) {
            auto model = trimmedField(*text);
            // A blank entry falls through to the next path.
            if (!model.empty()) return std::string(model);
        }
    }
    return std::nullopt;
}

// Turns "16 kB" into 16384. A value without leading digits, or with another unit, gives none.
std::optional<std::uint64_t> kilobytes(std::string_view value) {
    std::uint64_t number = 0;
    std::size_t digits = 0;
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
        number = number * 10 + static_cast<std::uint64_t>(value[digits] - '0');
    }
    if (digits == 0 || trimmedField(value.substr(digits)) != "kB") return std::nullopt;
    return number * 1024;
}

}  // namespace

// Reads all lines, so a repeated key takes its last value. An empty PRETTY_NAME counts as absent;
// then NAME and VERSION are joined, or NAME stands alone.
std::optional<std::string> osReleasePrettyName(std::string_view osRelease) {
    std::optional<std::string> pretty, name, version;
    forEachField(osRelease, '=', [&](std::string_view key, std::string_view value) {
        if (key == "PRETTY_NAME") pretty = osReleaseValue(value);
        if (key == "NAME") name = osReleaseValue(value);
        if (key == "VERSION") version = osReleaseValue(value);
        return true;
    });
    if (pretty && !pretty->empty()) return pretty;
    if (name && version) return *name + " " + *version;
    return name;
}

std::vector<std::int64_t> osReleaseVersionNumbers(std::string_view osRelease) {
    std::optional<std::string> versionId;
    forEachField(osRelease, '=', [&](std::string_view key, std::string_view value) {
        if (key == "VERSION_ID") versionId = osReleaseValue(value);
        return true;
    });
    if (!versionId || versionId->empty()) return {};
    std::vector<std::int64_t> numbers;
    std::string_view rest = *versionId;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars accepts a minus sign and stops quietly at the first other character, so both
        // are checked here. Pieces after the third are dropped but must still be numbers.
        if (piece.empty() || piece[0] == '-' || error != std::errc() || end != piece.data() + piece.size()) return {};
        if (numbers.size() < 3) numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    numbers.resize(3, 0);
    return numbers;
}

std::vector<std::int64_t> systemVersionNumbers() {
    auto osRelease = readText("/etc/os-release");
    if (!osRelease) osRelease = readText("/usr/lib/os-release");
    return osRelease ? osReleaseVersionNumbers(*osRelease) : std::vector<std::int64_t>{};
}

std::optional<std::string> cpuinfoProcessorName(std::string_view cpuinfo) {
    std::optional<std::string> found;
    forEachField(cpuinfo, ':', [&](std::string_view key, std::string_view value) {
        if ((key == "model name" || key == "Hardware") && !value.empty()) found = std::string(value);
        // Stops at the first name found, since the file repeats its block for each processor.
        return !found;
    });
    return found;
}

// The presence of a key decides and its value is ignored. With neither key the result is none, and
// currentHostFacts then sets isTranslated to false.
std::optional<std::string> cpuinfoArchitecture(std::string_view cpuinfo) {
    std::optional<std::string> found;
    forEachField(cpuinfo, ':', [&](std::string_view key, std::string_view) {
        if (key == "vendor_id") found = "x86_64";
        if (key == "CPU implementer") found = "arm64";
        return !found;
    });
    return found;
}

ProcessMemory parseProcessStatus(std::string_view status) {
    ProcessMemory memory;
    std::optional<std::uint64_t> anonymous, swapped;
    forEachField(status, ':', [&](std::string_view key, std::string_view value) {
        if (key == "VmRSS") memory.residentBytes = kilobytes(value);
        if (key == "VmHWM") memory.peakResidentBytes = kilobytes(value);
        if (key == "RssAnon") anonymous = kilobytes(value);
        if (key == "VmSwap") swapped = kilobytes(value);
        return true;
    });
    // Private memory is the anonymous resident part plus what was swapped out: 100 kB and 20 kB
    // give 122880 bytes. A missing VmSwap counts as zero, but without RssAnon no sum is made.
    if (anonymous) memory.privateBytes = *anonymous + swapped.value_or(0);
    return memory;
}

HostFacts currentHostFacts() {
    HostFacts facts;
    facts.operatingSystemVersion = readOperatingSystemVersion();
    facts.architecture = std::string(builtArchitecture);
    auto cpuinfo = readText("/proc/cpuinfo");
    if (cpuinfo) facts.processorName = cpuinfoProcessorName(*cpuinfo);
    facts.machineModel = machineModel();
    facts.activeProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    facts.processors = sysconf(_SC_NPROCESSORS_CONF);
    long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, hence the test. Both factors are widened before multiplying,
    // because the product may not fit a 32-bit long.
    if (pages > 0 && pageSize > 0) facts.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    // A translator passes /proc/cpuinfo through from the kernel, which describes the real processors.
    auto kernelArchitecture = cpuinfo ? cpuinfoArchitecture(*cpuinfo) : std::nullopt;
    facts.isTranslated = kernelArchitecture && *kernelArchitecture != facts.architecture;
    return facts;
}

std::string currentOperatingSystemVersion() { return readOperatingSystemVersion(); }

ProcessMemory currentProcessMemory() {
    auto status = readText("/proc/self/status");
    return status ? parseProcessStatus(*status) : ProcessMemory{};
}

// Once this returns true, the peak from currentProcessMemory covers only the time since the reset.
bool resetPeakResident() {
    // Writing 5 to clear_refs resets the high-water mark of the resident set (VmHWM).
    const int descriptor = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool written = ::write(descriptor, "5", 1) == 1;
    ::close(descriptor);
    return written;
}

std::optional<std::uint64_t> procStatStartTicks(std::string_view stat) {
    // The command name may itself contain spaces and parentheses, so fields are counted from the
    // last closing one.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // After the command name: field 3 (state) onwards, separated by single spaces.
    std::string_view rest = stat.substr(close + 1);
    constexpr int startField = 22;
    // The process id and the command name are fields 1 and 2, so the first piece read below
    // becomes 3.
    int field = 2;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find(' ');
        std::string_view value = rest.substr(0, end);
        if (++field == startField) {
            std::uint64_t ticks = 0;
            auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
            if (error != std::errc() || next != value.data() + value.size() || value.empty()) return std::nullopt;
            return ticks;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::nullopt;
}

// Takes the age of the process from the wall clock. Booted 500 s ago and started 20000 ticks after
// boot at 100 per second, it is 300 s old; at wall time 1000000 that gives 999700. A later
// adjustment of the wall clock therefore shifts the answer.
std::optional<double> processStartTime() {
    auto stat = readText("/proc/self/stat");
    auto ticks = stat ? procStatStartTicks(*stat) : std::nullopt;
    long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    // The start is counted on the boot-time clock; carry it over to the wall clock.
    timespec boot{}, wall{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_REALTIME, &wall) != 0) return std::nullopt;
    double sinceBoot = double(boot.tv_sec) + double(boot.tv_nsec) / 1e9;
    double startedAfterBoot = double(*ticks) / double(perSecond);
    return double(wall.tv_sec) + double(wall.tv_nsec) / 1e9 - (sinceBoot - startedAfterBoot);
}

namespace {

// Divides by base until the rounded value fits its unit. With base 1000, 1500000 bytes pass 1500
// KB and become "1.5 MB".
std::string byteCountText(std::uint64_t bytes, double base) {
    if (bytes < base) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static constexpr int fractionDigits[] = {0, 1, 2, 2, 2, 2};
    double value = static_cast<double>(bytes) / base;
    std::size_t unit = 0;
    for (; unit + 1 < std::size(units); ++unit) {
        // Move up when the value would round to base of this unit.
        double scale = std::pow(10.0, fractionDigits[unit]);
        // Tests the rounded value, as it will be printed: 999950 bytes are 999.95 KB, which would
        // print as 1000 KB, so the result is "1 MB".
        if (std::round(value * scale) / scale < base) break;
        value /= base;
    }
    auto text = fmt::format("{:.{}f}", value, fractionDigits[unit]);
    // Trailing zeros are cut only after a decimal point; otherwise "100" would shrink to "1".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return fmt::format("{} {}", text, units[unit]);
}

}  // namespace

std::string memoryByteCountText(std::uint64_t bytes) { return byteCountText(bytes, 1024); }

// Shares its unit names with memoryByteCountText but not its base: 1073741824 bytes read "1.07 GB"
// here and "1 GB" there.
std::string fileByteCountText(std::uint64_t bytes) { return byteCountText(bytes, 1000); }

}  // namespace platform
