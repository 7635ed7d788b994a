/*
 * Resolves the code addresses of stack samples to readable names. The dynamic loader tells names
 * which image holds each address; those of other images are named on the spot, while the
 * executable's own are gathered and go to symbolize, which has one symbolizer run answer the whole
 * batch. parseSymbolizerOutput cuts the printed text back into answers. Only position ties an
 * answer to its address, so the answers must keep the order and length of the address list, with
 * an empty text holding the place of an unresolved one.
 */
#include "quillbay/harness/perf-symbols.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/process/child-process.hpp"

namespace quillbay {

namespace {

// Tried in this order; the second gets its turn only when the first is not executable or its run
// gives no result.
constexpr const char* symbolizers[] = {"/usr/bin/llvm-symbolizer", "/usr/bin/addr2line"};

bool isAddressLine(std::string_view line) {
    if (line.size() < 3 || line.substr(0, 2) != "0x") return false;
    for (char c : line.substr(2))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string_view lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "file.cpp:12" of "/src/file.cpp:12 (discriminator 3)"; empty for "??:0" and the like.
std::string location(std::string_view line) {
    if (const auto cut = line.find(" ("); cut != std::string_view::npos) line = line.substr(0, cut);
    if (line.empty() || line.substr(0, 2) == "??") return {};
    std::string_view file = lastComponent(line);
    const auto colon = file.rfind(':');
    if (colon != std::string_view::npos && file.substr(colon + 1) == "0") return std::string(file.substr(0, colon));
    return std::string(file);
}

}  // namespace

std::string PerfSymbols::hex(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

std::string PerfSymbols::demangle(const std::string& name) {
    int status = 0;
    // The demangler allocates its text with malloc, hence free as the deleter; for a name it
    // cannot read, status is nonzero and the name goes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : name;
}

std::vector<std::string> PerfSymbols::parseSymbolizerOutput(std::string_view text, std::size_t count) {
    std::vector<std::string> answers;
    answers.reserve(count);
    std::vector<std::string_view> group;  // the lines after one address line
    // Makes one answer of the group: the lines "f", "/src/a.cpp:12", "g", "/src/b.cpp:40" give "f
    // (a.cpp:12)". An unplaced address still pushes an empty text, or later answers would slip to
    // the wrong address.
    auto close = [&] {
        if (answers.size() >= count) return;
        // The first pair is the innermost function (inlined ones come first).
        std::string answer;
        if (!group.empty() && group[0] != "??") {
            answer = std::string(group[0]);
            if (group.size() > 1)
                if (const std::string where = location(group[1]); !where.empty()) answer += " (" + where + ")";
        }
        answers.push_back(std::move(answer));
    };
    bool open = false;
    std::size_t from = 0;
    // A last line without a newline sets from to size + 1 and ends the loop; after a final newline
    // one empty line is read and ignored.
    while (from <= text.size()) {
        auto to = text.find('\n', from);
        if (to == std::string_view::npos) to = text.size();
        const std::string_view line = text.substr(from, to - from);
        from = to + 1;
        if (isAddressLine(line)) {
            if (open) close();
            open = true;
            group.clear();
        } else if (open && !line.empty()) {
            group.push_back(line);
        }
    }
    // No address line follows the last group, so it is closed here.
    if (open) close();
    // Output that broke off early is padded with empty texts.
    answers.resize(count);
    return answers;
}

std::vector<std::string> PerfSymbols::symbolize(const std::vector<std::uint64_t>& addresses,
                                                const std::filesystem::path& executable, std::uint64_t load) {
    std::vector<std::string> names;
    if (addresses.empty()) return names;
    std::vector<std::string> relative;
    // The tools expect addresses as the file has them: 0x555555555139 loaded at 0x555555554000 is
    // asked for as 0x1139.
    for (auto address : addresses) relative.push_back(hex(address - load));
    std::optional<platform::CollectedOutput> run;
    for (const char* tool : symbolizers) {
        if (!platform::isExecutableFile(tool)) continue;
        std::vector<std::string> arguments;
        // Both option sets yield the same layout, the address and then pairs of function and
        // location, which the one parser relies on.
        if (std::string_view(tool).ends_with("llvm-symbolizer")) {
            arguments = {"--obj=" + executable.string(), "--output-style=GNU", "--functions=linkage", "--demangle",
                         "--inlines", "--print-address"};
        } else {
            arguments = {"-e", executable.string(), "-f", "-C", "-i", "-a"};
        }
        arguments.insert(arguments.end(), relative.begin(), relative.end());
        run = platform::runCollectingStandardOutput(tool, arguments);
        if (run) break;
    }
    const std::vector<std::string> answers =
        run ? parseSymbolizerOutput(run->standardOutput, addresses.size()) : std::vector<std::string>(addresses.size());
    // The fallback shows the address as sampled, not the one relative to load.
    for (std::size_t i = 0; i < addresses.size(); ++i) names.push_back(answers[i].empty() ? hex(addresses[i]) : answers[i]);
    return names;
}

std::map<std::uint64_t, std::string> PerfSymbols::names(const std::set<std::uint64_t>& addresses) {
    std::map<std::uint64_t, std::string> result;
    if (addresses.empty()) return result;
    // Looking up a function of this program gives the base address by which its own image is
    // recognised below.
    Dl_info own{};
    ::dladdr(reinterpret_cast<void*>(&PerfSymbols::hex), &own);
    std::vector<std::uint64_t> ownAddresses;
    for (const auto address : addresses) {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
            result[address] = hex(address);
        } else if (info.dli_fbase == own.dli_fbase) {
            ownAddresses.push_back(address);
        } else {
            const std::string file = info.dli_fname && *info.dli_fname ? std::string(lastComponent(info.dli_fname)) : "?";
            result[address] = file + "`" + (info.dli_sname ? demangle(info.dli_sname) : "?");
        }
    }
    std::error_code ignored;
    // The link is read here because /proc/self in the child process would lead to the symbolizer
    // itself.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
    // A position-independent executable's file addresses count from where it was loaded.
    const bool relocated = static_cast<const ElfW(Ehdr)*>(own.dli_fbase)->e_type == ET_DYN;
    // An executable with fixed addresses already runs at those of its file, so nothing is
    // subtracted.
    const auto ownNames = symbolize(ownAddresses, executable, relocated ? reinterpret_cast<std::uint64_t>(own.dli_fbase) : 0);
    for (std::size_t i = 0; i < ownAddresses.size(); ++i) result[ownAddresses[i]] = "Quillbay`" + ownNames[i];
    return result;
}

}  // namespace quillbay
