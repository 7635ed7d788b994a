/*
 * Settles where a store lies and prepares its root for writing. The constructor and open work out
 * an absolute root and create nothing; ensureLayout then makes the folders and the two starter
 * files. writeNote calls it on the way to each write, so its steps must leave an existing store as
 * it is: the vocabulary is written only when missing, and a README already there is replaced only
 * when its digest is a shipped one.
 */
#include "tarnwick/store/store.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/regular-file.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t maximumReadmeBytes = 65536;

std::string homeOf(const std::string& user) {
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
        if (const passwd* entry = getpwuid(getuid())) return entry->pw_dir;
        return {};
    }
    if (const passwd* entry = getpwnam(user.c_str())) return entry->pw_dir;
    return {};
}

// "~" and "~/x" become the user's home, "~name/x" that user's; an unknown user is kept as written.
fs::path expandTilde(const fs::path& path) {
    const std::string text = path.string();
    if (!text.starts_with('~')) return path;
    std::size_t slash = text.find('/');
    // For "~ann/x" the slash is at 4, so 3 characters from index 1 give "ann", and the rest, "/x",
    // is appended to that home.
    std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home = homeOf(user);
    if (home.empty()) return path;
    return slash == std::string::npos ? fs::path(home) : fs::path(home + text.substr(slash));
}

bool existsFollowingLinks(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// The tilde goes first: made absolute before that, "~/x" would start with the current folder and
// no longer be recognised. An absolute root also keeps the store in place if the process changes
// folder.
Store::Store(const fs::path& root) : root_(fs::absolute(expandTilde(root))), waveformProvider_(Waveform::encoded) {}

Store Store::open(const std::optional<fs::path>& folder, const std::map<std::string, std::string>& environment,
                  const fs::path& home) {
    if (folder) return Store(*folder);
    if (auto it = environment.find("QUILL_HOME"); it != environment.end() && !it->second.empty()) {
        return Store(fs::path(it->second));
    }
    return Store(home / "quill");
}

void Store::refuseRootThatIsNoFolder() const {
    struct stat info {};
    // A missing root passes, as ensureFolder creates it along with notes/; a link to a folder
    // passes because stat follows it.
    if (::stat(root_.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        throw StoreError("the store root " + root_.string() + " is not a folder");
    }
}

void Store::ensureLayout() const {
    refuseRootThatIsNoFolder();
    ensureFolder(notesDir());
    ensureFolder(dailyDir());
    ensureFolder(inboxDir());
    // Comes after the folders, since writeAtomically needs the root to exist.
    refreshReadme(root_ / "README.md", previouslyShippedReadmeDigests());
    fs::path vocabulary = root_ / Vocabulary::fileName;
    if (!existsFollowingLinks(vocabulary)) writeAtomically(Vocabulary::templateText, vocabulary);
}

void Store::refreshReadme(const fs::path& readmePath, const std::set<std::string>& shippedDigests) {
    if (!existsFollowingLinks(readmePath)) {
        writeAtomically(readme(), readmePath);
        return;
    }
    // Only a small regular file can be a text we shipped; links and edits stay.
    std::string bytes;
    try {
        bytes = platform::readRegularFile(readmePath, maximumReadmeBytes, platform::RegularFile::Links::refuse);
    } catch (const platform::FileReadError&) {
        return;
    }
    // The digest covers the whole file, so a single changed byte keeps the user's copy.
    if (shippedDigests.contains(sha256Hex(bytes))) writeAtomically(readme(), readmePath);
}

}  // namespace tarnwick
