#pragma once
// The recogniser of one dictation: a stream over the shared live models, fed the
// microphone's 16 kHz samples as they arrive. It keeps the text so far, the end of the
// last recognised word (the silence gate decides on both) and every sample fed, and at the
// end flushes the stream for the final text with its token timings. One per dictation;
// ingest calls come one at a time, the accessors may be read from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/nemotron-model-loader.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "transcription/segment.hpp"

namespace pipeline {

class DictationTranscriber {
public:
    struct Finished {
        std::string text;
        std::vector<sonavel::TokenTiming> timings;
    };

    DictationTranscriber();
    ~DictationTranscriber();

    // Whether the recogniser stream is ready; failures only make it false.
    bool prepare(NemotronModelLoader& loader = NemotronModelLoader::shared());
    // prepare, throwing the loader's or the recogniser's error instead, so that the
    // reason can be told.
    void load(NemotronModelLoader& loader = NemotronModelLoader::shared());
    // Ignored before prepare succeeded. A chunk the recogniser rejects is dropped; the
    // samples stay recorded.
    void ingest(std::span<const float> samples);
    // The final text (the running text when the flush gives none) and its timings.
    Finished finish();

    std::string runningText() const;
    std::optional<double> lastWordEnd() const;  // seconds from the first sample fed
    std::vector<float> samples() const;

private:
    std::string joinedText(const std::vector<sonavel::TokenTiming>& timings, std::optional<double>* lastEnd) const;

    mutable std::mutex lock_;  // guards the fields below, never held across the recogniser
    std::shared_ptr<sonavel::StreamingNemotronMultilingualAsrManager> manager_;
    std::string running_;
    std::optional<double> lastWordEnd_;
    std::vector<float> samples_;
};

// The text rules of dictation.
namespace DictationText {

// Each text trimmed, empty ones dropped, joined by single blanks.
std::string join(std::span<const transcription::Segment> segments);
// Pieces between white space that hold a letter or a number.
std::size_t wordCount(std::string_view text);
// The final text trimmed when it is not blank, else the running text trimmed.
std::string choose(std::string_view final, std::string_view running);

}  // namespace DictationText
}  // namespace pipeline
