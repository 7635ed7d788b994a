#include "quillbay/island/model/audio-drop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/unicode/unicode.hpp"

namespace quillbay {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<std::size_t>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

bool copyContents(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t read = ::read(from, buffer, sizeof buffer);
        if (read == 0) return true;
        if (read < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (!writeAll(to, buffer, read)) return false;
    }
}

// The name of the copy, or none when it could not be made.
std::optional<std::string> copyInto(const std::filesystem::path& file, const std::filesystem::path& folder) {
    Descriptor source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (source.get() < 0 || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const std::string name = file.filename().string();
    const std::string stem = file.stem().string();
    const std::string extension = file.extension().string();  // with its dot, case kept
    for (long n = 1;; ++n) {
        const std::string candidate = n == 1 ? name : stem + "-" + std::to_string(n) + extension;
        const std::filesystem::path target = folder / candidate;
        Descriptor copy(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (copy.get() < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        if (copyContents(source.get(), copy.get())) {
            // The copy keeps the dragged file's times, as the desktop's own copies do: the
            // inbox takes a file just changed for one still being written, and would leave
            // a dropped recording for a later run, and a file without a sidecar starts at
            // its modification time. A failure here leaves the copy good.
            const timespec times[2] = {info.st_atim, info.st_mtim};
            ::futimens(copy.get(), times);
            if (copy.close()) return candidate;
        }
        std::error_code ignored;
        std::filesystem::remove(target, ignored);
        return std::nullopt;
    }
}

}  // namespace

const std::set<std::string>& AudioDrop::accepted() {
    static const std::set<std::string> extensions = {"m4a", "mp3", "wav", "aiff", "aif", "caf", "mp4", "mov", "flac", "ogg"};
    return extensions;
}

AudioDrop::Result AudioDrop::accept(const std::vector<std::filesystem::path>& files, const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    Result result;
    for (const auto& file : files) {
        const std::string extension = file.extension().string();
        const bool known = extension.size() > 1 && accepted().count(platform::lowercased(extension.substr(1)));
        std::optional<std::string> copied = known ? copyInto(file, folder) : std::nullopt;
        if (copied) result.copied.push_back(std::move(*copied));
        else result.rejected.push_back(file.filename().string());
    }
    return result;
}

}  // namespace quillbay
