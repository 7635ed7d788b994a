#include "quillbay/harness/private-folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace quillbay::harness {

namespace fs = std::filesystem;

PrivateFolder::PrivateFolder(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for " + stem + " in " + fs::temp_directory_path().string());
    path = pattern;
}

PrivateFolder::~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace quillbay::harness
