#pragma once
// The desktop's applications as XDG desktop entries: the entries installed in the data
// folders (the user's first, so that an entry of theirs hides a system one of the same
// id), the icon file an entry names, and launching an entry's application.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct DesktopEntry {
    std::filesystem::path file;
    // The desktop file id: the path below applications/ with "/" as "-", without ".desktop".
    std::string id;
    // The keys of the [Desktop Entry] group, unlocalised, escapes undone; empty when absent.
    std::string type;
    std::string name;
    std::string icon;
    std::string startupWMClass;
    bool hidden = false;  // Hidden=true: the entry counts as deleted

    bool operator==(const DesktopEntry&) const = default;
};

// Each key of one group of a file in the desktop entry format (a desktop entry, an icon
// theme's index.theme), in the file's order, trimmed and with the string escapes undone;
// the reading ends with the group, as a group's name stands once in a file. False when
// bytes have no such group.
bool forEachKeyOfGroup(std::string_view bytes, std::string_view group,
                       const std::function<void(std::string_view key, const std::string& value)>& each);

// The entry in file under the given id; none when the file cannot be read or has no
// [Desktop Entry] group.
std::optional<DesktopEntry> readDesktopEntry(const std::filesystem::path& file, std::string id);

// Every application entry (Type=Application) below <folder>/applications/ of each data
// folder, ordered by folder and then by id. An id already seen in an earlier folder is
// skipped, and a hidden entry hides its id without being listed.
std::vector<DesktopEntry> applicationEntries(const std::vector<std::filesystem::path>& dataFolders);

// The entry of the first of ids that is installed (ids are tried in order, each among
// applicationEntries); none when none is.
std::optional<DesktopEntry> firstApplicationEntry(const std::vector<std::string>& ids,
                                                  const std::vector<std::filesystem::path>& dataFolders);

// The image file of an entry's Icon= value: an absolute path when it names an image file;
// else the name in the hicolor theme of each data folder (the smallest size of at least
// preferredPixels, else a scalable one, else the largest), then in <folder>/pixmaps/.
std::optional<std::filesystem::path> iconFile(std::string_view icon, const std::vector<std::filesystem::path>& dataFolders,
                                              int preferredPixels);

// Starts the entry's application with the files as its arguments (the desktop's own
// launcher, gio, reads the entry's Exec=, Terminal= and D-Bus activation), without waiting.
// False when the launcher could not start. failed, when given, hears why nothing was
// started: at once when the launcher could not start, else later from another thread when
// it could not start the application (an entry without Exec=, a program that is not there).
bool launchDesktopEntry(const std::filesystem::path& entry, const std::vector<std::filesystem::path>& files = {},
                        std::function<void(const std::string& why)> failed = {});

}  // namespace platform
