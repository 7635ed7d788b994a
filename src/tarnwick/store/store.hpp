#pragma once
// The note store over one plain folder.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tarnwick/store/store-error.hpp"

namespace tarnwick {

class Store {
public:
    // Computes the waveform text of a note's media file; none when the file yields no bars.
    // Waveform::encoded unless replaced.
    using WaveformProvider = std::function<std::optional<std::string>(const std::filesystem::path& media)>;

    // A leading "~" or "~user" is expanded to that home folder; a relative path is taken
    // against the current folder. Touches no file.
    explicit Store(const std::filesystem::path& root);

    // The store to use: the given folder, else a non-empty QUILL_HOME from environment,
    // else "quill" inside home. Creates nothing.
    static Store open(const std::optional<std::filesystem::path>& folder,
                      const std::map<std::string, std::string>& environment, const std::filesystem::path& home);

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path notesDir() const { return root_ / "notes"; }
    std::filesystem::path inboxDir() const { return root_ / "inbox"; }
    std::filesystem::path dailyDir() const { return root_ / "daily"; }
    std::filesystem::path rawDir() const { return root_ / "raw"; }      // legacy layout only
    std::filesystem::path mediaDir() const { return root_ / "media"; }  // legacy layout only

    const WaveformProvider& waveformProvider() const { return waveformProvider_; }
    void setWaveformProvider(WaveformProvider provider) { waveformProvider_ = std::move(provider); }

    // Creates notes/, daily/ and inbox/, writes README.md when it is missing or an
    // earlier shipped text, and vocabulary.md when it is missing. Idempotent.
    // Fails with std::filesystem::filesystem_error or StoreError.
    void ensureLayout() const;
    // The README step of ensureLayout: writes readme() at readmePath when no file is there,
    // or over a regular file of at most 65,536 bytes whose digest is in shippedDigests.
    static void refreshReadme(const std::filesystem::path& readmePath, const std::set<std::string>& shippedDigests);

    // The infix of set-aside unreadable note files: ".<id>.md.broken-<stamp>".
    static constexpr std::string_view brokenSuffix = ".broken-";
    // The store's README.md.
    static const std::string& readme();
    // SHA-256 digests (lowercase hex) of README texts that earlier versions wrote.
    static const std::set<std::string>& previouslyShippedReadmeDigests();

    // File primitives every writer of the store goes through.

    // Replaces or creates target so that it holds exactly bytes, or fails with StoreError
    // leaving the previous file untouched. The target's folder must exist.
    static void writeAtomically(std::string_view bytes, const std::filesystem::path& target);
    // Copies source to target atomically, streaming; then, best effort, the source's
    // permissions and modification date. Fails with platform::FileReadError or StoreError.
    static void copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
    // Creates the parent folder of location with every missing ancestor.
    static void ensureParent(const std::filesystem::path& location);
    // The absolute, canonical form of path, symbolic links followed; components that do
    // not exist are kept as plain names. None when the path cannot be resolved within the
    // limits (a link text of 1,024 bytes or more, more than 4,096 components, more than 40
    // links): such a path lies outside every boundary and equals no other.
    static std::optional<std::string> resolve(std::string_view path);
    // "could not <verb> <path>: <error text>".
    static StoreError ioError(std::string_view verb, const std::filesystem::path& location, int errorNumber);

private:
    std::filesystem::path root_;
    WaveformProvider waveformProvider_;
};

}  // namespace tarnwick
