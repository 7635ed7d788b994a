#pragma once
// What the recorder needs of each lane's live analysis and of its rate conversions: the
// narrow face of the channel analyzer and the stream resampler of the transcription
// pipeline, so that the recorder can be driven end to end with stand-ins.

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace pipeline {
class ChannelAnalyzer;
}

namespace quillbay {

// One recording channel's live recognition and speaker turns; used from several threads.
class LaneAnalyzer {
public:
    struct Final {
        std::vector<transcription::Segment> segments;
        std::vector<transcription::SpeakerTurn> turns;
    };

    virtual ~LaneAnalyzer() = default;
    // Loads the models; the problems met, in words (none when ready). Blocks. The live
    // recogniser's own problem also goes to transcriberProblem as soon as it is known,
    // while the other model may still load.
    virtual std::vector<std::string> prepare(std::stop_token stop,
                                             const std::function<void(const std::string&)>& transcriberProblem) = 0;
    // 16 kHz mono samples, in order.
    virtual void ingest(std::vector<float> samples) = 0;
    // Waits for the next update signal; false once the updates ended or stop was asked.
    virtual bool waitForUpdate(std::stop_token stop) = 0;
    virtual std::vector<transcription::Segment> segments() = 0;
    virtual std::vector<transcription::SpeakerTurn> turns() = 0;
    // Everything ingested, recognised to the end. Blocks.
    virtual Final finish() = 0;
    // Seconds of audio ingested and not yet analysed.
    virtual double backlogSeconds() = 0;
};

// The pipeline's channel analyzer behind this face; a stopped preparation gives up as a
// recording that ended first does.
std::unique_ptr<LaneAnalyzer> pipelineLaneAnalyzer(std::unique_ptr<pipeline::ChannelAnalyzer> analyzer);

// Mono samples from one rate to another, continuous across calls; one thread at a time.
class LaneResampler {
public:
    virtual ~LaneResampler() = default;
    virtual std::vector<float> convert(std::span<const float> samples) = 0;
};

}  // namespace quillbay
