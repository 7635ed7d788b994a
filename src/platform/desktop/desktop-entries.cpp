/*
 * Parses desktop entry files, lists the applications installed in the data folders, finds icon
 * files and hands launches to gio. The group parser feeds the entry reader, which the folder scan
 * calls once for each new id; the lookup by id then walks the finished list. Nothing is kept
 * between calls, so each reads the disk afresh. The order of the data folders decides which entry
 * or icon wins.
 */
#include "platform/desktop/desktop-entries.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "platform/files/regular-file.hpp"
#include "platform/process/child-process.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A desktop file larger than this is no desktop entry.
constexpr std::uintmax_t maximumEntryBytes = 1024 * 1024;

// The value with the string escapes \s, \n, \t, \r and \\ undone.
std::string unescaped(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            // An unknown escape keeps its backslash, so "\;" comes out as the same two characters.
            default: text += '\\'; text += value[i];
        }
    }
    return text;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool isImageFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The pixel size a hicolor folder name gives ("48x48", "48x48@2" counts 96); none for others.
std::optional<int> pixelsOf(const std::string& name) {
    int width = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), width);
    // The end is tested before *end is read, as a plain "48" leaves no character there. Only the
    // width is used: "48x32" gives 48.
    if (error != std::errc() || end == name.data() + name.size() || *end != 'x') return std::nullopt;
    int factor = 1;
    if (auto at = name.find('@'); at != std::string::npos) {
        std::from_chars(name.data() + at + 1, name.data() + name.size(), factor);
        // Without a readable number after "@" the factor stays 1, and "@0" is raised to 1, so the
        // size is never multiplied by zero.
        factor = std::max(factor, 1);
    }
    return width * factor;
}

}  // namespace

bool forEachKeyOfGroup(std::string_view bytes, std::string_view group,
                       const std::function<void(std::string_view key, const std::string& value)>& each) {
    bool sawGroup = false;
    bool inGroup = false;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // A last line without a newline makes find return npos, which becomes the rest's length;
        // the second min then keeps remove_prefix from running past the end.
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = trimmed(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (inGroup) break;
            // The lengths must agree as well, so "[Desktop Entry]" matches but "[Desktop Entry 2]"
            // does not.
            inGroup = line.size() == group.size() + 2 && line.back() == ']' && line.substr(1, group.size()) == group;
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        each(trimmed(line.substr(0, equals)), unescaped(trimmed(line.substr(equals + 1))));
    }
    return sawGroup;
}

std::optional<DesktopEntry> readDesktopEntry(const fs::path& file, std::string id) {
    std::string bytes;
    try {
        bytes = readRegularFile(file, maximumEntryBytes);
    } catch (const FileReadError&) {
        return std::nullopt;
    }
    DesktopEntry entry;
    entry.file = file;
    entry.id = std::move(id);
    const bool sawGroup = forEachKeyOfGroup(bytes, "Desktop Entry", [&](std::string_view key, const std::string& value) {
        // Keys are compared whole, so a localised "Name[de]" is passed over. When a key is
        // repeated, the last value stays.
        if (key == "Type") entry.type = value;
        else if (key == "Name") entry.name = value;
        else if (key == "Icon") entry.icon = value;
        else if (key == "StartupWMClass") entry.startupWMClass = value;
        else if (key == "Hidden") entry.hidden = value == "true";
    });
    if (!sawGroup) return std::nullopt;
    return entry;
}

std::vector<DesktopEntry> applicationEntries(const std::vector<fs::path>& dataFolders) {
    std::vector<DesktopEntry> entries;
    std::set<std::string> seen;
    for (const fs::path& folder : dataFolders) {
        const fs::path applications = folder / "applications";
        std::vector<std::pair<std::string, fs::path>> found;
        std::error_code error;
        // A data folder without applications/ sets error at once, so the loop is skipped and the
        // folder adds nothing.
        for (fs::recursive_directory_iterator it(applications, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            if (path.extension() != ".desktop" || !it->is_regular_file(error)) continue;
            // applications/kde/viewer.desktop becomes "kde/viewer" here and "kde-viewer" after the
            // replacement. Only the last extension goes, so dots inside the name stay.
            std::string id = path.lexically_relative(applications).replace_extension().string();
            std::replace(id.begin(), id.end(), '/', '-');
            found.emplace_back(std::move(id), path);
        }
        // Directory iteration has no fixed order, so sorting makes the result repeatable. Two
        // files of one folder can share an id, as a/b.desktop and a-b.desktop do; the path then
        // decides which comes first and is kept.
        std::sort(found.begin(), found.end());
        for (auto& [id, path] : found) {
            // The id is recorded before its file is read, so an entry that is hidden, unreadable
            // or of another type still blocks that id in later folders.
            if (!seen.insert(id).second) continue;
            auto entry = readDesktopEntry(path, id);
            if (!entry || entry->hidden || entry->type != "Application") continue;
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::optional<fs::path> iconFile(std::string_view icon, const std::vector<fs::path>& dataFolders, int preferredPixels) {
    if (icon.empty()) return std::nullopt;
    const fs::path named(icon);
    if (named.is_absolute()) return isImageFile(named) ? std::optional(named) : std::nullopt;
    // Other relative paths are refused, since the name is joined to the folders below as a single
    // file name.
    if (icon.find('/') != std::string_view::npos) return std::nullopt;

    const std::string name(icon);
    const std::vector<std::string> extensions{".png", ".svg", ".xpm"};
    for (const fs::path& folder : dataFolders) {
        const fs::path theme = folder / "icons" / "hicolor";
        std::optional<std::pair<int, fs::path>> atLeast, largest;
        std::optional<fs::path> scalable;
        std::error_code error;
        for (fs::directory_iterator it(theme, error), end; !error && it != end; it.increment(error)) {
            const std::string size = it->path().filename().string();
            for (const auto& extension : extensions) {
                const fs::path candidate = it->path() / "apps" / (name + extension);
                if (!isImageFile(candidate)) continue;
                if (size == "scalable") {
                    scalable = scalable.value_or(candidate);
                } else if (auto pixels = pixelsOf(size)) {
                    // With 64 pixels preferred and sizes 32, 48, 128 and 256 present, atLeast ends
                    // as 128 and largest as 256. The comparisons are strict, so of two equal
                    // sizes, such as 128x128 and 64x64@2, the one met first stays.
                    if (*pixels >= preferredPixels && (!atLeast || *pixels < atLeast->first)) atLeast = {*pixels, candidate};
                    if (!largest || *pixels > largest->first) largest = {*pixels, candidate};
                }
                // One image per size folder is enough: the first extension found wins, so a PNG is
                // taken before an SVG beside it.
                break;
            }
        }
        // The choice is made within each data folder, so an earlier folder holding just a 16-pixel
        // icon wins over a better size in a later one.
        if (atLeast) return atLeast->second;
        if (scalable) return scalable;
        if (largest) return largest->second;
    }
    // Pixmaps are a last resort, searched after the hicolor themes of all the data folders have
    // failed.
    for (const fs::path& folder : dataFolders) {
        for (const auto& extension : extensions) {
            const fs::path candidate = folder / "pixmaps" / (name + extension);
            if (isImageFile(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<DesktopEntry> firstApplicationEntry(const std::vector<std::string>& ids, const std::vector<fs::path>& dataFolders) {
    // The folders are scanned once, however many ids are given. The ids form the outer loop below,
    // so their order outranks the order of the entries.
    const std::vector<DesktopEntry> entries = applicationEntries(dataFolders);
    for (const std::string& id : ids)
        for (const DesktopEntry& entry : entries)
            if (entry.id == id) return entry;
    return std::nullopt;
}

bool launchDesktopEntry(const fs::path& entry, const std::vector<fs::path>& files, std::function<void(const std::string& why)> failed) {
    std::vector<std::string> arguments{"launch", entry.string()};
    for (const fs::path& file : files) arguments.push_back(file.string());
    std::function<void(int)> exited;
    // gio ends once the application is started, with a status of its own when it could not be.
    if (failed)
        exited = [failed, entry](int status) {
            if (status != 0) failed("gio launch " + entry.string() + " ended with status " + std::to_string(status));
        };
    if (auto why = startDetached("gio", arguments, std::move(exited))) {
        if (failed) failed("gio could not be started: " + *why);
        return false;
    }
    return true;
}

}  // namespace platform
