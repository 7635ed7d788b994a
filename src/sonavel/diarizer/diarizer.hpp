#pragma once
// What the streaming end-to-end diarizers share (Sortformer and LS-EEND): audio fed in
// pieces, the model run on what has arrived, a whole signal or file at once, speaker
// enrolment and the timeline the results land in. Each diarizer fulfils every member itself;
// their own headers say where they differ. Every operation that runs the model throws the
// diarizer's not-initialised error while isAvailable() is false.
//
// Calling order: bind a model; optionally enrol speakers; addAudio and process (or
// process(samples)); finalizeSession(); reset() before the next stream. Or processComplete.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sonavel/diarizer/diarizer-timeline-types.hpp"

namespace sonavel {

class DiarizerTimeline;

class Diarizer {
public:
    // (samples processed, total samples, chunks processed)
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    virtual bool isAvailable() const = 0;
    // Model output frames the stream has delivered since the last reset.
    virtual std::int64_t numFramesProcessed() const = 0;
    // None while no model is bound.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    virtual std::optional<double> modelFrameHz() const = 0;
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    virtual DiarizerTimeline& timeline() = 0;

    // sourceSampleRate: none when the samples are at targetSampleRate already.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs every complete block that has arrived; none when nothing new was produced.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate = std::nullopt) = 0;
    virtual DiarizerTimeline& processComplete(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback = {}) = 0;
    virtual DiarizerTimeline& processComplete(const std::filesystem::path& audioFileURL,
                                              std::optional<bool> keepingEnrolledSpeakers, bool finalizeOnCompletion,
                                              const ProgressCallback& progressCallback = {}) = 0;
    // Forgets the stream; the model stays loaded.
    virtual void reset() = 0;
    // Releases the model and the stream's buffers.
    virtual void cleanup() = 0;
    // Names the slot the model assigns to a clip of one voice; null when no slot could be named.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> name,
                                                         bool overwritingAssignedSpeakerName) = 0;
    // Processes the end of the stream (the last partial block padded) and finalizes the timeline.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonavel
