/*
 * Runs a CTC keyword spotter over a recogniser's audio and lets a rescorer use the resulting log
 * probabilities to replace words in the recognised text. The constructor first settles a
 * vocabulary in which each term has CTC token ids, then builds the spotter and the rescorer, and
 * rescore uses both. Thresholds given by the caller win over fallbacks picked from the number of
 * usable terms, except that the vocabulary's own similarity minimum is a floor. A failed spotting
 * pass is logged and becomes an empty result.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/vocabulary-boosting-session.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"

namespace sonavel {

using C = ContextBiasingConstants;

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // C++ initialises a function-local static once, even when first calls race, so later calls
    // skip the lambda and the returned reference stays valid.
    static const VocabularyRescorer::Config config = [] {
        VocabularyRescorer::Config preset;
        preset.shortTermCbwTaperPivot = C::defaultShortTermCbwTaperPivot();
        preset.shortTermCbwTaperExponent = C::defaultShortTermCbwTaperExponent();
        preset.spotterRescueMinSimilarity = 0.3f;
        preset.spotterRescueMultiWordMinSimilarity = 0.5f;
        preset.spotterRescueEnabled = C::defaultSpotterRescueEnabled();
        preset.confidentWordBiasGate = false;
        return preset;
    }();
    return config;
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     Thresholds thresholds)
    : logger_("VocabBoosting"), vocabulary_(vocabulary), thresholds_(thresholds) {
    // The argument of value_or is evaluated even when a directory is set, so defaultCacheDirectory
    // runs either way. The tokenizer and the rescorer get the same folder.
    const std::filesystem::path folder = ctcModels.directory.value_or(CtcModels::defaultCacheDirectory(ctcModels.variant));
    // An empty id list counts as missing. all_of is true for an empty vocabulary, so no tokenizer
    // is loaded for one, nor when each term already carries ids.
    const bool allTokenised = std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), [](const auto& term) {
        return term.ctcTokenIds && !term.ctcTokenIds->empty();
    });
    if (!allTokenised) {
        auto tokenizer = CtcTokenizer::load(folder);
        std::vector<CustomVocabularyTerm> usable;
        std::vector<std::string> dropped;
        int tokenised = 0;
        for (const CustomVocabularyTerm& term : vocabulary.terms) {
            if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
                usable.push_back(term);
                continue;
            }
            std::vector<int> ids = tokenizer->encode(term.text);
            if (ids.empty()) {
                dropped.push_back(term.text);
                continue;
            }
            // Only the CTC ids are new; the remaining fields are carried over, and the caller's
            // term order is kept.
            usable.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids), term.minSimilarity);
            ++tokenised;
        }
        logger_.info(fmt::format("Tokenized {} vocabulary term(s) with the CTC tokenizer", tokenised));
        for (const std::string& text : dropped)
            logger_.warning(fmt::format("Vocabulary term '{}' produced no CTC tokens; dropped", text));
        vocabulary_.terms = std::move(usable);
    }
    if (vocabulary_.terms.empty())
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
    // The blank is the id after the last vocabulary entry; the models refuse an empty vocabulary.
    spotter_.emplace(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
    // Counts the terms after the drop above: 12 terms of which 2 gave no ids are sized as 10.
    vocabSizeConfig_ = C::rescorerConfig(static_cast<int>(vocabulary_.terms.size()));
    // Takes the spotter and the reduced vocabulary, so both must be in place before this call.
    rescorer_.emplace(VocabularyRescorer::create(*spotter_, vocabulary_,
                                                 config.value_or(VocabularyRescorer::Config::defaultConfig()), folder));
}

float VocabularyBoostingSession::effectiveMinSimilarity() const {
    // With 0.6 in the vocabulary, a threshold of 0.5 gives 0.6 and one of 0.7 gives 0.7.
    return std::max(vocabulary_.minSimilarity, thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity));
}

float VocabularyBoostingSession::effectiveCbw() const { return thresholds_.cbw.value_or(vocabSizeConfig_.cbw); }

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = spotter_->spotKeywordsWithLogProbs(audioSamples, vocabulary_);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    // This is not an error path: the spotter also returns an empty matrix when the model output
    // holds no frames.
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    // The matrix and the frame duration come from the same spotting pass and must stay together,
    // since the duration is what turns frame numbers into seconds.
    auto output = rescorer_->ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, effectiveCbw(),
                                             thresholds_.marginSeconds, effectiveMinSimilarity());
    std::vector<std::string> detected = detectedTermTexts(spotted.detections, thresholds_.detectionMinScore);
    if (output.wasModified) {
        logger_.info(fmt::format("Vocabulary rescoring applied {} replacement(s)", output.replacements.size()));
        for (const RescoringResult& replacement : output.replacements)
            if (replacement.shouldReplace)
                logger_.debug(fmt::format("  '{}' \u2192 '{}'", replacement.originalWord,
                                          replacement.replacementWord.value_or("")));
        output.detectedTerms = std::move(detected);
        return output;
    }
    // Terms were heard but nothing was replaced, so the input text goes back unchanged, with the
    // flag false, to carry the detections.
    if (!detected.empty()) return VocabularyRescorer::RescoreOutput{text, output.replacements, false, std::move(detected)};
    return std::nullopt;
}

bool VocabularyBoostingSession::hasCTCRescoringCandidates(const std::string& text,
                                                          const std::vector<TokenTiming>& tokenTimings) const {
    // Works without audio, and applies the same similarity floor as rescore so that both judge
    // candidates alike.
    return rescorer_->hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore) {
    std::vector<const CtcKeywordSpotter::KeywordDetection*> order;
    for (const auto& detection : detections) order.push_back(&detection);
    // Sorting pointers leaves the caller's list untouched, and the stable sort keeps detections
    // with equal start times in their input order.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
    std::set<std::string> seen;
    std::vector<std::string> texts;
    for (const auto* detection : order) {
        // The score test must come before the insert into seen, or a weak early hit would hide a
        // good later one. With a minimum of -6.5, "Foo" at 1 s scoring -8 is skipped and "foo" at
        // 2 s scoring -3 is still listed.
        if (detection->score < minScore) continue;
        if (!seen.insert(platform::lowercased(detection->term.text)).second) continue;
        texts.push_back(detection->term.text);
    }
    return texts;
}

}  // namespace sonavel
