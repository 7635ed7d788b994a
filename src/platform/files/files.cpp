#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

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
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uint32_t random = static_cast<std::uint32_t>(generator());
    std::string name = fmt::format(".{}.tmp-{}-{}", target.filename().string(), static_cast<long>(getpid()), random);
    return target.parent_path() / name;
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
    const std::filesystem::path temporary = atomicTemporaryPath(target);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw AtomicWriteError(AtomicWriteError::Step::create, temporary, errno);

    auto fail = [&](AtomicWriteError::Step step, int error) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw AtomicWriteError(step, temporary, error);
    };

    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(AtomicWriteError::Step::write, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0) fail(AtomicWriteError::Step::fsync, errno);
    ::close(fd);
    fd = -1;
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(AtomicWriteError::Step::rename, errno);

    // Make the rename itself durable; the data already is, so failures here are ignored.
    std::filesystem::path folder = target.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    return errno;
}

}  // namespace platform
