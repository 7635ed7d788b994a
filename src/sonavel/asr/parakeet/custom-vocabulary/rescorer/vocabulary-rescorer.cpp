/*
 * Sets up a vocabulary rescorer and supplies the pieces its searches start from: tuning values,
 * word timings and stable text names for two enums. Construction derives the comparison forms of
 * the vocabulary once and collects them in a flat set for lookup. Recogniser tokens are folded
 * into words that keep their times, token indices and lowest confidence. The boost weight is
 * scaled by the token count it is given. The enum names convert both ways through one spelling
 * table.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/vocabulary-rescorer.hpp"

#include <cmath>
#include <limits>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/context-biasing-constants.hpp"

namespace sonavel {
namespace {

using C = ContextBiasingConstants;

bool isSkippedToken(const std::string& token) { return token.empty() || token == "<blank>" || token == "<pad>"; }

}  // namespace

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    // A function-local static, so concurrent first calls still build it once. Fields not assigned
    // here, such as referenceTokenCount, keep the initialisers of the struct.
    static const Config config = [] {
        Config read;
        read.shortTermCbwTaperPivot = C::defaultShortTermCbwTaperPivot();
        read.shortTermCbwTaperExponent = C::defaultShortTermCbwTaperExponent();
        read.spotterRescueMinSimilarity = C::defaultSpotterRescueMinSimilarity();
        read.spotterRescueMultiWordMinSimilarity = C::defaultSpotterRescueMultiWordMinSimilarity();
        read.spotterRescueEnabled = C::defaultSpotterRescueEnabled();
        return read;
    }();
    return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    // The taper is tested before the growth below, so with a pivot above referenceTokenCount it
    // also covers counts that would otherwise grow. With pivot 4 and exponent 2, two tokens give
    // (2/4)² = 0.25 of the base weight; a count of 0 is treated as 1.
    if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
        const float ratio = static_cast<float>(std::max(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent);
    }
    // Logarithmic growth: with a reference of 3, 6 tokens give a factor of 1.3 and 12 tokens 1.6.
    // At the reference itself the factor would be 1, so the weight rises without a jump.
    if (tokenCount > referenceTokenCount)
        return baseCbw *
               (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
    return baseCbw;
}

// One pass with a single open word: a boundary token closes it and starts the next, other tokens
// extend it. Token indices refer to the input list, skipped tokens included, so "▁he", "<blank>",
// "llo", "▁you" yields "hello" without a tokenRange and "you" with [3, 4).
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    struct Open {
        std::string text;
        double start = 0, end = 0;
        int first = 0, last = 0;
        float lowest = std::numeric_limits<float>::infinity();
        bool rangeValid = true;
    } open;
    bool skippedSinceUsed = false;
    auto close = [&] {
        std::string text = platform::trimmingSpacesAndTabs(open.text);
        // Drops words without visible text, and also covers the first boundary token, when nothing
        // has been opened yet.
        if (text.empty()) return;
        WordTiming word{std::move(text), open.start, open.end, std::nullopt, std::nullopt};
        if (open.rangeValid) word.tokenRange = IndexRange{open.first, open.last + 1};
        if (std::isfinite(open.lowest)) word.minConfidence = open.lowest;
        words.push_back(std::move(word));
    };
    auto begin = [&](std::string text, const TokenTiming& token, int index) {
        // NaN becomes infinity because every later "<" against NaN is false, which would hide the
        // real confidences that follow. Infinity left at the end means no usable value, and close
        // leaves minConfidence absent.
        open = Open{std::move(text), token.startTime, token.endTime, index, index,
                    std::isnan(token.confidence) ? std::numeric_limits<float>::infinity() : token.confidence, true};
    };
    for (std::size_t i = 0; i < tokenTimings.size(); ++i) {
        const TokenTiming& token = tokenTimings[i];
        const int index = static_cast<int>(i);
        if (isSkippedToken(token.token)) {
            skippedSinceUsed = true;
            continue;
        }
        if (isWordBoundary(token.token)) {
            close();
            begin(stripWordBoundaryPrefix(token.token), token, index);
        } else if (!open.text.empty()) {
            open.text += token.token;
            open.end = token.endTime;
            open.last = index;
            if (token.confidence < open.lowest) open.lowest = token.confidence;
            // A contiguous range would include the skipped token, so the word loses its range for
            // good. Skips between two words do no harm, since begin starts with a valid range.
            if (skippedSinceUsed) open.rangeValid = false;
        } else {
            // Reached by a leading token without a boundary mark, or after a bare "▁" whose
            // stripped text is empty. In the latter case the word takes its start time, first
            // index and confidence from this token, not from the mark.
            begin(token.token, token, index);
        }
        skippedSinceUsed = false;
    }
    // No boundary token follows the last word, so it has to be closed here.
    close();
    return words;
}

// The forms are computed from the member vocabulary_, as the parameter has already been moved
// from. This relies on vocabulary_ being declared before normalizedTermForms_ in the class.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> tokenizer)
    : logger_("VocabularyRescorer"),
      spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      config_(config),
      ctcTokenizer_(std::move(tokenizer)),
      normalizedTermForms_(TextForms::prepareNormalizedForms(vocabulary_)) {
    for (const auto& [key, forms] : normalizedTermForms_)
        for (const auto& form : forms) vocabularyNormalizedSet_.insert(form.normalized);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    // Loaded before anything is moved, so a load failure leaves no half-built rescorer.
    auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

void VocabularyRescorer::setWordCentricSearch(bool useBKTree, std::shared_ptr<const BKTree> tree) {
    useBKTree_ = useBKTree;
    // Replaces any earlier tree; passing null drops it even when the word-centric search stays on.
    bkTree_ = std::move(tree);
}

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin) {
    using O = VocabularyRescorer::CandidateOrigin;
    switch (origin) {
        case O::wordCentric: return "wordCentric";
        case O::termCentricSingleWord: return "termCentricSingleWord";
        case O::termCentricMultiWord: return "termCentricMultiWord";
        case O::spotterRescue: return "spotterRescue";
    }
    // Reached only for a value outside the enumerators, which yields an empty name.
    return {};
}

std::optional<VocabularyRescorer::CandidateOrigin> candidateOrigin(std::string_view raw) {
    using O = VocabularyRescorer::CandidateOrigin;
    // Exact, case-sensitive match against rawValue. A new enumerator must be added to this list
    // too, or its name will not convert back.
    for (O origin : {O::wordCentric, O::termCentricSingleWord, O::termCentricMultiWord, O::spotterRescue})
        if (rawValue(origin) == raw) return origin;
    return std::nullopt;
}

std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome) {
    using L = VocabularyRescorer::LegacyApplicationOutcome;
    switch (outcome) {
        case L::applied: return "applied";
        case L::rejectedByComparison: return "rejectedByComparison";
        case L::unavailableEvidence: return "unavailableEvidence";
        case L::supersededByOverlap: return "supersededByOverlap";
    }
    return {};
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> legacyApplicationOutcome(std::string_view raw) {
    using L = VocabularyRescorer::LegacyApplicationOutcome;
    for (L outcome : {L::applied, L::rejectedByComparison, L::unavailableEvidence, L::supersededByOverlap})
        if (rawValue(outcome) == raw) return outcome;
    return std::nullopt;
}

}  // namespace sonavel
