// Long audio through a pool of recognisers: windows decoded in parallel, joined in order.

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/asr/parakeet/tdt/worker-pool-runner.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"

namespace sonavel {
namespace {

// Transcribes a recording cut into windows and builds the ASRResult from the joined tokens.
// process sets up the pool, then either hands over to processWithDualDecodeArbitration or plans
// the windows itself, reads their samples and submits them to a WorkerPoolRunner whose tasks call
// decodeWindow. After finish the chunks are merged in window order, put in time order, cleared of
// repeated words at the seams and, if enabled, repaired where gaps remain. Both routes end in
// result. The windowFrames list is filled before the first submit and serves both the reports and
// the merge.
constexpr std::int64_t driverFrame = ChunkProcessor::frameSamples;

// Rounds up, so 1281 samples count as 2 frames; zero or less gives 0.
std::int64_t framesUp(std::int64_t samples) { return samples <= 0 ? 0 : (samples + driverFrame - 1) / driverFrame; }

// One window on one recogniser, from a fresh decoder state.
std::vector<DecodedToken> decodeWindow(const AsrManager& worker, std::vector<float> samples, const PlannedWindow& window,
                                       int decoderLayers, std::optional<AsrModelVersion> version, std::optional<Language> language,
                                       const platform::CancellationToken& cancellation) {
    auto state = TdtDecoderState::make(decoderLayers);
    TdtDecodeWindow settings;
    // Frame 0 of the decode is the first sample read: with mel context that is the context
    // frame, which contextFrameAdjustment then skips. (Counting from start instead would put
    // every token of such a window one frame late.)
    std::int64_t globalStart = window.readStart();
    if (window.warmupSamples > 0) {
        globalStart = window.readStart();
        // Decoding starts at the warm-up's first frame, but the window's own start frame is set as
        // the emission limit, since the window before covers the earlier audio.
        settings.emitTokensAfterGlobalFrame = int(window.start / driverFrame);
        settings.initialTimeIndexOverride = 0;
    }
    if (samples.empty()) return {};
    // Taken before the padding below, so that the zeros are not counted as audio.
    const auto count = std::int64_t(samples.size());
    samples.resize(std::max<std::size_t>(samples.size(), std::size_t(ChunkProcessor::maxModelSamples)), 0.0f);
    std::optional<TdtDecoderState> saved;
    // The copy is made before the first decode is handed the state, so a retry can begin where
    // that decode began. Without a copy there is no retry, whatever the first decode returns.
    if (ChunkProcessor::isMiddleVersion(version) && AsrManager::shouldRecoverEmptyDecode(samples, count)) {
        saved = TdtDecoderState::copyOf(state);
    }
    settings.contextFrameAdjustment = int(window.contextSamples / driverFrame);
    settings.isLastChunk = window.isLastChunk;
    settings.globalFrameOffset = int(globalStart / driverFrame);
    settings.language = language;
    // The mel context is part of count but not of the audio frames: 161280 samples with 1280 of
    // context make 125 frames.
    const std::int64_t audioFrames = framesUp(count - window.contextSamples);
    auto result = worker.runInference(samples, count, audioFrames, {}, state, settings, cancellation);
    // A decode whose tokens were merely suppressed does not count as empty and is not retried.
    if (result.hypothesis.ySequence.empty() && result.hypothesis.suppressedTokens.empty() && saved) {
        // Policies are tried in their given order, each from its own copy of the saved state, and
        // the first credible result replaces the empty one. If none is credible, the window stays
        // empty.
        for (const auto& policy : AsrManager::emptyDecodeRecoveryPolicies()) {
            auto copy = TdtDecoderState::copyOf(*saved);
            auto retry = worker.runInference(samples, count, audioFrames, policy, copy, settings, cancellation);
            if (!AsrManager::recoveryIsCredible(retry.hypothesis)) continue;
            worker.logger().info(fmt::format("Empty decode of {:.2f} s of speech recovered with the {} length policy: {} tokens",
                                             double(count) / 16000.0, policy.description(), retry.hypothesis.ySequence.size()));
            result = std::move(retry);
            break;
        }
    }
    const auto& h = result.hypothesis;
    std::vector<DecodedToken> tokens;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) return tokens;
    // The loop below reads these arrays with one index, so a difference in length must stop here.
    // Missing durations are accepted and become 0.
    if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size()) {
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    const bool durations = h.tokenDurations.size() == h.ySequence.size();
    for (std::size_t i = 0; i < h.ySequence.size(); ++i) {
        tokens.push_back({h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durations ? h.tokenDurations[i] : 0});
    }
    return tokens;
}

}  // namespace

ASRResult ChunkProcessor::process(const AsrManager& primary, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  const platform::CancellationToken& cancellation) const {
    // The pool: the primary first, then recognisers sharing its models, made for this call.
    const int size = std::max(1, primary.parallelChunkConcurrency());
    std::vector<std::unique_ptr<AsrManager>> extras;
    for (int i = 1; i < size; ++i) {
        auto clone = primary.makeWorkerClone();
        if (!clone) {
            // One failed clone drops those already made, so the call runs either with the full
            // pool or with the primary alone.
            extras.clear();
            break;
        }
        extras.push_back(std::move(clone));
    }
    // The pool holds plain pointers and extras owns the clones. Both are declared before the
    // runner, so they are destroyed after it; its tasks reach the recognisers through them.
    std::vector<const AsrManager*> pool{&primary};
    for (const auto& extra : extras) pool.push_back(extra.get());
    if (pool.size() > 1) logger_.debug(fmt::format("ChunkProcessor using worker pool of size {}", pool.size()));

    const auto version = primary.modelVersion();
    const bool melContext = primary.melChunkContext();
    const int decoderLayers = primary.decoderLayerCount();
    // Arbitration replaces the parallel route completely, and mel context rules it out. It decodes
    // on the first recogniser in the pool, which is the primary.
    if (primary.dualDecodeArbitration() && !melContext && isMiddleVersion(version)) {
        return processWithDualDecodeArbitration(primary, pool, decoderLayers, maxModelSamples, version, startTime, progressHandler,
                                                language, cancellation);
    }
    const auto windows = plan(melContext, version, primary.hasEncoderLadder());
    std::vector<WindowFrames> windowFrames;
    for (const auto& window : windows) windowFrames.push_back(WindowFrames::of(window));
    const std::int64_t total = totalSamples_;

    // Only this thread reads the source; windows are reported as they arrive.
    WorkerPoolRunner<std::vector<DecodedToken>> runner(
        pool.size(), cancellation, [&](std::size_t index, const std::vector<DecodedToken>& tokens) {
            // Windows can finish out of order, so the index passed in, not the order of calls,
            // tells which window's frames belong to these tokens.
            std::vector<int> ids;
            for (const auto& token : tokens) ids.push_back(token.token);
            const auto& frames = windowFrames[index];
            primary.reportWindow(std::int64_t(index), std::int64_t(windows.size()), frames.decodeStart, frames.end, ids);
        });
    for (const auto& window : windows) {
        cancellation.throwIfCancelled();
        // A window whose audio ends before its read start gets an empty buffer, for which
        // decodeWindow returns no tokens.
        std::vector<float> samples(std::size_t(std::max<std::int64_t>(window.audioEnd - window.readStart(), 0)), 0.0f);
        if (!samples.empty()) sampleSource_->copySamples(samples.data(), window.readStart(), std::int64_t(samples.size()));
        // The task owns its window and samples, because it may run after this loop has moved on;
        // mutable lets it move the samples into decodeWindow.
        runner.submit([&pool, window, decoderLayers, version, language, samples = std::move(samples)](
                          std::size_t worker, const platform::CancellationToken& token) mutable {
            return decodeWindow(*pool[worker], std::move(samples), window, decoderLayers, version, language, token);
        });
        // This measures how far windows have been submitted, not decoded, and the last window is
        // left out so that the end is not announced while decoding still runs.
        if (progressHandler && !window.isLastChunk) {
            progressHandler(std::min(std::max(double(window.chunkEnd) / double(total), 0.0), 1.0));
        }
    }
    auto chunks = runner.finish();

    std::vector<DecodedToken> tokens;
    // With no windows both branches are passed over and result gets an empty token list.
    if (chunks.size() == 1) {
        tokens = enforceMonotonicTimestamps(std::move(chunks[0]));
    } else if (chunks.size() > 1) {
        const auto vocabulary = primary.vocabulary();
        // For tdtJa the merge gets no set of splice-safe tokens.
        const auto splice = version == AsrModelVersion::tdtJa ? std::nullopt : spliceSafeTokenIds(vocabulary);
        const auto variants = caseVariantCanonicalIds(vocabulary);
        const bool realign = primary.seamTimingRealignment();
        std::vector<DecodedToken> merged = chunks[0];
        // Each step joins the next chunk to everything merged so far, while the seam names only
        // windows i - 1 and i, the two that meet there.
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            const auto seam = realign ? std::optional<SeamWindows>(SeamWindows{windowFrames[i - 1], windowFrames[i]}) : std::nullopt;
            merged = mergeChunks(merged, chunks[i], splice, variants, seam);
        }
        // Timestamps are put in order first, so that collapsing sees the tokens in time sequence.
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), vocabulary);
        // A gap needs a token on either side, hence at least two. The repair is given the pool
        // again, so it comes after runner.finish().
        if (tokens.size() > 1 && primary.seamGapRepair()) {
            tokens = repairSeamGaps(tokens, pool, decoderLayers, maxModelSamples, primary.encoderLadderSeconds(),
                                    primary.seamGapRepairMinGapSeconds(), adaptiveSpeechRmsThreshold(), splice, vocabulary, language,
                                    cancellation);
        }
    }
    return result(primary, tokens, startTime);
}

// Splits the tokens into parallel lists, filters them and derives text, timings and confidence
// from what is left. The duration comes from the sample count, so a recording without tokens still
// has its full length.
ASRResult ChunkProcessor::result(const AsrManager& primary, const std::vector<DecodedToken>& tokens,
                                 std::chrono::steady_clock::time_point startTime) const {
    AsrManager::TokenLists lists;
    for (const auto& token : tokens) {
        lists.tokenIds.push_back(token.token);
        lists.timestamps.push_back(int(token.timestamp));
        lists.confidences.push_back(token.confidence);
        lists.tokenDurations.push_back(int(token.duration));
    }
    // Measured before the filtering and text building below, which are therefore not included.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    // Unknown tokens go first, so that text, timings and confidence all rest on the same tokens.
    lists = primary.droppingUnknownTokens(std::move(lists));
    ASRResult result;
    result.text = primary.convertTokensToText(lists.tokenIds);
    result.tokenTimings = primary.createTokenTimings(lists.tokenIds, lists.timestamps, lists.confidences, lists.tokenDurations);
    // Text of nothing but white space is reported to the confidence calculation as empty, even
    // when tokens are present.
    result.confidence = primary.calculateConfidence(lists.tokenIds.size(), platform::trimmingWhitespaceAndNewlines(result.text).empty(),
                                                    lists.confidences);
    result.duration = double(totalSamples_) / double(primary.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

}  // namespace sonavel
