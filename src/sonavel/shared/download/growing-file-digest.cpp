#include "sonavel/shared/download/growing-file-digest.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/digest/digest.hpp"

namespace sonavel {

GrowingFileDigest::GrowingFileDigest(std::filesystem::path file)
    : file_(std::move(file)), worker_([this](std::stop_token stop) { work(stop); }) {}

GrowingFileDigest::~GrowingFileDigest() {
    worker_.request_stop();
    changed_.notify_all();
}

void GrowingFileDigest::advance(std::int64_t bytes) {
    {
        std::lock_guard guard(lock_);
        if (bytes <= written_) return;
        written_ = bytes;
    }
    changed_.notify_all();
}

std::string GrowingFileDigest::finish() {
    {
        std::lock_guard guard(lock_);
        finishing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    return hex_;
}

void GrowingFileDigest::work(std::stop_token stop) {
    const auto failure = [&](const char* what) {
        return std::filesystem::filesystem_error(what, file_, std::error_code(errno, std::generic_category()));
    };
    try {
        const int descriptor = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (descriptor < 0) throw failure("could not open");
        struct Closer {
            int descriptor;
            ~Closer() { ::close(descriptor); }
        } closer{descriptor};
        platform::Digest digest(platform::Digest::Algorithm::sha256);
        std::vector<char> block(1 << 20);
        while (true) {
            std::int64_t available = 0;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, stop, [&] { return written_ > digested_ || finishing_; });
                if (stop.stop_requested()) return;
                if (written_ == digested_) break;  // finishing, and all is digested
                available = written_ - digested_;
            }
            const size_t wanted = static_cast<size_t>(std::min<std::int64_t>(available, static_cast<std::int64_t>(block.size())));
            const ssize_t count = ::pread(descriptor, block.data(), wanted, digested_);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) throw failure("could not read");
            digest.update(std::string_view(block.data(), static_cast<size_t>(count)));
            std::lock_guard guard(lock_);
            digested_ += count;
        }
        hex_ = platform::lowercaseHex(digest.finish());
    } catch (...) {
        failure_ = std::current_exception();
    }
}

}  // namespace sonavel
