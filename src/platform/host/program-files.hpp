#pragma once
// Files that come with the program, in lib/quillbay beside the bin folder of its executable.

#include <filesystem>
#include <string_view>

namespace platform {

// <folder of the executable>/../lib/quillbay/NAME, the executable read from the link
// executableLink. Throws std::runtime_error naming the link when it cannot be read or reads as
// a relative path: a path relative to the working folder would pick whatever lies there.
std::filesystem::path programLibraryFile(std::string_view name, const std::filesystem::path& executableLink = "/proc/self/exe");

}  // namespace platform
