/*
 * Looks for vocabulary terms in audio that has already been transcribed and returns the word
 * replacements to make. The loader supplies the CTC models and the folder from which the tokenizer
 * and the rescorer are read. The terms are first turned into token ids, then the recording is
 * taken window by window: a spotter scores the audio and the rescorer weighs the transcribed words
 * against the terms. Accepted replacements are gathered over the windows and get their letter case
 * settled at the end.
 */
#include "pipeline/vocabulary-boost.hpp"

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/vocabulary-rescoring.hpp"

namespace pipeline {

std::filesystem::path CtcModelLoader::defaultFolder() {
    const std::string_view name = sonavel::folderName(sonavel::Repo::parakeetCtc110m);
    return transcription::ModelLocation::resolvedBase(name) / name;
}

CtcModelLoader& CtcModelLoader::shared() {
    // The loader and the download must use the same folder, because replacements later reads the
    // tokenizer from loader.folder().
    static CtcModelLoader loader(defaultFolder(), [] {
        return sonavel::CtcModels::downloadAndLoad(defaultFolder(), sonavel::CtcModelVariant::ctc110m);
    });
    return loader;
}

namespace VocabularyBoost {

// The returned models are dropped; the call is made only to have them loaded.
void warm(const platform::CancellationToken& token, CtcModelLoader& loader) { loader.models(token); }

namespace {

// The speech package's terms: those long enough whose text the tokenizer encodes.
std::vector<sonavel::CustomVocabularyTerm> packageTerms(const std::vector<tarnwick::VocabularyTerm>& terms,
                                                        const sonavel::CtcTokenizer& tokenizer) {
    std::vector<sonavel::CustomVocabularyTerm> result;
    for (const auto& term : terms) {
        // Counts grapheme clusters, not bytes, so an accented letter counts once even when it is
        // stored as two code points.
        if (static_cast<int>(platform::graphemeClusters(term.text).size()) < tarnwick::Vocabulary::soundMatchMinimumLength) {
            continue;
        }
        std::vector<int> ids = tokenizer.encode(term.text);
        // A term without token ids gives the spotter nothing to look for.
        if (ids.empty()) continue;
        std::optional<std::vector<std::string>> aliases;
        if (!term.aliases.empty()) aliases = term.aliases;
        result.emplace_back(term.text, std::nullopt, std::move(aliases), std::nullopt, std::move(ids), std::nullopt);
    }
    return result;
}

}  // namespace

std::vector<Replacement> replacements(std::span<const sonavel::TokenTiming> timings, std::span<const float> samples,
                                      const std::vector<tarnwick::VocabularyTerm>& terms,
                                      const platform::CancellationToken& token, CtcModelLoader& loader) {
    // Comes before the loader is asked, so a call with nothing to do starts no model load.
    if (terms.empty() || timings.empty() || samples.empty()) return {};
    std::shared_ptr<const sonavel::CtcModels> models;
    std::shared_ptr<const sonavel::CtcTokenizer> tokenizer;
    std::optional<sonavel::VocabularyRescorer> rescorer;
    sonavel::CustomVocabularyContext context;
    // A failure while setting up gives an empty list, so the caller sees it as nothing to replace
    // and needs no error handling for it.
    try {
        models = loader.models(token);
        tokenizer = sonavel::CtcTokenizer::load(loader.folder());
        context.terms = packageTerms(terms, *tokenizer);
        // Terms may all have been dropped as too short or not encodable; the rescorer is then not
        // built.
        if (context.terms.empty()) return {};
        context.alpha = contextAlpha;
        context.minCtcScore = contextMinCtcScore;
        context.minSimilarity = contextMinSimilarity;
        context.minCombinedConfidence = contextMinCombinedConfidence;
        context.minTermLength = contextMinTermLength;
        rescorer.emplace(sonavel::VocabularyRescorer::create(sonavel::CtcKeywordSpotter(*models, blankId), context,
                                                            sonavel::VocabularyRescorer::Config::defaultConfig(),
                                                            loader.folder()));
    } catch (const std::exception&) {
        return {};
    }
    // The rescorer was given a spotter of its own above; this one serves the loop over the
    // windows.
    const sonavel::CtcKeywordSpotter spotter(*models, blankId);

    // Tags are taken out before the windows are cut, so they cannot be weighed against the terms
    // as if they were spoken words.
    const auto spoken = transcription::VocabularyRescoring::withoutLanguageTags(timings);
    std::vector<Replacement> collected;
    for (const auto& window :
         transcription::VocabularyRescoring::windows(spoken, samples.size(), sampleRate, windowSeconds)) {
        // Checked once per window, so a cancelled call stops at the next window and gives up what
        // it has collected.
        if (token.isCancelled()) return {};
        sonavel::CtcKeywordSpotter::SpotKeywordsResult spotted;
        try {
            spotted = spotter.spotKeywordsWithLogProbs(samples.subspan(window.samples.lower, window.samples.count()),
                                                       context);
        } catch (const std::exception&) {
            // Only this window is lost; replacements from the others still count.
            continue;
        }
        if (spotted.logProbs.empty()) continue;
        // Takes the log probabilities the spotter has just produced for this window, along with
        // the timings of the same window, so both describe the same stretch of audio.
        const auto output = rescorer->ctcTokenRescore("", window.timings, spotted.logProbs, spotted.frameDuration,
                                                      contextBiasingWeight, marginSeconds,
                                                      transcription::VocabularyRescoring::minSimilarity);
        for (const auto& result : output.replacements) {
            // The rescorer also lists words it decided to keep; only those with a positive
            // decision and a new word are collected.
            if (result.shouldReplace && result.replacementWord) {
                collected.push_back({result.originalWord, *result.replacementWord});
            }
        }
    }
    // Built from the caller's full list, including terms that packageTerms left out.
    std::vector<std::string> canonical;
    for (const auto& term : terms) canonical.push_back(term.text);
    return transcription::VocabularyRescoring::canonicalizingCase(collected, canonical);
}

Boost over(CtcModelLoader& loader) {
    // The loader is captured by reference, so it must outlive the returned function; the other
    // arguments arrive with each call.
    return [&loader](std::span<const sonavel::TokenTiming> timings, std::span<const float> samples,
                     const std::vector<tarnwick::VocabularyTerm>& terms, const platform::CancellationToken& token) {
        return replacements(timings, samples, terms, token, loader);
    };
}

}  // namespace VocabularyBoost
}  // namespace pipeline
