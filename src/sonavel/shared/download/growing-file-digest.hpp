#pragma once
// The SHA-256 of a file while it is being written, computed on a thread of its own that
// reads behind the writer: checking a download then costs neither a second pass over the
// file nor time on the thread that receives it.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace sonavel {

class GrowingFileDigest {
public:
    explicit GrowingFileDigest(std::filesystem::path file);
    // Stops without waiting for the rest.
    ~GrowingFileDigest();
    GrowingFileDigest(const GrowingFileDigest&) = delete;
    GrowingFileDigest& operator=(const GrowingFileDigest&) = delete;

    // The file now holds at least this many bytes from byte 0; only ever grows.
    void advance(std::int64_t bytes);
    // Waits until every byte advanced to is digested; the digest as lower-case hex. Throws
    // std::filesystem::filesystem_error when the file could not be read.
    std::string finish();

private:
    void work(std::stop_token stop);

    const std::filesystem::path file_;
    std::mutex lock_;
    std::condition_variable_any changed_;
    std::int64_t written_ = 0;   // bytes the writer has put in the file
    std::int64_t digested_ = 0;  // bytes fed into the digest so far
    bool finishing_ = false;
    std::string hex_;            // set once the worker is done
    std::exception_ptr failure_;
    std::jthread worker_;
};

}  // namespace sonavel
