// Dual-decode arbitration: the first windows decoded under three window plans (pauses
// without warm-up, pauses with warm-up, a fixed grid), one plan kept for the rest of the
// recording, every window decoded one after another on one worker.

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

// Transcribes a recording whose best window plan is found by trial.
// processWithDualDecodeArbitration builds three lists of window starts, decodes window 0 once and
// then up to three more windows under each list, gathering token counts and confidence sums in a
// DualDecodeProbe. arbitrate turns the probe into a choice, the rest of the chosen list is
// decoded, and the token lists are merged from left to right. Decoding, reporting and the test for
// a plan's end all take their limits from windowBounds, so a change there moves them together.
// Each window gets a fresh decoder state; windows meet only in the merge.
constexpr std::int64_t frame = ChunkProcessor::frameSamples;
constexpr std::int64_t windowSamples = 239360;  // 187 frames
constexpr std::size_t probeWindowLimit = 3;
// At most 7 frames of 1280 samples, 8960 in all, are read ahead of a warmed-up start.
constexpr std::int64_t warmupPrefixSamples = 7 * frame;
// Plan B may have fewer tokens than A, but no less than 60 and no more than 90 percent of them,
// and its mean confidence must lead by more than this margin.
constexpr float bConfidenceMargin = 0.001f;
constexpr float bRatioMin = 0.6f;
constexpr float bRatioMax = 0.9f;
// Plan C must bring at least 15 percent more tokens than A at about the same mean confidence,
// while still holding three quarters of A's own tokens.
constexpr float cRatioMin = 1.15f;
constexpr float cConfidenceTolerance = 0.03f;
constexpr float cAgreementMin = 0.75f;

// Positions are samples from the start of the recording, while warmup is a length. Audio is read
// from start - warmup up to end; nominalEnd is where the window would stop without the cut at the
// end of speech. frames() rounds down, so an end of 400000 gives frame 312, not 312.5.
struct WindowBounds {
    std::int64_t start = 0;
    std::int64_t warmup = 0;
    std::int64_t nominalEnd = 0;
    std::int64_t end = 0;
    bool isLast = false;  // it reaches the end of the recording or of its speech
    WindowFrames frames() const { return {(start - warmup) / frame, end / frame}; }
};

// The final window may reach back over a spare stretch, so that its audio spans a whole
// window where the recording allows; the speech end only shortens the window that
// reaches the end of the recording.
WindowBounds windowBounds(std::int64_t s, std::int64_t requestedWarmup, std::int64_t L, std::int64_t speechEnd, std::int64_t total) {
    const std::int64_t effectiveEnd = std::min(total, speechEnd);
    std::int64_t w = requestedWarmup;
    // Holds when a window from s would run to the end of the recording and speech is left after s.
    // With s = 204800 and both ends at 400000, 195200 samples remain, 44160 short of a full
    // window. Rounded down to 34 frames, w becomes 43520 and reading starts at 161280. The
    // window's own part is then 195840 samples, still enough to reach 400000.
    if (s + std::max(L - requestedWarmup, frame) >= total && s > 0 && effectiveEnd - s > 0) {
        const std::int64_t remaining = L - (effectiveEnd - s);
        const std::int64_t spare = remaining > 0 ? remaining / frame * frame : 0;
        // Rounding s down to whole frames as the upper limit keeps the reach-back from starting
        // before sample 0.
        if (spare > 0) w = std::max(requestedWarmup, std::min(spare, s / frame * frame));
    }
    // At least one frame stays for the window's own audio; without that floor a warm-up as long as
    // L would put nominalEnd at s and leave nothing to decode.
    const std::int64_t nominalEnd = s + std::max(L - w, frame);
    // A window reaching the end of speech is the last one (cut there), so that its decoder
    // flushes; left to a window after it, which decodes nothing, the final tokens went.
    const bool last = nominalEnd >= std::min(total, effectiveEnd);
    return {s, w, nominalEnd, last ? effectiveEnd : nominalEnd, last};
}

// A plan without tokens gets minus infinity, which avoids a division by zero and cannot win on
// confidence.
float meanOf(float sum, std::int64_t count) { return count >= 1 ? sum / float(count) : -std::numeric_limits<float>::infinity(); }

// Capped at the start itself, so that the read never begins before sample 0: a start of 5120 gets
// 5120 samples of warm-up, not 8960.
std::int64_t requestedWarmup(const ChunkStartDecision& decision) {
    return decision.useWarmupPrefix ? std::min(decision.start, warmupPrefixSamples) : 0;
}

}  // namespace

// A is the default, and C is tested before B, so C wins when both qualify. Take A with 100 tokens
// at mean 0.90. C with 120 tokens at 0.88, holding 80 of A's, has ratio 1.2 and agreement 0.8 and
// is chosen. Failing that, B with 80 tokens at 0.91 has ratio 0.8 and a sufficient lead. The
// returned text only describes the choice for the log.
std::pair<ChunkProcessor::DualDecodePlan, std::string> ChunkProcessor::arbitrate(const DualDecodeProbe& probe) {
    const float meanA = meanOf(probe.sumA, probe.countA);
    const float meanB = meanOf(probe.sumB, probe.countB);
    const float meanC = meanOf(probe.sumC, probe.countC);
    // Without tokens from A the ratios stay at 1, below C's minimum and above B's maximum, so A is
    // kept. That also settles a recording of one window, where nothing is probed.
    float ratioB = 1;
    float ratioC = 1;
    float agreement = 1;
    if (probe.countA >= 1) {
        ratioB = float(probe.countB) / float(probe.countA);
        ratioC = float(probe.countC) / float(probe.countA);
        agreement = float(probe.cMatches) / float(probe.countA);
    }
    DualDecodePlan plan = DualDecodePlan::A;
    if (ratioC >= cRatioMin && agreement >= cAgreementMin && meanA - cConfidenceTolerance <= meanC &&
        meanC <= meanA + cConfidenceTolerance) {
        plan = DualDecodePlan::C;
    } else if (bRatioMin <= ratioB && ratioB <= bRatioMax && meanA + bConfidenceMargin < meanB) {
        plan = DualDecodePlan::B;
    }
    const char letter = plan == DualDecodePlan::A ? 'A' : plan == DualDecodePlan::B ? 'B' : 'C';
    return {plan, fmt::format("[dual-decode probe] A=(n={}, conf={}) B=(n={}, conf={}) C=(n={}, conf={}) B/A={} C/A={} C-agree={} -> {}",
                              probe.countA, floatText(meanA), probe.countB, floatText(meanB), probe.countC, floatText(meanC),
                              floatText(ratioB), floatText(ratioC), floatText(agreement), letter)};
}

// Decodes one window by itself: windowBounds fixes the stretch to read, the samples go into a
// zero-filled buffer, and the recogniser's parallel arrays are joined into one record per token.
std::vector<DecodedToken> ChunkProcessor::decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples,
                                                         std::int64_t warmupSamples, std::int64_t speechEndSamples,
                                                         const AsrManager& worker, int decoderLayers, std::int64_t maxModelSamples,
                                                         std::optional<Language> language,
                                                         const platform::CancellationToken& cancellation) const {
    const std::int64_t total = totalSamples_;
    const auto bounds = windowBounds(chunkStart, warmupSamples, chunkSamples, speechEndSamples, total);
    const std::int64_t s = bounds.start;
    const std::int64_t w = bounds.warmup;
    // A start at or past the end of the recording or of its speech gives an empty list, not an
    // error.
    if (s >= std::min(bounds.nominalEnd, total) || s >= bounds.end) return {};
    // The warm-up counts as audio here. bounds.end never lies past the recording, so no samples
    // beyond it are asked for.
    const std::int64_t count = bounds.end - (s - w);
    // Zeros fill the buffer up to maxModelSamples; count, passed along with it, tells how much of
    // it is audio.
    std::vector<float> samples(std::size_t(std::max(count, maxModelSamples)), 0.0f);
    sampleSource_->copySamples(samples.data(), s - w, count);
    auto state = TdtDecoderState::make(decoderLayers);
    TdtDecodeWindow settings;
    settings.isLastChunk = bounds.isLast;
    settings.globalFrameOffset = int((s - w) / frame);
    settings.language = language;
    // Decoding begins at the first warm-up frame, while the emission limit is the window's own
    // start. With s = 204800 and w = 43520 the offset is frame 126 and the limit frame 160.
    if (w > 0) {
        settings.emitTokensAfterGlobalFrame = int(s / frame);
        settings.initialTimeIndexOverride = 0;
    }
    const auto inference = worker.executeMLInferenceWithTimings(samples, count, (count + frame - 1) / frame, state, settings, cancellation);
    const auto& h = inference.hypothesis;
    std::vector<DecodedToken> tokens;
    if (h.ySequence.empty() || inference.encoderSequenceLength == 0) return tokens;
    // One index reads all the arrays below, so these lengths must agree. Durations may be absent,
    // in which case each token gets 0.
    if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    const bool durations = h.tokenDurations.size() == h.ySequence.size();
    for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
        tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    }
    return tokens;
}

// results[i] stands for window i throughout: window 0 comes from plan A whichever plan wins, and
// the probe's lists are reused, not decoded again. Cancellation is checked before each probe step
// and each later window.
ASRResult ChunkProcessor::processWithDualDecodeArbitration(const AsrManager& primary, const std::vector<const AsrManager*>& workers,
                                                           int decoderLayers, std::int64_t maxModelSamples,
                                                           std::optional<AsrModelVersion>,
                                                           std::chrono::steady_clock::time_point startTime,
                                                           const ProgressHandler& progressHandler, std::optional<Language> language,
                                                           const platform::CancellationToken& cancellation) const {
    const std::int64_t total = totalSamples_;
    const std::int64_t stride = strideSamples(windowSamples);
    const std::int64_t speechEnd = speechEndSamples();
    // A plan whose starts were pulled into pauses can end before the speech does; it goes on
    // at the stride, as the window plan of the parallel path does, so that no audio is left
    // undecoded.
    const auto reachingTheEnd = [&](std::vector<ChunkStartDecision> starts) {
        // Each round adds a start one stride on, without warm-up, until the last window is a final
        // one. A stride of 0 would repeat the same start for ever, hence the condition. A lone
        // start is tested with warm-up 0, which is how window 0 is decoded.
        while (!starts.empty() && stride > 0) {
            const auto& last = starts.back();
            if (windowBounds(last.start, starts.size() > 1 ? requestedWarmup(last) : 0, windowSamples, speechEnd, total).isLast) break;
            if (last.start + stride >= total) break;
            starts.push_back({last.start + stride, false, false});
        }
        return starts;
    };
    const auto planA = reachingTheEnd(silenceAlignedChunkStarts(windowSamples, stride, false, false));
    const auto planB = reachingTheEnd(silenceAlignedChunkStarts(windowSamples, stride, true, false));
    const auto planC = reachingTheEnd(regularChunkStarts(stride));
    const AsrManager& worker = workers.empty() ? primary : *workers.front();
    // Past this point plan A has at least one window, which planA[0] and the unsigned countA - 1
    // rely on.
    if (planA.empty()) return result(primary, {}, startTime);
    const std::size_t countA = planA.size();
    const auto decode = [&](std::int64_t start, std::int64_t warmup) {
        return decodeOneChunk(start, windowSamples, warmup, speechEnd, worker, decoderLayers, maxModelSamples, language, cancellation);
    };
    const auto report = [&](double fraction) {
        // Fractions are measured against plan A's count. If A has 4 windows and the chosen plan 5,
        // the last one would give 1.25 without the cap.
        if (progressHandler) progressHandler(std::min(fraction, 1.0));
    };

    std::vector<std::vector<DecodedToken>> results{decode(planA[0].start, 0)};
    report(1.0 / double(countA));

    // The probe: windows 1 to P under each plan; a window the same as plan A's is not
    // decoded again.
    const std::size_t P = std::min(countA - 1, probeWindowLimit);
    std::vector<std::vector<DecodedToken>> listsA, listsB, listsC;
    DualDecodeProbe probe;
    const auto accumulate = [](std::vector<std::vector<DecodedToken>>& lists, std::int64_t& count, float& sum,
                               std::vector<DecodedToken> list) {
        count += std::int64_t(list.size());
        for (const auto& token : list) sum += token.confidence;
        lists.push_back(std::move(list));
    };
    for (std::size_t j = 1; j <= P; ++j) {
        cancellation.throwIfCancelled();
        accumulate(listsA, probe.countA, probe.sumA, decode(planA[j].start, 0));
        const auto& fromA = listsA.back();
        if (j < planB.size()) {
            const std::int64_t warmup = requestedWarmup(planB[j]);
            accumulate(listsB, probe.countB, probe.sumB,
                       planB[j].start != planA[j].start || warmup > 0 ? decode(planB[j].start, warmup) : fromA);
        } else {
            // Plan B has no window j, so A's tokens stand in. The lists stay equally long, and the
            // borrowed window draws the ratio towards 1.
            accumulate(listsB, probe.countB, probe.sumB, fromA);
        }
        accumulate(listsC, probe.countC, probe.sumC,
                   j < planC.size() && planC[j].start != planA[j].start ? decode(planC[j].start, 0) : fromA);
    }
    // Half the overlap, in frames of 0.08 s: an overlap of 2 s is 25 frames and gives a tolerance
    // of 12.
    const std::int64_t tolerance = std::int64_t(overlapSeconds_ / 0.08) / 2;
    for (std::size_t j = 0; j < listsA.size(); ++j) {
        for (const auto& token : listsA[j]) {
            // A token of A is looked for only in C's window of the same index. One token of C may
            // match several of A's, but each of A's counts once at most, so the agreement cannot
            // exceed 1.
            const bool held = std::ranges::any_of(listsC[j], [&](const DecodedToken& other) {
                return other.token == token.token && std::abs(other.timestamp - token.timestamp) <= tolerance;
            });
            probe.cMatches += held ? 1 : 0;
        }
    }
    const auto [plan, line] = arbitrate(probe);
    logger_.debug(line);

    const auto& chosen = plan == DualDecodePlan::A ? planA : plan == DualDecodePlan::B ? planB : planC;
    const auto& chosenLists = plan == DualDecodePlan::A ? listsA : plan == DualDecodePlan::B ? listsB : listsC;
    results.insert(results.end(), chosenLists.begin(), chosenLists.end());
    const auto warmupOf = [&](std::size_t index) {
        return plan == DualDecodePlan::B ? requestedWarmup(chosen[index]) : std::int64_t(0);
    };
    const auto chosenWindow = [&](std::size_t index) -> std::optional<WindowFrames> {
        // Happens when the chosen plan is shorter than the probe, whose missing windows were
        // filled from plan A.
        if (index >= chosen.size()) return std::nullopt;
        return windowBounds(chosen[index].start, index > 0 ? warmupOf(index) : 0, windowSamples, speechEnd, total).frames();
    };
    // Those filled-in windows are in results too, so the count is never below P + 1.
    const std::size_t windowCount = std::max(P + 1, chosen.size());
    const auto reportWindow = [&](std::size_t index) {
        // A window past the chosen plan's end stands at plan A's start of that index.
        const auto frames = chosenWindow(index).value_or(
            windowBounds(planA[std::min(index, countA - 1)].start, 0, windowSamples, speechEnd, total).frames());
        std::vector<int> ids;
        for (const auto& token : results[index]) ids.push_back(token.token);
        primary.reportWindow(std::int64_t(index), std::int64_t(windowCount), frames.decodeStart, frames.end, ids);
    };
    if (P >= 1) report(double(P + 1) / double(countA));
    // The probed windows are reported only now, because their frames depend on the plan chosen.
    for (std::size_t i = 0; i <= P; ++i) reportWindow(i);
    for (std::size_t k = P + 1; k < chosen.size(); ++k) {
        cancellation.throwIfCancelled();
        results.push_back(decode(chosen[k].start, warmupOf(k)));
        report(double(k + 1) / double(countA));
        reportWindow(k);
    }

    std::vector<DecodedToken> tokens;
    if (results.size() == 1) {
        tokens = results.front();
        // The stable sort leaves tokens with the same timestamp in decoding order.
        std::ranges::stable_sort(tokens, {}, &DecodedToken::timestamp);
    } else {
        const auto vocabulary = primary.vocabulary();
        const bool realign = primary.seamTimingRealignment();
        const auto splice = spliceSafeTokenIds(vocabulary);
        const auto variants = caseVariantCanonicalIds(vocabulary);
        tokens = results.front();
        for (std::size_t i = 0; i + 1 < results.size(); ++i) {
            std::optional<SeamWindows> seam;
            const auto left = chosenWindow(i);
            const auto right = chosenWindow(i + 1);
            // The seam is described by the two neighbouring windows, not by everything merged so
            // far, and is left out if either has no frames in the chosen plan.
            if (realign && left && right) seam = SeamWindows{*left, *right};
            tokens = mergeChunks(tokens, results[i + 1], splice, variants, seam);
        }
        // Merging can leave timestamps out of order, so the tokens are sorted before repeated
        // words at the seams are collapsed.
        std::ranges::stable_sort(tokens, {}, &DecodedToken::timestamp);
        tokens = collapseSeamWordDuplicates(tokens, vocabulary);
    }
    return result(primary, tokens, startTime);
}

}  // namespace sonavel
