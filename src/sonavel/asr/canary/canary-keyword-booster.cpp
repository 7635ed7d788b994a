/*
 * Edits a transcript, as a list of words, with the terms a keyword spotter detected in the audio.
 * boost fills in missing token ids through prepared, runs the spotter and passes its detections to
 * apply, which needs no model and can be called alone. apply keeps the best detection per term,
 * orders the terms, then replaces or inserts them one after another in the same list. Later terms
 * therefore see the edits of earlier ones, and the order matters.
 */
#include "sonavel/asr/canary/canary-keyword-booster.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/rescorer/text-forms.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

// The best detection of one term so far; startTime is in seconds and serves only to place an
// insertion.
struct Heard {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;
};

// Runs of spaces collapse, so text that goes through words and joined comes back with single
// spaces.
std::vector<std::string> words(std::string_view text) {
    const auto pieces = StringUtils::splitDroppingEmpty(text, ' ');
    return {pieces.begin(), pieces.end()};
}

std::string joined(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string text;
    for (auto word = first; word != last; ++word) {
        if (word != first) text += ' ';
        text += *word;
    }
    return text;
}

// Lower-cased, Unicode punctuation deleted.
std::string comparable(std::string_view text) {
    std::u32string kept;
    for (const char32_t scalar : platform::toScalars(platform::lowercased(text))) {
        if (!platform::isPunctuation(scalar)) kept.push_back(scalar);
    }
    return platform::fromScalars(kept);
}

}  // namespace

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor) {
    const auto variant = CtcModelVariant::ctc110m;
    auto models = CtcModels::load(CtcModels::defaultCacheDirectory(variant), variant);
    return {std::make_shared<const CtcKeywordSpotter>(std::move(models), 1024), CtcTokenizer::load(), minScore, minSimilarity, 0.97f,
            insertOnMiss, insertScoreFloor};
}

// Works on a copy, so the caller's vocabulary keeps its terms. An empty id list counts as missing
// and is encoded again.
CustomVocabularyContext CanaryKeywordBooster::prepared(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext context = vocabulary;
    for (auto& term : context.terms) {
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
        term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds, tokenizer->encode(term.text));
    }
    return context;
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(const std::string& transcript, std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter->spotKeywordsWithLogProbs(audioSamples, prepared(vocabulary), minScore);
    return apply(transcript, spotted.detections, audioSamples.size());
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(const std::string& transcript,
                                                         const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
                                                         std::size_t sampleCount) const {
    // The best detection of each term, by lower-cased text; an equal later score does not win.
    std::vector<Heard> records;
    // Maps a term's text to its index in records, which keeps the records in the order the terms
    // were first heard.
    std::map<std::string, std::size_t> byText;
    for (const auto& detection : detections) {
        // Negated so that a NaN score is dropped too.
        if (!(detection.score >= minScore)) continue;
        // The index offered is the one a new record would get; for a known term the map keeps the
        // old index, and the scores decide below.
        const auto [found, added] = byText.try_emplace(detection.term.textLowercased, records.size());
        if (added) records.push_back({detection.term, detection.score, detection.startTime});
        else if (records[found->second].score < detection.score) records[found->second] = {detection.term, detection.score, detection.startTime};
    }
    Result result;
    // Collected before the edits, so a term that is already in the transcript is listed as
    // detected though it is not applied.
    for (const auto& record : records) result.detected.push_back(record.term.text);
    std::ranges::sort(result.detected);
    if (records.empty()) {
        result.text = transcript;
        return result;
    }
    // Longer terms first, then the better heard.
    std::ranges::stable_sort(records, [](const Heard& a, const Heard& b) {
        const auto wordsA = words(a.term.text).size(), wordsB = words(b.term.text).size();
        return wordsA != wordsB ? wordsA > wordsB : a.score > b.score;
    });

    auto list = words(transcript);
    // The floor of one millisecond keeps the division below from being by zero when there is no
    // audio. 160000 samples give 10 s.
    const double duration = std::max(double(sampleCount) / 16000.0, 0.001);
    for (const auto& record : records) {
        const auto& lowered = record.term.textLowercased;
        // Joined anew for each term, because an earlier term may have changed the list.
        if (platform::lowercased(joined(list.begin(), list.end())).find(lowered) != std::string::npos) continue;
        const auto termWords = words(record.term.text);
        const std::size_t n = std::max<std::size_t>(termWords.size(), 1);
        std::optional<std::size_t> window;
        float best = 0;
        for (std::size_t i = 0; list.size() >= n && i + n <= list.size(); ++i) {
            const auto text = comparable(joined(list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(i + n)));
            const float similarity = TextForms::stringSimilarity(text, lowered);
            // Strictly greater, so the leftmost of equally similar windows wins and a window with
            // similarity 0 is never chosen.
            if (similarity > best) {
                best = similarity;
                window = i;
            }
        }
        if (window && best >= minSimilarity && best < maxSimilarity) {
            const auto at = list.begin() + std::ptrdiff_t(*window);
            list.erase(at, at + std::ptrdiff_t(n));
            // The position is computed again from the index, since erase invalidated the iterator.
            list.insert(list.begin() + std::ptrdiff_t(*window), termWords.begin(), termWords.end());
            result.applied.push_back(record.term.text);
            continue;
        }
        if (!insertOnMiss || !(record.score >= insertScoreFloor) || list.empty()) continue;
        double fraction = record.startTime / duration;
        // clamp would pass NaN on to llround, whose result is then unspecified, so NaN becomes the
        // start of the text.
        fraction = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
        // A term heard at 5 s of 10 s in an 8-word list gets index 4 and goes before the fifth
        // word. A fraction of 1 gives the list's size, which appends.
        const auto index = std::min(std::size_t(std::llround(fraction * double(list.size()))), list.size());
        list.insert(list.begin() + std::ptrdiff_t(index), termWords.begin(), termWords.end());
        result.applied.push_back(record.term.text);
    }
    result.text = joined(list.begin(), list.end());
    return result;
}

}  // namespace sonavel
