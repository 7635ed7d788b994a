#pragma once
// File primitives over POSIX: atomic replacement, renames that never replace, error texts.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The C library's text for an error number ("No such file or directory").
std::string errorText(int errorNumber);

// A failed atomic write: the step that failed, the temporary file it used, and errno.
class AtomicWriteError : public std::exception {
public:
    enum class Step { create, write, fsync, rename };
    AtomicWriteError(Step step, std::filesystem::path temporary, int errorNumber);
    Step step() const { return step_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    int errorNumber() const { return errorNumber_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Step step_;
    std::filesystem::path temporary_;
    int errorNumber_;
    std::string message_;
};

// The hidden temporary that an atomic write of target uses: ".<name>.tmp-<pid>-<random>".
std::filesystem::path atomicTemporaryPath(const std::filesystem::path& target);
// The process id in a file name of that form; none for any other name.
std::optional<long> atomicTemporaryWriter(std::string_view name);

// Whether a replacement also survives a crash of the machine: synced fsyncs the file and
// its folder; unsynced is as atomic for every reader but may be lost in a crash, for
// hints whose loss costs only time.
enum class Durability { synced, unsynced };

// Replaces or creates target so that it holds exactly bytes, or throws AtomicWriteError
// leaving the previous file untouched. The temporary is created exclusively beside the
// target, takes an existing target's permission bits, is (when synced) fsynced and renamed
// over the target, and the folder is fsynced after. A symbolic link at the target is replaced.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         Durability durability = Durability::synced);
// The same through a temporary of a fixed name that other readers know; one a crash left
// behind is truncated and reused.
void writeFileAtomicallyVia(const std::filesystem::path& temporary, const std::filesystem::path& target,
                            std::string_view bytes);

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

// A source that could not be opened or read: "could not read <path>: <error text>", or
// the reason given in place of the error text.
class FileReadError : public std::exception {
public:
    FileReadError(std::filesystem::path path, int errorNumber);
    FileReadError(std::filesystem::path path, int errorNumber, std::string_view reason);
    const std::filesystem::path& path() const { return path_; }
    int errorNumber() const { return errorNumber_; }
    // The error text, or the reason given in its place.
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::filesystem::path path_;
    int errorNumber_;
    std::string reason_;
    std::string message_;
};

// The whole content of a file. Throws FileReadError.
std::string readFileContents(const std::filesystem::path& path);

// Streams source into target with the same atomic replacement as writeFileAtomically,
// in bounded blocks (never the whole file in memory). Throws FileReadError for the
// source, AtomicWriteError for the target; the source is never changed.
void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// Best effort: gives target the permission bits and modification time of source.
void copyPermissionsAndModificationTime(const std::filesystem::path& source, const std::filesystem::path& target);

// rename(2) that fails with EEXIST instead of replacing an existing target.
// Returns 0, or the error number.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps what stands at the two paths in one step (renameat2 RENAME_EXCHANGE); both must
// exist on one file system. Returns 0, or the error number.
int renameExchange(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace platform
