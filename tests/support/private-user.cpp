/*
 * Names the folders for a started program but creates only the runtime one; the home,
 * configuration, data, cache and store paths are left for that program to make.
 */
#include "support/private-user.hpp"

#include <sys/stat.h>

namespace testsupport {

std::map<std::string, std::string> privateUserEnvironment(const std::filesystem::path& folder) {
    // Mode 0700 below is what the XDG specification demands of a runtime folder.
    std::filesystem::create_directories(folder / "runtime");
    ::chmod((folder / "runtime").c_str(), 0700);
    return {{"HOME", (folder / "home").string()},
            {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
            {"XDG_CONFIG_HOME", (folder / "config").string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_CACHE_HOME", (folder / "cache").string()},
            {"QUILL_HOME", (folder / "store").string()},
            {"REGISTRY_URL", "http://127.0.0.1:1"},
            // Tests run through sudo still start the application as this user.
            {"SUDO_USER", ""}};
}

}  // namespace testsupport
