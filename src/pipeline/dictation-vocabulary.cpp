/*
 * Corrects a finished dictation in two ways: alias replacements on the plain text, and an acoustic
 * boost raced against a time budget. The alias text is made first, so there is an answer ready
 * whenever the boost is skipped, fails, finds nothing or runs late. When the boost does return
 * replacements, the text is built anew from the token timings instead.
 */
#include "pipeline/dictation-vocabulary.hpp"

#include <algorithm>

#include "platform/concurrency/deadline-race.hpp"
#include "platform/unicode/unicode.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/vocabulary-rescoring.hpp"

namespace pipeline::DictationVocabulary {

using transcription::VocabularyRescoring::Replacement;

Corrected correct(const DictationTranscriber::Finished& finished, std::span<const float> samples,
                  const std::vector<tarnwick::VocabularyTerm>& terms, platform::Scheduler::Duration budget, VocabularyBoost::Boost boost,
                  const std::shared_ptr<platform::Scheduler>& scheduler) {
    if (terms.empty()) return {finished.text, false, std::nullopt};
    const auto aliases = transcription::VocabularyRescoring::aliasReplacements(terms);
    std::string aliasText = transcription::VocabularyAliases::apply(aliases, finished.text);

    // Length is counted in grapheme clusters, so a letter with a combining accent counts as one. A
    // single term that is long enough lets the boost run with the whole list.
    const bool anyLongTerm = std::any_of(terms.begin(), terms.end(), [](const tarnwick::VocabularyTerm& term) {
        return static_cast<int>(platform::graphemeClusters(term.text).size()) >=
               tarnwick::Vocabulary::soundMatchMinimumLength;
    });
    if (!anyLongTerm || finished.timings.empty() || samples.empty()) return {std::move(aliasText), false, std::nullopt};

    // The boost may outlive this call: it works on copies.
    auto operation = [boost = std::move(boost), timings = finished.timings,
                      audio = std::vector<float>(samples.begin(), samples.end()),
                      terms](const platform::CancellationToken& token) { return boost(timings, audio, terms, token); };
    const auto start = scheduler->now();
    std::optional<std::vector<Replacement>> answer;
    try {
        // No value means the budget ran out; an empty list means the boost found nothing or threw.
        // Only the first is reported as a time-out.
        answer = platform::raceDeadline<std::vector<Replacement>>(budget, std::move(operation), scheduler);
    } catch (const std::exception&) {
        answer = std::vector<Replacement>();
    }
    const std::chrono::nanoseconds elapsed = scheduler->now() - start;

    if (answer && !answer->empty()) {
        // Boost replacements work on timed segments, so the words come from the timings; aliases
        // follow, and so also apply to words the boost put in.
        const auto words = transcription::NemotronSegments::segments(finished.timings, 0);
        const auto boosted = transcription::VocabularyRescoring::apply(*answer, words);
        const auto corrected = transcription::VocabularyAliases::apply(aliases, boosted.segments);
        return {DictationText::join(corrected.segments), false, elapsed};
    }
    return {std::move(aliasText), !answer.has_value(), elapsed};
}

}  // namespace pipeline::DictationVocabulary
