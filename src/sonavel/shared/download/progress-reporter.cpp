/*
 * Converts written byte counts into weighted fractions for a progress handler. For sequential
 * files each callback carries copies of its inputs and does not depend on the reporter staying
 * alive. For concurrent files the callbacks update shared counters, and every report sums them
 * again under the lock. A file's last byte callback must come before its completeFile call, or its
 * bytes would re-enter the in-flight map and be counted twice.
 */
#include "sonavel/shared/download/progress-reporter.hpp"

#include <algorithm>

namespace sonavel {

TransferProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                             std::int64_t fileIndex, std::int64_t totalFiles) const {
    if (!handler) return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
               std::int64_t written, std::int64_t) {
        if (totalBytes < 1) return;
        const double bytes = static_cast<double>(baseBytes + written);
        // With weight 0.5, baseBytes 100, written 50 and totalBytes 200, the fraction is 0.75 and
        // the report 0.375.
        const double fraction = totalFiles < 1 ? 1.0 : std::min(bytes / static_cast<double>(totalBytes), 1.0);
        handler(DownloadProgress{weight * fraction, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, std::int64_t totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

TransferProgressCallback ConcurrentProgress::liveBytesCallback(std::int64_t fileIndex) {
    if (!reporter_.handler) return {};
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ <= 0) return;
        std::lock_guard guard(lock_);
        // written is the file's running total, so it replaces the earlier value instead of adding
        // to it.
        state_.inFlightBytes[fileIndex] = written;
        emitLocked(state_.completedFiles);
    };
}

std::int64_t ConcurrentProgress::completeFile(std::int64_t fileIndex, std::int64_t bytes) {
    std::lock_guard guard(lock_);
    // The in-flight entry goes before the full size is added; otherwise this report would count
    // the file twice.
    state_.inFlightBytes.erase(fileIndex);
    state_.completedBytes += std::max<std::int64_t>(bytes, 0);
    state_.completedFiles += 1;
    emitLocked(state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitLocked(std::int64_t phaseFiles) {
    std::int64_t bytes = state_.completedBytes;
    for (const auto& [index, written] : state_.inFlightBytes) bytes += written;
    double fraction;
    if (totalFiles_ < 1) {
        fraction = 1;
    } else if (totalBytes_ < 1) {
        // Without known sizes, progress falls back to counting files: 1 of 4 gives 0.25.
        fraction = std::min(static_cast<double>(phaseFiles) / static_cast<double>(totalFiles_), 1.0);
    } else {
        fraction = std::min(static_cast<double>(bytes) / static_cast<double>(totalBytes_), 1.0);
    }
    // A transfer that restarts lowers the byte sum; keeping the maximum holds the reported value
    // still until the sum catches up.
    state_.maxFraction = std::max(state_.maxFraction, reporter_.downloadPhaseWeight * fraction);
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress{state_.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)});
    }
}

}  // namespace sonavel
