#pragma once
// The SHA-256 of a file while it is being written, computed on a thread of its own: the
// writer hands over a copy of each stretch it appends (into a ring of 16 MiB, whose pages
// are touched only as far as the file goes), so that checking a download costs neither a
// second pass over the file nor time on the thread that receives it. What the ring cannot
// take while the digest is behind, and what the file held before, is read back from the file.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace sonavel {

class GrowingFileDigest {
public:
    // Enough for the digest to fall a dozen 1 MiB receives behind (a busy machine) before
    // it has to read the file back, which costs a copy more per byte.
    static constexpr std::int64_t ringBytes = std::int64_t{16} << 20;

    // The file already holds `existing` bytes from byte 0; they are read from it.
    GrowingFileDigest(std::filesystem::path file, std::int64_t existing);
    // Stops without waiting for the rest.
    ~GrowingFileDigest();
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    // These bytes are now in the file, right after every byte before them. From one thread.
    void append(std::string_view bytes);
    // Waits until every byte appended is digested; the digest as lower-case hex. Throws
    // std::filesystem::filesystem_error when the file could not be read.
    std::string finish();

private:
    void work(std::stop_token stop);

    const std::filesystem::path file_;
    const std::unique_ptr<char[]> ring_;  // byte n of the file, while held, at n % ringBytes
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::int64_t written_ = 0;    // bytes in the file
    std::int64_t digested_ = 0;   // bytes fed into the digest so far
    std::int64_t ringStart_ = 0;  // the ring holds the bytes from here to ringEnd_ not yet digested;
    std::int64_t ringEnd_ = 0;    // both change on the appending thread only
    bool finishing_ = false;
    std::string hex_;            // set once the worker is done
    std::exception_ptr failure_;
    std::jthread worker_;
};

}  // namespace sonavel
