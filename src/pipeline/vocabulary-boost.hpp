#pragma once
// The acoustic check of the user's vocabulary against a finished recording: a CTC model
// listens to the audio again, and where a vocabulary term fits the sound better than what
// the recogniser wrote, the rescorer proposes a text rule putting the term in its place.
// The CTC models are loaded once per process and kept; the tokenizer, the term list and the
// rescorer are built afresh on every call from the current terms.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/shared-load.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "transcription/vocabulary-aliases.hpp"

namespace pipeline {

// The CTC models of the vocabulary boost, loaded once from one folder.
class CtcModelLoader {
public:
    // The 110M variant's folder where the models are looked for, fetching what is missing.
    static CtcModelLoader& shared();
    // <the resolved models base>/<the 110M repository's folder name>.
    static std::filesystem::path defaultFolder();

    CtcModelLoader(std::filesystem::path folder, std::function<sonavel::CtcModels()> load)
        : folder_(std::move(folder)), load_(std::move(load)) {}

    std::shared_ptr<const sonavel::CtcModels> models(const platform::CancellationToken& token = {}) {
        return load_.get(token);
    }
    // As models, run on the caller's thread when no load is running (see SharedLoad).
    std::shared_ptr<const sonavel::CtcModels> modelsOnThisThread(const platform::CancellationToken& token = {}) {
        return load_.getOnThisThread(token);
    }
    // Where the models and the tokenizer come from.
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    platform::SharedLoad<sonavel::CtcModels> load_;
};

namespace VocabularyBoost {

using transcription::VocabularyRescoring::Replacement;

inline constexpr double sampleRate = 16000;
inline constexpr double windowSeconds = 300;  // speech per window handed to the CTC model
inline constexpr int blankId = 1024;  // of the keyword spotter
inline constexpr float contextAlpha = 0.5f;
inline constexpr float contextMinCtcScore = -12.0f;
inline constexpr float contextMinSimilarity = 0.52f;
inline constexpr float contextMinCombinedConfidence = 0.54f;
inline constexpr int contextMinTermLength = 3;
inline constexpr float contextBiasingWeight = 4.5f;
inline constexpr double marginSeconds = 0.1;

// A boost as its callers take it: rules for a recording's timings and audio, given the terms.
using Boost = std::function<std::vector<Replacement>(std::span<const sonavel::TokenTiming>, std::span<const float>,
                                                     const std::vector<tarnwick::VocabularyTerm>&,
                                                     const platform::CancellationToken&)>;

// Loads the models if they are not loaded yet; throws the load's error.
void warm(const platform::CancellationToken& token = {}, CtcModelLoader& loader = CtcModelLoader::shared());

// The rules the boost proposes for the recording (its token timings and the same audio as
// 16 kHz mono samples), each carrying the term as the user wrote it; empty when there is
// nothing to do, when anything fails, and when cancelled before a window. Never throws.
std::vector<Replacement> replacements(std::span<const sonavel::TokenTiming> timings, std::span<const float> samples,
                                      const std::vector<tarnwick::VocabularyTerm>& terms,
                                      const platform::CancellationToken& token = {},
                                      CtcModelLoader& loader = CtcModelLoader::shared());

// replacements() over the loader's models.
Boost over(CtcModelLoader& loader = CtcModelLoader::shared());

}  // namespace VocabularyBoost
}  // namespace pipeline
