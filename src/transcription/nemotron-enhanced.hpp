#pragma once
// Builds the enhanced transcription result of one channel from what the recogniser, the
// diarizer and the vocabulary produced.

#include <span>
#include <vector>

#include "sonavel/shared/asr-result.hpp"
#include "transcription/multilingual-transcription.hpp"
#include "transcription/vocabulary-aliases.hpp"

namespace transcription::NemotronEnhanced {

// The words of the timings shifted by offset seconds, the acoustic replacements applied
// first and the alias rules after them, each word given the speaker of the turns that
// cover it (bridging silences). `turns` of the result stays empty: the caller puts the
// diarizer's turns there.
MultilingualTranscription::Result result(std::span<const sonavel::TokenTiming> timings,
                                         std::span<const SpeakerTurn> turns, double offset,
                                         std::span<const VocabularyRescoring::Replacement> replacements,
                                         std::span<const VocabularyRescoring::Replacement> aliases);

}  // namespace transcription::NemotronEnhanced
