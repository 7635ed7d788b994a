/*
 * Builds an enhanced transcription result from token timings: they become word segments, acoustic
 * replacements are applied, then alias replacements, and the corrected words get their speakers
 * from the turns.
 */
#include "transcription/nemotron-enhanced.hpp"

#include <algorithm>

#include "transcription/nemotron-segments.hpp"
#include "transcription/speaker-assignment.hpp"
#include "transcription/vocabulary-rescoring.hpp"

namespace transcription::NemotronEnhanced {

MultilingualTranscription::Result result(std::span<const sonavel::TokenTiming> timings,
                                         std::span<const SpeakerTurn> turns, double offset,
                                         std::span<const VocabularyRescoring::Replacement> replacements,
                                         std::span<const VocabularyRescoring::Replacement> aliases) {
    const std::vector<Segment> words = NemotronSegments::segments(timings, offset);
    VocabularyRescoring::Applied acoustic = VocabularyRescoring::apply(replacements, words);
    const std::vector<VocabularyRescoring::Replacement> aliasRules(aliases.begin(), aliases.end());
    // Aliases work on the output of the acoustic pass, so they see words it has already replaced.
    VocabularyAliases::Applied final = VocabularyAliases::apply(aliasRules, acoustic.segments);

    std::vector<std::string> applied = std::move(acoustic.applied);
    for (std::string& term : final.applied) {
        // A term used by both passes is listed once, at its place from the acoustic pass.
        if (std::find(applied.begin(), applied.end(), term) == applied.end()) applied.push_back(std::move(term));
    }
    // Must come before the segments are moved into the result.
    auto speakers = SpeakerAssignment::assignBridgingGaps(final.segments, turns);
    return {std::move(final.segments), std::move(speakers), 0, std::move(applied), {}};
}

}  // namespace transcription::NemotronEnhanced
