/*
 * Pure time rules for waiting on models and flushing; a limit of 0 makes keepWaiting false from
 * the start.
 */
#include "transcription/model-readiness-wait.hpp"

namespace transcription::ModelReadinessWait {

double limit(bool modelsOnDisk) { return modelsOnDisk ? modelsOnDiskSeconds : 0; }

bool keepWaiting(bool preparing, bool ready, double waited, double limit) { return preparing && !ready && waited < limit; }

bool keepFlushing(double sinceProgress, double elapsed) {
    return sinceProgress < flushStallSeconds && elapsed < flushCeilingSeconds;
}

double flushDeadline(double backlogSeconds) {
    // A backlog of 40 seconds gives 6 + 0.25 * 40 = 16 seconds.
    if (backlogSeconds > 0) return flushBaseSeconds + flushSecondsPerQueuedSecond * backlogSeconds;
    return flushBaseSeconds;
}

}  // namespace transcription::ModelReadinessWait
