#include "platform/ui/icon-theme.hpp"

#include "platform/desktop/desktop-entries.hpp"
#include "platform/files/mapped-file.hpp"
#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"

#include <QIcon>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::ui {

namespace {

namespace fs = std::filesystem;

// Files of a theme larger than these are not what the rules describe (hicolor's index is
// about 55 KB, its [Icon Theme] group the first 12 KB; a large theme's cache a few MB).
constexpr std::size_t maximumIndexGroupBytes = 4 * 1024 * 1024;
constexpr std::size_t maximumCacheBytes = 64 * 1024 * 1024;
// An index is read in pieces of this many bytes, up to the group after [Icon Theme].
constexpr std::size_t indexPieceBytes = 16 * 1024;

// Calls each with the items of a comma list, trimmed, empty ones left out.
template <typename Each>
void forEachOfCommaList(std::string_view text, Each&& each) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        const std::string_view item = trimmedView(text.substr(start, end - start), isWhitespaceOrNewline);
        if (!item.empty()) each(item);
        start = end + 1;
    }
}

// The index's text up to the group that follows its [Icon Theme] group, read in pieces: the
// folders' own groups follow, hundreds of them, and nothing there is needed. Throws
// FileReadError.
std::string readIndexGroup(const fs::path& file) {
    const RegularFile index(file);
    std::string text;
    std::size_t searchFrom = 0;
    bool inGroup = false;
    for (;;) {
        const std::string piece = index.read(static_cast<std::int64_t>(text.size()), indexPieceBytes);
        text += piece;
        // Whole lines only; the last may go on in the next piece.
        const std::size_t complete = piece.size() < indexPieceBytes ? text.size() : text.rfind('\n') + 1;
        for (std::size_t line = searchFrom; line < complete;) {
            const std::size_t end = std::min(text.find('\n', line), complete);
            const std::string_view content = std::string_view(text).substr(line, end - line);
            if (!content.empty() && content.front() == '[') {
                if (inGroup) {
                    text.resize(line);
                    return text;
                }
                inGroup = content.rfind("[Icon Theme]", 0) == 0;
            }
            line = end + 1;
        }
        searchFrom = complete;
        if (piece.size() < indexPieceBytes) return text;
        if (text.size() > maximumIndexGroupBytes) throw FileReadError(file, EFBIG);
    }
}

// What a theme's index.theme says of it, from every root that has the theme.
struct ThemeIndex {
    std::vector<fs::path> folders;  // the theme's folder under each root that has one
    std::vector<std::string> directories;  // the Directories and ScaledDirectories lists, as written
    std::vector<std::string> inherits;
    bool found = false;  // some root has its index

    // Calls each with every folder the index lists until it answers true; whether one did.
    template <typename Each>
    bool anyDirectory(Each&& each) const {
        bool answered = false;
        for (const std::string& list : directories)
            forEachOfCommaList(list, [&](std::string_view directory) { answered = answered || each(directory); });
        return answered;
    }
};

ThemeIndex readIndex(const IconThemeSearch& search, const std::string& theme) {
    ThemeIndex index;
    for (const auto& root : search.roots) {
        const fs::path folder = root / theme;
        std::error_code error;
        if (!fs::is_directory(folder, error)) continue;
        index.folders.push_back(folder);
        if (index.found) continue;
        std::string bytes;
        try {
            bytes = readIndexGroup(folder / "index.theme");
        } catch (const FileReadError&) {
            continue;
        }
        index.found = true;
        forEachKeyOfGroup(bytes, "Icon Theme", [&](std::string_view key, const std::string& value) {
            if (key == "Directories" || key == "ScaledDirectories") {
                index.directories.push_back(value);
            } else if (key == "Inherits") {
                index.inherits.clear();
                forEachOfCommaList(value, [&](std::string_view parent) { index.inherits.emplace_back(parent); });
            }
        });
    }
    return index;
}

// Whether folder holds a file of the icon's name in one of the rules' kinds; path is a
// folder below it ("16x16/apps"), or empty for the folder itself.
bool holdsIcon(int folder, const std::string& path, std::string_view name) {
    std::string file = path.empty() ? std::string() : path + "/";
    file += name;
    const std::size_t stem = file.size();
    for (const auto extension : iconFileExtensions) {
        file.resize(stem);
        file += extension;
        struct stat status {};
        if (::fstatat(folder, file.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode)) return true;
    }
    return false;
}

bool holdsIcon(const fs::path& folder, std::string_view name) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool holds = holdsIcon(descriptor, {}, name);
    ::close(descriptor);
    return holds;
}

// The folders a theme's folder holds, each read once: a theme's index lists hundreds of
// folders of which about half exist, and a look for a file in a folder that does not exist
// is most of the time a lookup takes.
class FolderTree {
public:
    explicit FolderTree(const fs::path& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderTree() {
        if (root_ >= 0) ::close(root_);
    }
    FolderTree(const FolderTree&) = delete;
    FolderTree& operator=(const FolderTree&) = delete;

    int descriptor() const { return root_; }

    // Whether path ("16x16/apps") is a folder below the root.
    bool holdsFolder(const std::string& path) {
        if (root_ < 0) return false;
        std::size_t start = 0;
        std::string parent;
        while (start < path.size()) {
            const auto end = std::min(path.find('/', start), path.size());
            const std::string part = path.substr(start, end - start);
            if (!part.empty() && !childrenOf(parent).contains(part)) return false;
            if (!part.empty()) parent = parent.empty() ? part : parent + "/" + part;
            start = end + 1;
        }
        return true;
    }

private:
    const std::set<std::string>& childrenOf(const std::string& path) {
        if (const auto found = children_.find(path); found != children_.end()) return found->second;
        std::set<std::string>& names = children_[path];
        const int descriptor = ::openat(root_, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) return names;
        DIR* folder = ::fdopendir(descriptor);
        if (!folder) {
            ::close(descriptor);
            return names;
        }
        while (const dirent* entry = ::readdir(folder)) {
            // Links and unknown kinds are followed where they are used.
            if (entry->d_type == DT_DIR || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) names.insert(entry->d_name);
        }
        ::closedir(folder);
        return names;
    }

    int root_;
    std::map<std::string, std::set<std::string>> children_;
};

// The folders of a theme holding an icon, as the theme's icon-theme.cache lists them
// (written by gtk-update-icon-cache; big-endian offsets into the file); none when the
// folder has no cache, an older one than the folder, or one this cannot read.
std::optional<std::set<std::string, std::less<>>> cachedFolders(const fs::path& folder, std::string_view name) {
    std::error_code error;
    const auto cacheTime = fs::last_write_time(folder / "icon-theme.cache", error);
    if (error) return std::nullopt;
    // As GTK does, the cache counts while it is no older than the theme's folder.
    if (const auto folderTime = fs::last_write_time(folder, error); error || cacheTime < folderTime) return std::nullopt;
    // Mapped, not read: a lookup touches the header, one bucket and the entries it leads to,
    // a few pages of a cache of megabytes.
    std::optional<MappedFile> mapped;
    try {
        mapped.emplace(folder / "icon-theme.cache");
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (mapped->size() == 0 || mapped->size() > maximumCacheBytes) return std::nullopt;
    const std::string_view data(reinterpret_cast<const char*>(mapped->data()), mapped->size());
    const auto word = [&](std::size_t at, int bytes) -> std::optional<std::uint32_t> {
        if (at + bytes > data.size()) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return value;
    };
    const auto text = [&](std::size_t at) -> std::optional<std::string_view> {
        const auto end = at < data.size() ? data.find('\0', at) : std::string_view::npos;
        if (end == std::string_view::npos) return std::nullopt;
        return data.substr(at, end - at);
    };
    const auto major = word(0, 2), hashAt = word(4, 4), directoriesAt = word(8, 4);
    if (!major || *major != 1 || !hashAt || !directoriesAt) return std::nullopt;
    const auto buckets = word(*hashAt, 4);
    if (!buckets || *buckets == 0) return std::nullopt;
    // The cache's hash of a name: its bytes as signed chars, h * 31 + c.
    std::uint32_t hash = name.empty() ? 0 : static_cast<std::uint32_t>(static_cast<signed char>(name[0]));
    for (std::size_t i = 1; i < name.size(); ++i) hash = (hash << 5) - hash + static_cast<std::uint32_t>(static_cast<signed char>(name[i]));
    auto icon = word(*hashAt + 4 + 4 * std::size_t(hash % *buckets), 4);
    std::set<std::string, std::less<>> folders;
    for (int links = 0; icon && *icon != 0xffffffffu; ++links) {
        if (links > 100000) return std::nullopt;
        const auto next = word(*icon, 4), nameAt = word(*icon + 4, 4), imagesAt = word(*icon + 8, 4);
        if (!next || !nameAt || !imagesAt) return std::nullopt;
        const auto iconName = text(*nameAt);
        if (!iconName) return std::nullopt;
        if (*iconName == name) {
            const auto images = word(*imagesAt, 4), directories = word(*directoriesAt, 4);
            if (!images || !directories) return std::nullopt;
            for (std::uint32_t i = 0; i < *images; ++i) {
                const auto index = word(*imagesAt + 4 + 8 * std::size_t(i), 2);
                if (!index || *index >= *directories) return std::nullopt;
                const auto directoryAt = word(*directoriesAt + 4 + 4 * std::size_t(*index), 4);
                const auto directory = directoryAt ? text(*directoryAt) : std::nullopt;
                if (!directory) return std::nullopt;
                folders.emplace(*directory);
            }
            return folders;
        }
        icon = next;
    }
    return icon ? std::optional(folders) : std::nullopt;
}

bool inTheme(const IconThemeSearch& search, const std::string& theme, const ThemeIndex& index, std::string_view name,
             std::set<std::string>& visited);

bool inTheme(const IconThemeSearch& search, const std::string& theme, std::string_view name, std::set<std::string>& visited) {
    if (visited.contains(theme)) return false;
    return inTheme(search, theme, readIndex(search, theme), name, visited);
}

// With the theme's index read already.
bool inTheme(const IconThemeSearch& search, const std::string& theme, const ThemeIndex& index, std::string_view name,
             std::set<std::string>& visited) {
    if (!visited.insert(theme).second || !index.found) return false;
    for (const auto& folder : index.folders) {
        if (const auto cached = cachedFolders(folder, name)) {
            if (!cached->empty() && index.anyDirectory([&](std::string_view directory) { return cached->contains(directory); }))
                return true;
            continue;
        }
        FolderTree tree(folder);
        if (index.anyDirectory([&](std::string_view directory) {
                const std::string path(directory);
                return tree.holdsFolder(path) && holdsIcon(tree.descriptor(), path, name);
            }))
            return true;
    }
    for (const auto& parent : index.inherits)
        if (inTheme(search, parent, name, visited)) return true;
    return false;
}

}  // namespace

IconThemeSearch IconThemeSearch::current() {
    IconThemeSearch search;
    // Qt's resource folders (":/icons") hold no theme of ours.
    for (const QString& root : QIcon::themeSearchPaths())
        if (!root.startsWith(QLatin1Char(':'))) search.roots.emplace_back(root.toStdString());
    search.theme = QIcon::themeName().toStdString();
    search.fallbackTheme = QIcon::fallbackThemeName().toStdString();
    for (const QString& folder : QIcon::fallbackSearchPaths())
        if (!folder.startsWith(QLatin1Char(':'))) search.unthemed.emplace_back(folder.toStdString());
    return search;
}

bool themeHasIcon(const IconThemeSearch& search, std::string_view name) {
    std::set<std::string> visited;
    // The desktop's theme, read once, else the fallback.
    if (ThemeIndex index = search.theme.empty() ? ThemeIndex{} : readIndex(search, search.theme); index.found) {
        if (inTheme(search, search.theme, index, name, visited)) return true;
    } else if (!search.fallbackTheme.empty() && inTheme(search, search.fallbackTheme, name, visited)) {
        return true;
    }
    if (inTheme(search, "hicolor", name, visited)) return true;
    for (const auto& root : search.roots)
        if (holdsIcon(root, name)) return true;
    for (const auto& folder : search.unthemed)
        if (holdsIcon(folder, name)) return true;
    return false;
}

}  // namespace platform::ui
