#pragma once
// The enhanced transcript of one channel of a saved recording: the whole channel diarized
// offline and recognised again with the recogniser's larger-context variant, the user's
// vocabulary correcting the words, each word given its speaker. Long model work is raced
// against time limits; when a limit wins, the call returns at once and the work, cancelled,
// ends on its own (a model load it started goes on and serves later requests).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/nemotron-model-loader.hpp"
#include "pipeline/speaker-diarizer.hpp"
#include "pipeline/vocabulary-boost.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "transcription/multilingual-transcription.hpp"

namespace pipeline::EnhancedTranscriber {

inline constexpr std::chrono::seconds modelTimeout{900};  // each model fetch, and one channel's decoding
inline constexpr std::chrono::seconds vocabularyTimeout{120};  // one channel's acoustic rescoring
inline constexpr std::size_t sliceSamples = 480'000;  // 30 s at 16 kHz per recogniser call
inline constexpr double sampleRate = 16000;

// What the transcriber reaches outside itself. The loaders must outlive any work a call
// leaves running, as the process's shared ones do.
struct Effects {
    NemotronModelLoader* speechModels = nullptr;  // the 2240 ms variant
    DiarizerLoader* speakerModels = nullptr;
    std::function<void(const platform::CancellationToken&)> warmVocabulary;
    VocabularyBoost::Boost boost;
    std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the time limits

    static Effects live();
};

// Fetches and loads the speech, speaker and vocabulary models in this order; none when all
// three are ready, else the first failure as one line ("fetching the speech model timed
// out", or the error's description), the later models then not tried.
std::optional<std::string> warm(const Effects& effects = Effects::live());

// The enhanced transcript of the file's channel (0 the microphone, 1 the system audio);
// none when the channel cannot be read or recognised, or the decoding runs past its limit;
// a channel of no samples gives an empty result. Speaker ids carry no channel prefix.
std::optional<transcription::MultilingualTranscription::Result> segments(
    const std::filesystem::path& file, std::int64_t channel, const std::vector<tarnwick::VocabularyTerm>& terms,
    bool shortRecordingFloor, bool applyAliases, const Effects& effects = Effects::live(),
    const platform::CancellationToken& token = {});

}  // namespace pipeline::EnhancedTranscriber
