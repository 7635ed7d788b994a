#pragma once
// The engines that produce a note's stored transcript, with the exact `engine` and
// `quality` values written into notes. Stored notes carry these strings: never change them.

#include <array>
#include <optional>
#include <string_view>

namespace transcription {

enum class TranscriptionEngine { apple, multilingual };

namespace TranscriptionEngines {

// In catalogue order.
constexpr std::array<TranscriptionEngine, 2> allCases{TranscriptionEngine::apple, TranscriptionEngine::multilingual};

// "apple" or "multilingual".
std::string_view rawValue(TranscriptionEngine engine);
// Exactly one of the raw values, case-sensitive; none for anything else.
std::optional<TranscriptionEngine> fromRawValue(std::string_view text);
// "apple-speechanalyzer" or "nemotron-multilingual-streaming-0.6b@2240ms".
std::string_view noteEngineName(TranscriptionEngine engine);
// "apple" or "verified".
std::string_view noteQuality(TranscriptionEngine engine);
// Kept as data: nothing reads them yet.
bool ignoresExistingLabels(TranscriptionEngine engine);
bool writesWithoutSpeakerLabels(TranscriptionEngine engine);

}  // namespace TranscriptionEngines
}  // namespace transcription
