/*
 * Works out the user's base folders from environment variables, with fixed places below the home
 * folder as the fallback. Lookups go through the two functions of FolderEnvironment, so a caller
 * can supply its own in place of the live ones. Nothing here creates a folder or checks that one
 * exists.
 */
#include "platform/folders/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <algorithm>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Relative values are ignored, as the base directory rules ask.
std::filesystem::path baseFolder(const FolderEnvironment& environment, const std::string& variable,
                                 const std::filesystem::path& fallbackUnderHome) {
    if (auto value = environment.variable(variable); value && std::filesystem::path(*value).is_absolute()) {
        return *value;
    }
    return environment.home() / fallbackUnderHome;
}

// Takes HOME only when it starts with a slash, then asks the password database, and throws when
// neither gives an absolute path.
std::filesystem::path liveHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it knows no limit, hence the fixed size. The strings in entry point
    // into this buffer, so pw_dir must be copied into the returned path before it goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw std::runtime_error("The home folder of this user is unknown: HOME is unset and the user has no entry.");
}

}  // namespace

std::string abbreviatingHome(const std::filesystem::path& path, const FolderEnvironment& environment) {
    const auto standardized = [](const std::filesystem::path& p) {
        // Normalising works on the text alone: ".." is folded away and symbolic links are not
        // resolved.
        std::string text = std::filesystem::absolute(p).lexically_normal().string();
        while (text.size() > 1 && text.ends_with('/')) text.pop_back();
        return text;
    };
    const std::string full = standardized(path), home = standardized(environment.home());
    if (full == home) return "~";
    // The added slash keeps siblings out: with home /home/u, /home/u/docs becomes ~/docs but
    // /home/user stays whole.
    if (full.starts_with(home + "/")) return "~" + full.substr(home.size());
    return full;
}

FolderEnvironment FolderEnvironment::live() {
    return FolderEnvironment{
        .variable = [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        .home = liveHome,
    };
}

std::filesystem::path applicationSupportFolder(const FolderEnvironment& environment) {
    return baseFolder(environment, "XDG_DATA_HOME", ".local/share");
}

std::vector<std::filesystem::path> dataFolders(const FolderEnvironment& environment) {
    std::vector<std::filesystem::path> folders{applicationSupportFolder(environment)};
    std::string list = environment.variable("XDG_DATA_DIRS").value_or("");
    // Unset and empty both select the default list.
    if (list.empty()) list = "/usr/local/share/:/usr/share/";
    std::size_t start = 0;
    // The last piece ends at the end of the list. A trailing colon gives one more, empty piece,
    // which the test for an absolute path drops.
    while (start <= list.size()) {
        std::size_t end = std::min(list.find(':', start), list.size());
        std::filesystem::path entry = list.substr(start, end - start);
        if (entry.is_absolute()) folders.push_back(entry);
        start = end + 1;
    }
    return folders;
}

std::filesystem::path cachesFolder(const FolderEnvironment& environment) {
    return baseFolder(environment, "XDG_CACHE_HOME", ".cache");
}

std::filesystem::path configFolder(const FolderEnvironment& environment) {
    return baseFolder(environment, "XDG_CONFIG_HOME", ".config");
}

}  // namespace platform
