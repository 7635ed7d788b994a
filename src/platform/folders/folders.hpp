#pragma once
// The user's base folders after the XDG base directory rules: a variable that holds an
// absolute path wins; otherwise the fixed place under the home folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FolderEnvironment {
    // The value of an environment variable, or none when it is unset.
    std::function<std::optional<std::string>(const std::string& name)> variable;
    // The user's home folder: $HOME, else the password database's entry.
    std::function<std::filesystem::path()> home;

    static FolderEnvironment live();
};

// The path as people write it: "~" for the home folder, "~/rest" inside it, else the full
// path; made absolute and normal first, without a trailing slash.
std::string abbreviatingHome(const std::filesystem::path& path, const FolderEnvironment& environment = FolderEnvironment::live());

// "Application support": $XDG_DATA_HOME, default ~/.local/share.
std::filesystem::path applicationSupportFolder(const FolderEnvironment& environment = FolderEnvironment::live());
// The folders searched for data such as desktop entries and icons, most important first:
// the user's data folder (applicationSupportFolder), then each absolute entry of
// $XDG_DATA_DIRS, default /usr/local/share and /usr/share.
std::vector<std::filesystem::path> dataFolders(const FolderEnvironment& environment = FolderEnvironment::live());
// Caches: $XDG_CACHE_HOME, default ~/.cache.
std::filesystem::path cachesFolder(const FolderEnvironment& environment = FolderEnvironment::live());
// Configuration: $XDG_CONFIG_HOME, default ~/.config.
std::filesystem::path configFolder(const FolderEnvironment& environment = FolderEnvironment::live());

}  // namespace platform
