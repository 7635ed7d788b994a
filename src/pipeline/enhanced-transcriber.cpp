/*
 * Turns one channel of a file into a transcript in two timed stages: diarization plus recognition,
 * which must succeed, and vocabulary rescoring, which may fail without losing the transcript. Each
 * stage runs as a race against a deadline and can go on after the caller has left, so its closure
 * holds shared or copied data and never references to locals. The results of both stages are then
 * merged with the alias rules. Warming goes through the same kind of race, one model after the
 * other.
 */
#include "pipeline/enhanced-transcriber.hpp"

#include <algorithm>
#include <span>

#include "pipeline/channel-analyzer.hpp"
#include "platform/concurrency/deadline-race.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/nemotron-enhanced.hpp"

namespace pipeline::EnhancedTranscriber {

using transcription::VocabularyRescoring::Replacement;

Effects Effects::live() {
    Effects effects;
    effects.speechModels = &NemotronModelLoader::sharedEnhanced();
    effects.speakerModels = &DiarizerLoader::shared();
    effects.warmVocabulary = [](const platform::CancellationToken& token) { VocabularyBoost::warm(token); };
    effects.boost = VocabularyBoost::over();
    effects.scheduler = platform::Scheduler::shared();
    return effects;
}

namespace {

// One model's load under the model time-out: nothing when it is ready, else one line.
std::optional<std::string> prepare(const std::string& label, std::function<void(const platform::CancellationToken&)> load,
                                   const Effects& effects) {
    try {
        // The load itself returns nothing, so the closure answers true; an empty result can then
        // only mean that the deadline won.
        const auto loaded = platform::raceDeadline<bool>(
            modelTimeout,
            [load = std::move(load)](const platform::CancellationToken& token) {
                load(token);
                return true;
            },
            effects.scheduler);
        if (!loaded) return "fetching " + label + " timed out";
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

// Both parts come from the same samples, which lets words be matched to speakers by time.
struct Decoded {
    std::vector<sonavel::TokenTiming> timings;
    std::vector<SpeakerTurn> turns;
};

// The whole channel diarized, then recognised in slices; none on any failure.
std::optional<Decoded> decode(const std::vector<float>& samples, bool shortRecordingFloor, NemotronModelLoader& speech,
                              DiarizerLoader& speakers, const platform::CancellationToken& token) {
    try {
        const auto models = speech.models(token);
        sonavel::StreamingNemotronMultilingualAsrManager stream;
        stream.loadFromShared(*models);
        stream.setLanguage(std::nullopt);
        Decoded decoded;
        // Speaker turns are worked out over the whole channel before any recognition, so a
        // diarizer error ends the decoding before the recogniser has done any work.
        decoded.turns = ChannelAnalyzer::offlineTurns(samples, "", shortRecordingFloor, token, speakers);
        const std::span<const float> all(samples);
        // A channel of 1,000,000 samples is fed as 480,000, 480,000 and 40,000. Cancellation is
        // checked before each slice, so abandoned work stops without going through the rest of the
        // recording.
        for (std::size_t from = 0; from < all.size(); from += sliceSamples) {
            if (token.isCancelled()) return std::nullopt;
            stream.process(all.subspan(from, std::min(sliceSamples, all.size() - from)), token);
        }
        decoded.timings = stream.finishWithTokenTimings(token).timings;
        return decoded;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> warm(const Effects& effects) {
    NemotronModelLoader* speech = effects.speechModels;
    DiarizerLoader* speakers = effects.speakerModels;
    // The loader pointer is captured by value because the load may still be running after a
    // time-out, when effects may be gone.
    if (auto problem = prepare("the speech model", [speech](const auto& token) { speech->models(token); }, effects)) {
        return problem;
    }
    if (auto problem = prepare("the speaker model", [speakers](const auto& token) { speakers->models(token); }, effects)) {
        return problem;
    }
    return prepare("the vocabulary model", effects.warmVocabulary, effects);
}

std::optional<transcription::MultilingualTranscription::Result> segments(
    const std::filesystem::path& file, std::int64_t channel, const std::vector<tarnwick::VocabularyTerm>& terms,
    bool shortRecordingFloor, bool applyAliases, const Effects& effects, const platform::CancellationToken& token) {
    auto read = transcription::DiarizerAudio::monoSamples(channel, file, sampleRate);
    // An unreadable channel gives none, while a readable one without samples gives an empty result
    // and skips the models.
    if (!read) return std::nullopt;
    if (read->empty()) return transcription::MultilingualTranscription::Result{};
    // Shared with work that may outlive the call.
    const auto samples = std::make_shared<const std::vector<float>>(std::move(*read));

    // The outer optional is empty when the deadline won, the inner one when decoding failed or was
    // cancelled; the check after the race treats both as no transcript.
    std::optional<std::optional<Decoded>> decoded;
    try {
        decoded = platform::raceDeadline<std::optional<Decoded>>(
            modelTimeout,
            [samples, shortRecordingFloor, speech = effects.speechModels,
             speakers = effects.speakerModels](const platform::CancellationToken& work) {
                return decode(*samples, shortRecordingFloor, *speech, *speakers, work);
            },
            effects.scheduler, token);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!decoded || !*decoded) return std::nullopt;
    // Shared and const, because the rescoring may still read the timings after its deadline while
    // the merge below reads them too.
    auto timings = std::make_shared<const std::vector<sonavel::TokenTiming>>(std::move((*decoded)->timings));

    // A time-out or an error leaves this list empty, and the transcript is built without acoustic
    // corrections.
    std::vector<Replacement> replacements;
    try {
        replacements = platform::raceDeadline<std::vector<Replacement>>(
                           vocabularyTimeout,
                           [samples, timings, terms, boost = effects.boost](const platform::CancellationToken& work) {
                               return boost(*timings, *samples, terms, work);
                           },
                           effects.scheduler, token)
                           .value_or(std::vector<Replacement>());
    } catch (const std::exception&) {
    }
    // Switching aliases off affects only these rules; the rescoring above gets the terms either
    // way.
    const auto aliases =
        applyAliases ? transcription::VocabularyRescoring::aliasReplacements(terms) : std::vector<Replacement>();
    auto result = transcription::NemotronEnhanced::result(*timings, (*decoded)->turns, 0, replacements, aliases);
    // Moved only after the merge has read the turns; the other way round, words would be matched
    // against an emptied list.
    result.turns = std::move((*decoded)->turns);
    return result;
}

}  // namespace pipeline::EnhancedTranscriber
