#pragma once
// Turns the byte counts of running transfers into DownloadProgress reports. The fraction
// is scaled by a weight so that a download followed by another step reports the download
// as the first part of the whole.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

// What a transfer reports as it writes: the bytes in its partial file and the size it
// expects (ignored here).
using TransferProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

// For files fetched one after another.
struct ProgressReporter {
    DownloadProgressHandler handler;  // where reports go; none: nothing is reported
    double downloadPhaseWeight = 1;   // factor on every fraction, 0 to 1

    // A callback reporting (baseBytes + written) / totalBytes, capped at 1, for file
    // fileIndex of totalFiles; nothing when totalBytes < 1. Empty when there is no handler.
    TransferProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, std::int64_t fileIndex,
                                               std::int64_t totalFiles) const;
};

// For files fetched at the same time: bytes in flight per file and what is complete, under
// one lock, with a reported fraction that never goes down. The callbacks it gives refer to
// it, so it must outlive the transfers. Reports are made with the lock held: a handler must
// not call back into the same object.
class ConcurrentProgress {
public:
    // totalBytes: the sum of the files' sizes, negative ones counted as 0.
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles);
    ConcurrentProgress(const ConcurrentProgress&) = delete;
    ConcurrentProgress& operator=(const ConcurrentProgress&) = delete;

    // Empty when there is no handler; reports nothing while totalBytes is 0.
    TransferProgressCallback liveBytesCallback(std::int64_t fileIndex);
    // Counts the file done (its size, at least 0) and reports; gives the files completed so far.
    std::int64_t completeFile(std::int64_t fileIndex, std::int64_t bytes);

private:
    struct Counters {
        std::map<std::int64_t, std::int64_t> inFlightBytes;  // bytes of each running transfer by file index
        std::int64_t completedBytes = 0;
        std::int64_t completedFiles = 0;
        double maxFraction = 0;  // highest fraction reported so far
    };

    // Reports the running fraction; called with lock_ held.
    void emitLocked(std::int64_t phaseFiles);

    std::mutex lock_;
    Counters state_;
    const ProgressReporter reporter_;
    const std::int64_t totalBytes_;
    const std::int64_t totalFiles_;
};

}  // namespace sonavel
