#pragma once
// A folder of the harness's own under the temporary directory, gone with the value.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillbay::harness {

struct PrivateFolder {
    std::filesystem::path path;
    // prefix names the folder and the failure: "vocabulary" gives quillbay-posed-vocabulary-XXXXXX.
    explicit PrivateFolder(const std::string& prefix) {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / ("quillbay-posed-" + prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for a posed " + prefix + " in " + fs::temp_directory_path().string());
        path = pattern;
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace quillbay::harness
