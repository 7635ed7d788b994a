#pragma once
// Names for the code addresses of stack samples, resolved after the measurements: the
// executable's own in one batch through the system's symbolizer (function, source file and
// line), other images' through the dynamic loader.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillbay {

struct PerfSymbols {
    // One name per address: "Quillbay`" and the symbolizer's answer for the executable's
    // own; the image file's name, "`" and its symbol (or "?") for another image's; the
    // address as "0x…" where neither can tell. Starts no process for an empty set.
    static std::map<std::uint64_t, std::string> names(const std::set<std::uint64_t>& addresses);

    // Addresses of the executable (loaded at load) through llvm-symbolizer, or addr2line
    // where it is missing, in one run; one answer per address in order, "0x…" for those it
    // did not answer.
    static std::vector<std::string> symbolize(const std::vector<std::uint64_t>& addresses,
                                              const std::filesystem::path& executable, std::uint64_t load);
    // The symbolizer's answer for count addresses printed with their address ("-a"), in
    // order; an empty text for one it could not place.
    static std::vector<std::string> parseSymbolizerOutput(std::string_view text, std::size_t count);

    // The readable form of a mangled C++ name; other names unchanged.
    static std::string demangle(const std::string& name);
    static std::string hex(std::uint64_t address);
};

}  // namespace quillbay
