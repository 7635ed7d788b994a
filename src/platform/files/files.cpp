#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/regular-file.hpp"

namespace platform {

std::string errorText(int errorNumber) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in buffer.
    return strerror_r(errorNumber, buffer, sizeof buffer);
}

AtomicWriteError::AtomicWriteError(Step step, std::filesystem::path temporary, int errorNumber)
    : step_(step), temporary_(std::move(temporary)), errorNumber_(errorNumber) {
    static constexpr const char* verbs[] = {"create", "write", "fsync", "rename"};
    message_ = fmt::format("could not {} {}: {}", verbs[static_cast<int>(step)], temporary_.string(), errorText(errorNumber));
}

std::filesystem::path atomicTemporaryPath(const std::filesystem::path& target) {
    // A number from the system's source each time: a generator kept per thread would put its
    // 5 KB state in every thread's static storage, which each thread's start writes whole.
    const std::uint32_t random = std::random_device{}();
    std::string name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), static_cast<long>(getpid()), random);
    return target.parent_path() / name;
}

std::optional<long> atomicTemporaryWriter(std::string_view name) {
    const auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const std::size_t marker = name.rfind(".tmp-");
    if (!name.starts_with('.') || marker == std::string_view::npos || marker < 2) return std::nullopt;
    const std::string_view numbers = name.substr(marker + 5);
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !digits(numbers.substr(0, dash)) || !digits(numbers.substr(dash + 1))) {
        return std::nullopt;
    }
    return std::stol(std::string(numbers.substr(0, dash)));
}

namespace {

// Creates the temporary (exclusively, or truncating one a crash left behind), lets fill
// write it (fill returns 0 or an error number, or throws FileReadError for its source),
// then fsyncs (when synced), renames over target and fsyncs the folder.
template <typename Fill>
void replaceAtomically(const std::filesystem::path& target, const std::filesystem::path& temporary, bool exclusive,
                       Durability durability, Fill fill) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC, 0666);
    if (fd < 0) throw AtomicWriteError(AtomicWriteError::Step::create, temporary, errno);

    auto discard = [&] {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
    };
    auto fail = [&](AtomicWriteError::Step step, int error) {
        discard();
        throw AtomicWriteError(step, temporary, error);
    };

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

    try {
        if (int error = fill(fd)) fail(AtomicWriteError::Step::write, error);
    } catch (const FileReadError&) {
        discard();
        throw;
    }
    if (durability == Durability::synced && ::fsync(fd) != 0) fail(AtomicWriteError::Step::fsync, errno);
    ::close(fd);
    fd = -1;
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(AtomicWriteError::Step::rename, errno);
    if (durability == Durability::unsynced) return;

    // Make the rename itself durable; the data already is, so failures here are ignored.
    std::filesystem::path folder = target.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Writes all bytes, repeating partial writes and writes interrupted by a signal.
int writeAll(int fd, const char* data, std::size_t left) {
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

// The whole content of path into content; the error number when it cannot be opened or read.
// Without exceptions: a missing file is the normal case for many callers (a first start reads
// a dozen of them), and each throw pages in unwind tables the process otherwise never reads.
int readInto(const std::filesystem::path& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return error;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return 0;
}

}  // namespace

FileReadError::FileReadError(std::filesystem::path path, int errorNumber)
    : FileReadError(std::move(path), errorNumber, errorText(errorNumber)) {}

FileReadError::FileReadError(std::filesystem::path path, int errorNumber, std::string_view reason)
    : path_(std::move(path)), errorNumber_(errorNumber), reason_(reason),
      message_(fmt::format("could not read {}: {}", path_.string(), reason_)) {}

std::string readFileContents(const std::filesystem::path& path) {
    std::string content;
    if (int error = readInto(path, content)) throw FileReadError(path, error);
    return content;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    std::string content;
    if (readInto(file, content) != 0) return std::nullopt;
    return content;
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, Durability durability) {
    replaceAtomically(target, atomicTemporaryPath(target), true, durability,
                      [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()); });
}

void writeFileAtomicallyVia(const std::filesystem::path& temporary, const std::filesystem::path& target,
                            std::string_view bytes) {
    replaceAtomically(target, temporary, false, Durability::synced,
                      [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()); });
}

void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target) {
    const RegularFile file(source);
    const int in = file.descriptor();
    replaceAtomically(target, atomicTemporaryPath(target), true, Durability::synced, [&](int out) {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            ssize_t got = ::read(in, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                throw FileReadError(source, errno);
            }
            if (got == 0) return 0;
            if (int error = writeAll(out, buffer.data(), static_cast<std::size_t>(got))) return error;
        }
    });
}

void copyPermissionsAndModificationTime(const std::filesystem::path& source, const std::filesystem::path& target) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return;
    ::chmod(target.c_str(), info.st_mode & 07777);
    timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

int renameExchange(const std::filesystem::path& first, const std::filesystem::path& second) {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

}  // namespace platform
