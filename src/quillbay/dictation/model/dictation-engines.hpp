#pragma once
// What a dictation listens with, as the controller sees it: the recogniser of one run and
// its voice detector, over the pipeline's dictation transcriber and voice activity; tests
// script their own. Made one per run. Preparation, ingest and finish run off the main
// thread, one call at a time per object; the recogniser's readers may be called anywhere.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pipeline/dictation-transcriber.hpp"
#include "pipeline/dictation-voice-activity.hpp"

namespace quillbay::dictation {

class DictationRecogniser {
public:
    virtual ~DictationRecogniser() = default;
    // Whether it is ready; may throw instead, with the reason.
    virtual bool prepare() = 0;
    virtual void ingest(std::span<const float> samples) = 0;
    virtual pipeline::DictationTranscriber::Finished finish() = 0;
    virtual std::string runningText() const = 0;
    virtual std::optional<double> lastWordEnd() const = 0;
    virtual std::vector<float> samples() const = 0;

    // Over the shared live models.
    static std::shared_ptr<DictationRecogniser> live();
};

class DictationVoiceDetector {
public:
    virtual ~DictationVoiceDetector() = default;
    virtual bool prepare() = 0;
    virtual std::vector<pipeline::DictationVoiceActivity::Decision> ingest(std::span<const float> samples) = 0;

    static std::shared_ptr<DictationVoiceDetector> live(float enter, float stay);
};

}  // namespace quillbay::dictation
