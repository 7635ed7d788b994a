/*
 * Runs a worker thread that follows a writer through a file, both sides steered by positions kept
 * under one lock: bytes written, bytes digested and the stretch the ring holds. append() copies
 * its bytes into the ring when they fit and then publishes the new positions; work() takes its
 * next stretch from the ring or, where the ring has a gap, from the file. finish() belongs after
 * the last append() and can be called once, since it joins the worker before it reads the result.
 */
#include "sonavel/shared/download/growing-file-digest.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/digest/digest.hpp"

namespace sonavel {
namespace {

// Hashed from the ring at a time, so that the space behind comes free while the rest is hashed.
constexpr std::int64_t ringStep = std::int64_t{256} << 10;
// Read back from the file at a time.
constexpr std::size_t fileBlock = std::size_t{1} << 20;

// With ringBytes at 16777216, file position 16777226 lands at offset 10.
std::size_t ringOffset(std::int64_t position) { return static_cast<std::size_t>(position % GrowingFileDigest::ringBytes); }

}  // namespace

// digested_ stays 0 while the other positions start at existing, so the worker begins by reading
// the old bytes from the file. worker_ is declared last, so the members it uses are ready before
// the thread starts.
GrowingFileDigest::GrowingFileDigest(std::filesystem::path file, std::int64_t existing)
    : file_(std::move(file)),
      ring_(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(ringBytes))),
      written_(existing),
      ringStart_(existing),
      ringEnd_(existing),
      worker_([this](std::stop_token stop) { work(stop); }) {}

// Being declared last, worker_ is destroyed first and joins there, so the lock and the ring
// outlive the thread.
GrowingFileDigest::~GrowingFileDigest() {
    worker_.request_stop();
    changed_.notify_all();
}

void GrowingFileDigest::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto count = static_cast<std::int64_t>(bytes.size());
    std::unique_lock guard(lock_);
    const std::int64_t at = written_;
    // The ring takes bytes only right after those it holds; once what it held is digested,
    // it starts over here, and the worker reads the stretch before from the file.
    if (ringEnd_ != at && digested_ >= ringEnd_) ringStart_ = ringEnd_ = at;
    // With digested_ at 10 MiB, ringStart_ at 0 and ringEnd_ at 24 MiB, 14 MiB are held: 2 MiB
    // more fit, 3 MiB do not. Bytes that do not fit leave ringEnd_ behind written_.
    const std::int64_t held = ringEnd_ - std::max(digested_, ringStart_);
    const bool copies = ringEnd_ == at && held + count <= ringBytes;
    guard.unlock();
    // The worker reads only below ringEnd_, so this space is the appender's alone.
    if (copies) {
        const std::size_t start = ringOffset(at);
        // Splits the copy at the ring's end: 3 MiB starting at offset 15 MiB put 1 MiB there and 2
        // MiB at the front.
        const std::size_t first = std::min(bytes.size(), static_cast<std::size_t>(ringBytes) - start);
        std::memcpy(ring_.get() + start, bytes.data(), first);
        std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
    }
    guard.lock();
    // Moves the positions after the copy, because the worker may read up to ringEnd_ as soon as it
    // gets the lock.
    written_ = at + count;
    if (copies) ringEnd_ = written_;
    guard.unlock();
    changed_.notify_all();
}

std::string GrowingFileDigest::finish() {
    {
        std::lock_guard guard(lock_);
        finishing_ = true;
    }
    changed_.notify_all();
    // After the join the worker can no longer write hex_ or failure_, so both are read without the
    // lock.
    worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    return hex_;
}

void GrowingFileDigest::work(std::stop_token stop) {
    const auto failure = [&](const char* what) {
        return std::filesystem::filesystem_error(what, file_, std::error_code(errno, std::generic_category()));
    };
    try {
        int descriptor = -1;
        struct Closer {
            int& descriptor;
            ~Closer() {
                if (descriptor >= 0) ::close(descriptor);
            }
        } closer{descriptor};
        std::vector<char> block;
        platform::Digest digest(platform::Digest::Algorithm::sha256);
        while (true) {
            std::int64_t from = 0;
            std::int64_t to = 0;
            bool fromRing = false;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, stop, [&] { return written_ > digested_ || finishing_; });
                if (stop.stop_requested()) return;
                if (written_ == digested_) break;  // finishing, and all is digested
                from = digested_;
                fromRing = from >= ringStart_ && from < ringEnd_;
                // With 5 MiB existing and 1 MiB appended, the first stretch runs from 0 to
                // ringStart_ at 5 MiB and comes from the file; the ring then serves the rest in
                // steps of up to 256 KiB. Beyond ringEnd_ the file is read up to written_.
                to = fromRing ? std::min(ringEnd_, from + ringStep) : from < ringStart_ ? ringStart_ : written_;
            }
            std::int64_t count = 0;
            if (fromRing) {
                const std::size_t start = ringOffset(from);
                count = std::min(to - from, ringBytes - static_cast<std::int64_t>(start));
                digest.update(std::string_view(ring_.get() + start, static_cast<std::size_t>(count)));
            } else {
                if (descriptor < 0) {
                    descriptor = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                    if (descriptor < 0) throw failure("could not open");
                    block.resize(fileBlock);
                }
                const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(to - from, static_cast<std::int64_t>(block.size())));
                const ssize_t got = ::pread(descriptor, block.data(), wanted, from);
                if (got < 0 && errno == EINTR) continue;
                // End of file is a failure too, since append() promises that these bytes are
                // already there.
                if (got <= 0) throw failure("could not read");
                digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
                count = got;
            }
            std::lock_guard guard(lock_);
            // Advancing digested_ frees ring space for the appender, so it must follow the digest
            // update.
            digested_ = from + count;
        }
        hex_ = platform::lowercaseHex(digest.finish());
    } catch (...) {
        // An exception leaving the thread would end the process; finish() rethrows it to the
        // caller instead.
        failure_ = std::current_exception();
    }
}

}  // namespace sonavel
