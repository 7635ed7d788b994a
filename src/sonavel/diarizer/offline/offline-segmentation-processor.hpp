#pragma once
// The first stage of whole-file diarization: the powerset segmentation model runs over the
// recording in sliding windows, several windows per call, and each window's frames become
// log-probabilities of the powerset classes and 0/1 weights of three local speakers. Each
// decoded window goes at once to an optional handler (the manager feeds embedding
// extraction with it while segmentation goes on); all windows come back together at the end.
// Overlapping windows stay separate: putting them on one time line is the reconstruction's.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-sample-source.hpp"

namespace sonavel {

enum class SegmentationChunkContinuation { proceed, stop };
using SegmentationChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

class OfflineSegmentationProcessor {
public:
    // Class index to the local speakers active in it; 7-class models use rows 0 to 6.
    static const std::array<std::vector<std::size_t>, 8> powerset;

    // Windows of config.samplesPerWindow() samples every config.samplesPerStep() samples,
    // zero-padded past the end. After the handler answers stop no window is delivered, but
    // every window is still segmented and returned. Throws OfflineDiarizationError
    // noSpeechDetected for an empty source, processingFailed for outputs it cannot read
    // (no array, a rank other than 2 or 3, another number of windows than the batch had);
    // the cancellation, read and model errors unchanged. Writes one profiling line to
    // standard error per run.
    SegmentationOutput process(const AudioSampleSource& audioSource, const platform::Model& segmentationModel,
                               const OfflineDiarizerConfig& config, const SegmentationChunkHandler& chunkHandler = {},
                               const platform::CancellationToken& cancellation = {});

private:
    void performWarmup(const platform::Model& segmentationModel, std::int64_t windowSamples);

    AppLogger logger_{"OfflineSegmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavel
