// Seam-gap repair: words that both windows lost at a seam, decoded again from short
// stretches of audio around the gap they leave.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/unicode/comparison-folding.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/asr/parakeet/tdt/worker-pool-runner.hpp"

namespace sonavel {
namespace {

constexpr std::int64_t repairFrame = ChunkProcessor::frameSamples;
constexpr double frameSeconds = 0.08;
constexpr std::int64_t melGuardSamples = 160;
constexpr double leastSpeechSeconds = 0.5;
constexpr std::int64_t fullPlacementGapFrames = 18;
constexpr std::int64_t paddingSamples = 12800;
// This floor outweighs the per-minute rate in short recordings: 2 minutes would earn 24 probes and
// get 32, while 10 minutes earn 120.
constexpr std::int64_t leastProbeBudget = 32;
constexpr double probesPerMinute = 12;
constexpr int maximumPasses = 3;
constexpr std::int64_t anyRepeatFrames = 2;
constexpr std::int64_t sameTextRepeatFrames = 6;
constexpr float leastMedianConfidence = 0.7f;

bool hasPunctuationPiece(int id, const TokenVocabulary& vocabulary) {
    const auto piece = vocabulary.find(id);
    return piece != vocabulary.end() && ChunkProcessor::isPunctuationPiece(piece->second);
}

// In the splice-safe set and not punctuation (an id without a piece counts as a word).
bool isWordStart(int id, const std::set<int>& safe, const TokenVocabulary& vocabulary) {
    return safe.contains(id) && !hasPunctuationPiece(id, vocabulary);
}

// Half-open position ranges of the words of a candidate.
std::vector<std::pair<std::size_t, std::size_t>> wordRanges(const std::vector<DecodedToken>& tokens,
                                                            const std::optional<std::set<int>>& safe,
                                                            const TokenVocabulary& vocabulary) {
    // The first range opens at position 0 whatever token stands there, and each later word start
    // closes one range and opens the next. Five tokens with word starts at 0 and 3 give {0, 3} and
    // {3, 5}. A non-empty list yields at least one range, which spliceCandidate relies on when it
    // takes front() or back(). Without a splice-safe set each token is a word of its own.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    if (tokens.empty()) return ranges;
    std::size_t open = 0;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (!safe || isWordStart(tokens[i].token, *safe, vocabulary)) {
            ranges.push_back({open, i});
            open = i;
        }
    }
    ranges.push_back({open, tokens.size()});
    return ranges;
}

std::string rangeText(const std::vector<DecodedToken>& tokens, std::pair<std::size_t, std::size_t> range,
                      const TokenVocabulary& vocabulary) {
    std::vector<int> ids;
    for (std::size_t i = range.first; i < range.second; ++i) ids.push_back(tokens[i].token);
    return ChunkProcessor::comparableWord(ids, vocabulary);
}

void trimHead(std::vector<DecodedToken>& tokens, const std::optional<std::set<int>>& safe, const TokenVocabulary& vocabulary) {
    if (!safe) return;
    const auto first = std::ranges::find_if(tokens, [&](const DecodedToken& token) { return isWordStart(token.token, *safe, vocabulary); });
    // If no token starts a word, first is the end and the whole list goes, since a fragment
    // without a beginning cannot be spliced in.
    tokens.erase(tokens.begin(), first);
}

// Whether the word range repeats a neighbouring word: any text close by, the same text a little further.
bool repeats(const std::vector<DecodedToken>& tokens, std::pair<std::size_t, std::size_t> range, const SeamGapWord& word,
             const TokenVocabulary& vocabulary) {
    // Measured between the first tokens of the two words. With the neighbour "the" at frame 100, a
    // word at 102 is a repeat whatever it says, another "the" at 106 is one too, and a "the" at
    // 107 is not.
    const std::int64_t distance = std::abs(tokens[range.first].timestamp - word.timestamp);
    if (distance <= anyRepeatFrames) return true;
    return distance <= sameTextRepeatFrames && !word.text.empty() && rangeText(tokens, range, vocabulary) == word.text;
}

}  // namespace

std::string ChunkProcessor::comparableWord(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary) {
    std::string text;
    for (const int id : tokenIds) {
        const auto piece = vocabulary.find(id);
        if (piece == vocabulary.end()) {
            // An id missing from the vocabulary is written as its number, so two different unknown
            // ids stay different instead of both vanishing from the text.
            text += "#" + std::to_string(id);
            continue;
        }
        for (const char32_t scalar : platform::toScalars(piece->second)) {
            if (scalar == U'\u2581' || platform::isPunctuation(scalar) || platform::isSymbol(scalar)) continue;
            platform::appendUtf8(text, scalar);
        }
    }
    return platform::foldingForComparison(text);
}

// Counts the frames whose root mean square is strictly above the threshold; they need not be
// adjacent. Only whole frames are read, so a shorter rest at the end adds nothing and a range
// under one frame gives 0.
double ChunkProcessor::speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const {
    std::vector<float> block(static_cast<std::size_t>(repairFrame));
    std::int64_t count = 0;
    for (std::int64_t at = from; at + repairFrame <= to; at += repairFrame) {
        sampleSource_->copySamples(block.data(), at, repairFrame);
        double sum = 0;
        for (const float sample : block) sum += double(sample) * double(sample);
        if (std::sqrt(sum / double(repairFrame)) > double(threshold)) ++count;
    }
    return double(count) * frameSeconds;
}

// Finds the word beside the gap that a recovered word might duplicate. The position from must be
// valid; a negative step looks backwards, any other forwards. Punctuation is skipped in that
// direction, but at the edge of the list the punctuation token itself is used.
SeamGapWord ChunkProcessor::neighborWord(const std::vector<DecodedToken>& tokens, std::size_t from, int step,
                                         const std::optional<std::set<int>>& spliceSafeTokenIds, const TokenVocabulary& vocabulary) {
    std::size_t at = from;
    const auto inside = [&](std::size_t position, int by) {
        return by < 0 ? position > 0 : position + 1 < tokens.size();
    };
    while (inside(at, step) && hasPunctuationPiece(tokens[at].token, vocabulary)) at = step < 0 ? at - 1 : at + 1;
    if (!spliceSafeTokenIds) return {comparableWord({tokens[at].token}, vocabulary), tokens[at].timestamp};
    const auto same = std::ranges::find_if(tokens, [&](const DecodedToken& token) {
        return token.token == tokens[at].token && token.timestamp == tokens[at].timestamp;
    });
    // Goes back to the word start, or to position 0 if there is none, then on to the next word
    // start. Trailing punctuation falls into the range but adds no text, because comparableWord
    // drops it.
    std::size_t start = std::size_t(same - tokens.begin());
    while (start > 0 && !isWordStart(tokens[start].token, *spliceSafeTokenIds, vocabulary)) --start;
    std::size_t end = start + 1;
    while (end < tokens.size() && !isWordStart(tokens[end].token, *spliceSafeTokenIds, vocabulary)) ++end;
    std::vector<int> ids;
    for (std::size_t i = start; i < end; ++i) ids.push_back(tokens[i].token);
    return {comparableWord(ids, vocabulary), tokens[start].timestamp};
}

bool ChunkProcessor::isConfidentSplice(const std::vector<DecodedToken>& tokens) {
    if (tokens.empty()) return false;
    std::vector<float> confidences;
    for (const auto& token : tokens) confidences.push_back(token.confidence);
    std::ranges::sort(confidences);
    // For an even count this is the upper of the two middle values: 0.3, 0.5, 0.8, 0.9 gives 0.8
    // and passes. With two or more tokens, a single weak one cannot reject the candidate.
    return confidences[confidences.size() / 2] >= leastMedianConfidence;
}

// Cuts a decoded window down to the words that belong in the gap. The order matters: the last word
// is completed and loose pieces at the head are cut first, because the later steps remove whole
// words and need proper word ranges. An empty result means that nothing was recovered.
std::vector<DecodedToken> ChunkProcessor::spliceCandidate(const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
                                                          const std::vector<float>& windowConfidences,
                                                          const std::vector<int>& windowDurations, std::int64_t gapStartFrame,
                                                          std::int64_t gapEndFrame, const std::optional<SeamGapWord>& leadWord,
                                                          const SeamGapWord& tailWord,
                                                          const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                          const TokenVocabulary& vocabulary) {
    const std::size_t n = windowTokens.size();
    // The three lists are read by one index, so unequal lengths yield no candidate. Durations are
    // optional and become 0 when their count differs.
    if (windowTimestamps.size() != n || windowConfidences.size() != n) return {};
    const bool durations = windowDurations.size() == n;
    const auto tokenAt = [&](std::size_t i, std::int64_t timestamp) {
        return DecodedToken{windowTokens[i], timestamp, windowConfidences[i], durations ? windowDurations[i] : 0};
    };
    std::vector<DecodedToken> candidate;
    std::optional<std::size_t> lastKept;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = windowTimestamps[i];
        // A leading gap has no word before it and may begin on its first frame; after a lead word
        // that frame is left out. For a gap from 100 to 120 with a lead word, frames 101 to 118
        // are kept; for a leading gap ending at 120, frames 0 to 118.
        const bool afterStart = leadWord ? gapStartFrame < t : gapStartFrame <= t;
        if (afterStart && t < gapEndFrame - 1) {
            candidate.push_back(tokenAt(i, t));
            lastKept = i;
        }
    }
    // The last word's remaining pieces, held inside the gap.
    bool tookPastGap = false;
    if (lastKept && spliceSafeTokenIds) {
        const auto& safe = *spliceSafeTokenIds;
        for (std::size_t i = *lastKept + 1; i < n; ++i) {
            const int id = windowTokens[i];
            if (isWordStart(id, safe, vocabulary)) break;
            // Splice-safe punctuation ends the word if the window stops there or another
            // splice-safe id follows. If a continuation piece follows instead, the mark stands
            // inside the word, like an apostrophe, and is taken along with it.
            if (safe.contains(id) && hasPunctuationPiece(id, vocabulary) && (i + 1 == n || safe.contains(windowTokens[i + 1]))) break;
            const std::int64_t t = windowTimestamps[i];
            // With the gap ending at 120, a piece at 119 still fits, but one at 120 or later marks
            // the whole word as reaching past the gap, and it is cut below.
            tookPastGap = tookPastGap || t >= gapEndFrame;
            candidate.push_back(tokenAt(i, std::min(t, gapEndFrame - 1)));
        }
    }
    trimHead(candidate, spliceSafeTokenIds, vocabulary);
    if (tookPastGap && !candidate.empty()) {
        // That word belongs to the tail side.
        candidate.resize(wordRanges(candidate, spliceSafeTokenIds, vocabulary).back().first);
    }
    // Removing one word brings the next to the front, so the test is repeated until a word is no
    // repeat or nothing is left.
    while (leadWord && !candidate.empty()) {
        const auto first = wordRanges(candidate, spliceSafeTokenIds, vocabulary).front();
        if (!repeats(candidate, first, *leadWord, vocabulary)) break;
        candidate.erase(candidate.begin() + std::ptrdiff_t(first.first), candidate.begin() + std::ptrdiff_t(first.second));
    }
    while (!candidate.empty()) {
        const auto last = wordRanges(candidate, spliceSafeTokenIds, vocabulary).back();
        if (!repeats(candidate, last, tailWord, vocabulary)) break;
        candidate.resize(last.first);
    }
    while (candidate.size() >= 2 && hasPunctuationPiece(candidate.back().token, vocabulary) &&
           hasPunctuationPiece(candidate[candidate.size() - 2].token, vocabulary)) {
        candidate.pop_back();
    }
    trimHead(candidate, spliceSafeTokenIds, vocabulary);
    return candidate;
}

// Decodes the placements one after another and returns the first candidate that passes
// isConfidentSplice, so their order decides which one wins. Each starts from a new decoder state.
// An empty result leaves the gap as it was.
std::vector<DecodedToken> ChunkProcessor::recoverSeamGap(const SeamGapProbe& probe, const AsrManager& worker, int decoderLayers,
                                                         std::int64_t maxModelSamples,
                                                         const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                         const TokenVocabulary& vocabulary, std::optional<Language> language,
                                                         const platform::CancellationToken& cancellation) {
    for (const auto& placement : probe.placements) {
        auto state = TdtDecoderState::make(decoderLayers);
        const auto count = std::int64_t(placement.audio.size());
        std::vector<float> samples = placement.audio;
        // The input is filled up with zeros to the model length, while count keeps the real length
        // and is passed along with it.
        if (count < maxModelSamples) samples.resize(std::size_t(maxModelSamples), 0.0f);
        TdtDecodeWindow settings;
        settings.isLastChunk = placement.isLastChunk;
        // The division is exact because placements start on a frame boundary. spliceCandidate
        // compares the timestamps with gap frames counted from the start of the recording, hence
        // the offset.
        settings.globalFrameOffset = int(placement.start / repairFrame);
        settings.language = language;
        const auto inference =
            worker.executeMLInferenceWithTimings(samples, count, (count + repairFrame - 1) / repairFrame, state, settings, cancellation);
        const auto& h = inference.hypothesis;
        const bool decoded = !h.ySequence.empty() && inference.encoderSequenceLength != 0;
        const auto candidate = decoded ? spliceCandidate(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations,
                                                         probe.gapStartFrame, probe.gapEndFrame, probe.leadWord, probe.tailWord,
                                                         spliceSafeTokenIds, vocabulary)
                                       : std::vector<DecodedToken>{};
        if (isConfidentSplice(candidate)) return candidate;
    }
    return {};
}

SeamGapRepairSettings ChunkProcessor::seamGapRepairSettings(const AsrManager& firstWorker, std::int64_t maxModelSamples,
                                                            const std::vector<double>& ladderSeconds, double minGapSeconds,
                                                            bool withSpliceSafeSet) const {
    SeamGapRepairSettings settings;
    // The cast drops the fraction: 1 s / 0.08 is 12.5 and becomes 12. With a splice-safe set the
    // threshold is then 12 frames; without one it is raised to 18.
    const auto minGapQuotient = std::int64_t(minGapSeconds / frameSeconds);
    settings.gapThresholdFrames = withSpliceSafeSet ? std::max<std::int64_t>(2, minGapQuotient) : std::max<std::int64_t>(18, minGapQuotient);
    std::int64_t limit = maxModelSamples;
    if (!ladderSeconds.empty()) limit = std::min(maxModelSamples, std::int64_t(ladderSeconds.front() * 16000.0));
    // Rounded down to whole frames once the guard is taken off, but at least one frame. With
    // frames of 1280 samples, a limit of 240000 leaves 239840, which is 187 whole frames or 239360
    // samples.
    settings.placementSamples = std::max(repairFrame, (limit - melGuardSamples) / repairFrame * repairFrame);
    settings.probeBudget =
        std::max(leastProbeBudget, std::int64_t(double(totalSamples_) / 16000.0 / 60.0 * probesPerMinute));
    const auto version = firstWorker.modelVersion();
    settings.leadingGap = version && *version != AsrModelVersion::v2 && *version != AsrModelVersion::tdtCtc110m &&
                          *version != AsrModelVersion::tdtJa;
    return settings;
}

std::vector<SeamGapPlacement> ChunkProcessor::seamGapPlacements(std::int64_t gapStartFrame, std::int64_t gapEndFrame,
                                                                std::int64_t spanEnd, std::int64_t placementSamples,
                                                                bool leading) const {
    const std::int64_t total = totalSamples_;
    const std::int64_t W = placementSamples;
    std::vector<SeamGapPlacement> placements;
    const auto read = [&](std::int64_t start, std::int64_t end) {
        std::vector<float> audio(std::size_t(end - start), 0.0f);
        sampleSource_->copySamples(audio.data(), start, end - start);
        return audio;
    };
    if (leading) {
        const std::int64_t count = std::min(W, spanEnd);
        if (count > 0) placements.push_back({0, read(0, count), count >= total});
        return placements;
    }
    const std::int64_t S = gapStartFrame * repairFrame;
    const std::int64_t E = spanEnd;
    std::vector<std::pair<std::int64_t, std::int64_t>> raw;
    // Wide gaps first get two full-length placements, one from the gap's start and one centred on
    // it. With frames of 1280 samples, a gap from 100 to 120 and W at 239360, they start at 128000
    // and 21120; the padded one starts at 115200 and is 51200 long.
    if (gapEndFrame - gapStartFrame >= fullPlacementGapFrames) {
        raw.push_back({S, W});
        raw.push_back({(S + E) / 2 - W / 2, W});
    }
    raw.push_back({S - paddingSamples, (E - S) + 2 * paddingSamples});
    for (const auto& [rawStart, length] : raw) {
        const std::int64_t L = std::min(W, length);
        // A start too near the end of the recording is pulled back so that the length fits, then
        // held at 0 or above. Rounding to a frame comes last, so the result is still aligned:
        // 21120 becomes 20480 with frames of 1280.
        std::int64_t start = std::max<std::int64_t>(0, std::min(rawStart, total - L));
        start = start / repairFrame * repairFrame;
        const std::int64_t end = std::min(total, start + L);
        if (end > start) placements.push_back({start, read(start, end), start + L >= total});
    }
    return placements;
}

// Turns gaps that are long and loud enough into probes. The caller owns probed and probesMade and
// passes them in again on each pass, so the budget covers the whole repair.
std::vector<SeamGapProbe> ChunkProcessor::seamGapProbes(const std::vector<DecodedToken>& tokens, const SeamGapRepairSettings& settings,
                                                        float speechRmsThreshold,
                                                        const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                        const TokenVocabulary& vocabulary, std::set<std::int64_t>& probed,
                                                        std::int64_t& probesMade) const {
    std::vector<SeamGapProbe> probes;
    if (tokens.empty()) return probes;
    // The leading gap first (it has no token before it), then every pair of neighbours.
    const auto consider = [&](std::optional<std::size_t> previous, std::size_t next) {
        // Inserting before a token that continues a word would split that word, so such gaps are
        // passed over. An empty set rejects every gap, whereas a missing set skips this test.
        if (spliceSafeTokenIds && (spliceSafeTokenIds->empty() || !isWordStart(tokens[next].token, *spliceSafeTokenIds, vocabulary))) {
            return;
        }
        // A token takes up at least one frame: at frame 40, duration 0 puts the gap's start at 41
        // and duration 3 puts it at 43.
        const std::int64_t gapStart =
            previous ? tokens[*previous].timestamp + std::max<std::int64_t>(1, tokens[*previous].duration) : 0;
        const std::int64_t gapEnd = tokens[next].timestamp;
        if (gapEnd - gapStart < settings.gapThresholdFrames || probed.contains(gapStart)) return;
        const std::int64_t spanStart = gapStart * repairFrame;
        const std::int64_t spanEnd = std::min(totalSamples_, gapEnd * repairFrame);
        if (spanEnd <= spanStart || speechLikeSeconds(spanStart, spanEnd, speechRmsThreshold) < leastSpeechSeconds) return;
        // Recorded only after the speech test, so quiet gaps use up no budget. The key is the
        // start frame alone: a gap that still starts on the same frame is not decoded again, even
        // if its end has moved.
        probed.insert(gapStart);
        ++probesMade;
        SeamGapProbe probe;
        probe.gapStartFrame = gapStart;
        probe.gapEndFrame = gapEnd;
        if (previous) probe.leadWord = neighborWord(tokens, *previous, -1, spliceSafeTokenIds, vocabulary);
        probe.tailWord = neighborWord(tokens, next, +1, spliceSafeTokenIds, vocabulary);
        probe.placements = seamGapPlacements(gapStart, gapEnd, spanEnd, settings.placementSamples, !previous);
        probes.push_back(std::move(probe));
    };
    if (settings.leadingGap && probesMade < settings.probeBudget) consider(std::nullopt, 0);
    for (std::size_t k = 0; k + 1 < tokens.size() && probesMade < settings.probeBudget; ++k) consider(k, k + 1);
    return probes;
}

// Inserts what the probes recover and looks again, because new tokens can leave smaller gaps with
// new start frames. It stops early when a pass finds no gap to probe or recovers nothing. The list
// of workers must not be empty.
std::vector<DecodedToken> ChunkProcessor::repairSeamGaps(const std::vector<DecodedToken>& tokens,
                                                         const std::vector<const AsrManager*>& workers, int decoderLayers,
                                                         std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds,
                                                         double minGapSeconds, float speechRmsThreshold,
                                                         const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                         const TokenVocabulary& vocabulary, std::optional<Language> language,
                                                         const platform::CancellationToken& cancellation) const {
    const auto settings =
        seamGapRepairSettings(*workers.front(), maxModelSamples, ladderSeconds, minGapSeconds, spliceSafeTokenIds.has_value());
    std::set<std::int64_t> probed;
    std::int64_t probesMade = 0;
    std::vector<DecodedToken> current = tokens;
    for (int pass = 1; pass <= maximumPasses; ++pass) {
        const auto probes = seamGapProbes(current, settings, speechRmsThreshold, spliceSafeTokenIds, vocabulary, probed, probesMade);
        if (probes.empty()) return current;

        // On the pool as the windows are, one probe per worker at a time.
        WorkerPoolRunner<std::vector<DecodedToken>> runner(workers.size(), cancellation);
        for (const auto& probe : probes) {
            // The task refers to probe and the other locals instead of copying them, so they have
            // to outlive it; finish() is called while they are still in scope.
            runner.submit([&](std::size_t worker, const platform::CancellationToken& token) {
                return recoverSeamGap(probe, *workers[worker], decoderLayers, maxModelSamples, spliceSafeTokenIds, vocabulary,
                                      language, token);
            });
        }
        const auto results = runner.finish();

        std::vector<DecodedToken> added;
        for (std::size_t p = 0; p < probes.size(); ++p) {
            if (results[p].empty()) continue;
            logger_.info(fmt::format("Seam-gap repair: recovered {} tokens in {:.2f}s\u2013{:.2f}s gap", results[p].size(),
                                     double(probes[p].gapStartFrame) * frameSeconds, double(probes[p].gapEndFrame) * frameSeconds));
            added.insert(added.end(), results[p].begin(), results[p].end());
        }
        if (added.empty()) return current;
        current.insert(current.end(), added.begin(), added.end());
        // The next pass reads gaps from neighbouring tokens and needs them in time order. A stable
        // sort keeps existing tokens ahead of recovered ones on the same frame, and recovered
        // pieces that share a frame in their order.
        std::ranges::stable_sort(current, {}, &DecodedToken::timestamp);
    }
    return current;
}

}  // namespace sonavel
