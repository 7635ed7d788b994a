/*
 * Maps each engine to its fixed strings and flags, and finds an engine again by comparing text
 * with those same raw values.
 */
#include "transcription/transcription-engine.hpp"

namespace transcription::TranscriptionEngines {

std::string_view rawValue(TranscriptionEngine engine) {
    // Any value but apple takes the second branch, here and in the two name functions below.
    return engine == TranscriptionEngine::apple ? "apple" : "multilingual";
}

std::optional<TranscriptionEngine> fromRawValue(std::string_view text) {
    // An engine missing from allCases would never be found.
    for (TranscriptionEngine engine : allCases) {
        if (rawValue(engine) == text) return engine;
    }
    return std::nullopt;
}

std::string_view noteEngineName(TranscriptionEngine engine) {
    return engine == TranscriptionEngine::apple ? "apple-speechanalyzer" : "nemotron-multilingual-streaming-0.6b@2240ms";
}

std::string_view noteQuality(TranscriptionEngine engine) {
    return engine == TranscriptionEngine::apple ? "apple" : "verified";
}

bool ignoresExistingLabels(TranscriptionEngine engine) { return engine == TranscriptionEngine::multilingual; }

bool writesWithoutSpeakerLabels(TranscriptionEngine engine) { return ignoresExistingLabels(engine); }

}  // namespace transcription::TranscriptionEngines
