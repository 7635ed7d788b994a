/*
 * Finds a file that comes with the program by starting from the executable's own location, as the
 * system's link reports it, so neither the working folder nor PATH has a say.
 */
#include "platform/host/program-files.hpp"

#include <stdexcept>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

fs::path programLibraryFile(std::string_view name, const fs::path& executableLink) {
    std::error_code error;
    const fs::path executable = fs::read_symlink(executableLink, error);
    if (error) throw std::runtime_error(executableLink.string() + ": " + error.message());
    if (!executable.is_absolute()) throw std::runtime_error(executableLink.string() + " names no absolute path: " + executable.string());
    // An executable at /opt/app/bin/tool gives /opt/app/lib/quillbay/NAME: the first parent_path
    // drops the file name, the second the folder around it. Whether the file exists is not checked
    // here.
    return executable.parent_path().parent_path() / "lib" / "quillbay" / name;
}

}  // namespace platform
