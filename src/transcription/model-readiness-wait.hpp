#pragma once
// How long a channel analyzer asked to finish waits for models still loading, and how
// long it lets the final flush of recogniser and diarizer run.

namespace transcription::ModelReadinessWait {

inline constexpr double modelsOnDiskSeconds = 60.0;  // longest wait for loading models whose files are on disk
inline constexpr double flushBaseSeconds = 6.0;  // base of the flush deadline
inline constexpr double flushSecondsPerQueuedSecond = 0.25;  // flush time per second of queued audio
inline constexpr double flushStallSeconds = 6.0;  // longest a flush may go without progress
inline constexpr double flushCeilingSeconds = 3600.0;  // longest flush in any case

// Models that still have to be downloaded are not waited for at all.
double limit(bool modelsOnDisk);
// Preparation under way, readiness not arrived, and waited strictly below limit (NaN: false).
bool keepWaiting(bool preparing, bool ready, double waited, double limit);
// Both strictly below their bounds.
bool keepFlushing(double sinceProgress, double elapsed);
double flushDeadline(double backlogSeconds);

}  // namespace transcription::ModelReadinessWait
