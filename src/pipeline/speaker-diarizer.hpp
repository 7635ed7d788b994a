#pragma once
// One stream of the streaming speaker diarizer joined to the speaker segmenter: 16 kHz
// mono audio in, speaker turns of one channel out. One thread at a time.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/shared-load.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"
#include "transcription/segment.hpp"
#include "transcription/speaker-segmenter.hpp"

namespace pipeline {

using transcription::SpeakerTurn;

// The diarizer's models, loaded once per process and shared by every stream.
class DiarizerLoader {
public:
    // Loads the fast preset from the speaker model's folder, fetching what is missing.
    static DiarizerLoader& shared();
    explicit DiarizerLoader(std::function<sonavel::Nemotron3Models()> load) : load_(std::move(load)) {}

    // The speaker model's preset in the models folder base, fetching what is missing.
    static sonavel::Nemotron3Models loadFrom(const std::filesystem::path& base);

    std::shared_ptr<const sonavel::Nemotron3Models> models(const platform::CancellationToken& token = {}) {
        return load_.get(token);
    }
    // As models, run on the caller's thread when no load is running (see SharedLoad).
    std::shared_ptr<const sonavel::Nemotron3Models> modelsOnThisThread(const platform::CancellationToken& token = {}) {
        return load_.getOnThisThread(token);
    }

private:
    platform::SharedLoad<sonavel::Nemotron3Models> load_;
};

class SpeakerDiarizer {
public:
    // Over the shared model and silence embedding, with working buffers of its own. Throws
    // the model bundle's error.
    SpeakerDiarizer(const sonavel::Nemotron3Models& models, std::string prefix);

    // The complete current turns when at least one model chunk completed, else none.
    // Throws the diarizer's error.
    std::optional<std::vector<SpeakerTurn>> append(std::span<const float> samples);
    // Ends the stream: the final turns.
    std::vector<SpeakerTurn> finish();

private:
    friend class ChannelAnalyzer;
    void feed(const std::vector<sonavel::Nemotron3ChunkResult>& results);

    sonavel::Nemotron3Diarizer diarizer_;
    transcription::SpeakerSegmenter segmenter_;
};

}  // namespace pipeline
