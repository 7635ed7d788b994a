// Whole buffers: one window, or the chunk processor for longer audio.

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-file.hpp"
#include "sonavel/shared/audio-source-factory.hpp"

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

// Turns audio samples, buffers or files into text with token timings. Audio that fits one window
// is padded and decoded in a single pass, while longer audio goes to a ChunkProcessor, which is
// handed this manager. For audio cut into overlapping windows, transcribeChunk decodes one window
// and settles which tokens at the seam belong to the accepted text and which to the new window.
// The public overloads resample where needed, choose between memory and disk, and wrap long runs
// in a progress session that ends in either success or failure. The models must be loaded first,
// and audio under 0.3 seconds is refused.
ASRResult AsrManager::transcribeWithState(std::span<const float> samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    // The limit is 0.3 seconds in samples: at a rate of 16,000 that is 4,800, so 4,799 samples
    // throw and 4,800 pass.
    if (std::int64_t(samples.size()) < std::int64_t(double(config_.sampleRate) * 0.3)) throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();
    const auto count = std::int64_t(samples.size());
    if (count > maximumWindowSamples) {
        // The samples are copied into a source the processor can share. The caller's decoder state
        // is not passed on, so this path leaves it as it was.
        const ChunkProcessor processor(std::make_shared<ArrayAudioSampleSource>(std::vector<float>(samples.begin(), samples.end())),
                                       count);
        return processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language,
                                 cancellation);
    }
    // Aligned to whole frames only where that stays within one window, so that no model
    // input passes 240,000 samples and the real length never passes the window.
    auto [window, originalLength] = frameAlignedAudio(samples, true);
    // Zeros fill the rest of the window to give the model a fixed input size; originalLength still
    // tells the inference how much of it is real audio.
    window.resize(std::size_t(maximumWindowSamples), 0.0f);
    TdtDecodeWindow settings;
    settings.isLastChunk = true;
    settings.language = language;
    auto inference = executeMLInferenceWithTimings(window, originalLength, std::nullopt, decoderState, settings, cancellation);
    // Taken before the text and timings are built, so the figure covers the work up to the end of
    // inference.
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto& h = inference.hypothesis;
    // The four lists run in parallel, so they are filtered together; text, timings and confidence
    // below all read the filtered lists and agree on which tokens exist.
    const auto lists = droppingUnknownTokens({h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations});
    ASRResult result;
    result.text = convertTokensToText(lists.tokenIds);
    result.tokenTimings = createTokenTimings(lists.tokenIds, lists.timestamps, lists.confidences, lists.tokenDurations);
    result.confidence = calculateConfidence(lists.tokenIds.size(), platform::trimmingWhitespaceAndNewlines(result.text).empty(),
                                            lists.confidences);
    // Uses the length before padding: 80,000 samples at a rate of 16,000 give 5 seconds, not the
    // length of the full window.
    result.duration = double(count) / double(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

namespace {

// Used twice: the restarted decoder may emit from this many frames before the cut, and a Japanese
// window must reach more than this far past the accepted tokens to replace their tail.
constexpr int seamMarginFrames = 5;
constexpr int japaneseSearchOffsetFrames = 12;
constexpr int stableMatchToleranceFrames = 10;
constexpr int seamJitterFrames = 5;
constexpr std::size_t seamOverlapTokens = 12;
// Applies when the decoder state carried on from the caller; after a restart the narrower limit
// below is used instead.
constexpr int duplicateToleranceFrames = 25;
constexpr int restartedDuplicateToleranceFrames = 10;

// The count is capped at the list's size, so too large a value empties the list instead of running
// past its end.
template <class Element>
void dropFront(std::vector<Element>& values, std::size_t count) {
    values.erase(values.begin(), values.begin() + std::ptrdiff_t(std::min(count, values.size())));
}

template <class Element>
std::vector<Element> prefix(const std::vector<Element>& values, std::size_t count) {
    return {values.begin(), values.begin() + std::ptrdiff_t(std::min(count, values.size()))};
}

}  // namespace

// Decodes one window that starts at global frame F and reconciles it with the accepted tokens P.
// It finds a cut near the end of P, restarts the decoder when timestamps are known, decodes, then
// trims repeats from whichever side loses. Tokens, frames and confidences must always be shortened
// together. The returned frames count from the window's start, without F. P is read-only here, so
// tokens to be taken off its end are reported as a count.
AsrManager::ChunkResult AsrManager::transcribeChunk(std::span<const float> samples, TdtDecoderState& decoderState,
                                                    const std::vector<int>& previousTokens,
                                                    const std::optional<std::vector<int>>& previousTokenTimestamps,
                                                    int globalFrameOffset, bool isLastChunk, std::optional<Language> language,
                                                    std::size_t stableTokenFloor, std::size_t previousWindowTokenStart,
                                                    const platform::CancellationToken& cancellation) {
    const auto& P = previousTokens;
    const int F = globalFrameOffset;
    const std::size_t S = stableTokenFloor;
    auto [window, originalLength] = frameAlignedAudio(samples, P.empty());
    window.resize(std::size_t(maximumWindowSamples), 0.0f);
    // One snapshot serves the whole call, so the model version, the vocabulary and the punctuation
    // ids used at the seam belong together.
    const auto attached = snapshot();
    const bool japanese = attached->asrModels && attached->asrModels->version == AsrModelVersion::tdtJa;
    // An id missing from the vocabulary becomes an empty piece and is not skipped, so an index
    // into the pieces is also an index into the tokens.
    const auto piecesOf = [&](const std::vector<int>& tokens) {
        std::vector<std::string> pieces;
        pieces.reserve(tokens.size());
        for (const int token : tokens) {
            const auto piece = attached->vocabulary.find(token);
            pieces.push_back(piece == attached->vocabulary.end() ? std::string() : piece->second);
        }
        return pieces;
    };

    // Where the accepted tokens stop being trusted: the decoder restarts a few frames
    // before the cut frame c; b is the accepted index of that frame when one was found.
    bool restart = false;
    std::optional<std::size_t> cutIndex;
    int cutFrame = 0;
    // Without timestamps or accepted tokens the caller's decoder state carries on. With them the
    // decoder restarts even if no cut index is found, for instance when the two lists differ in
    // length; the cut frame is then the latest accepted frame, and the seam steps that need an
    // index are skipped.
    if (previousTokenTimestamps && !P.empty()) {
        const auto& T = *previousTokenTimestamps;
        const int latest = T.empty() ? 0 : std::ranges::max(T);
        restart = true;
        cutFrame = latest;
        if (T.size() == P.size()) {
            std::optional<std::size_t> candidate;
            if (japanese) {
                // The cut is sought at least 12 frames into this window and no more than 12 before
                // the latest accepted frame. With F = 100 and latest = 130 that is max(112, 118) =
                // 118, and the first token at or after frame 118 is the candidate. A match on the
                // very first token is refused, as nothing would be left in front of it.
                const int h = std::max(F + japaneseSearchOffsetFrames, latest - japaneseSearchOffsetFrames);
                const auto first = std::ranges::find_if(T, [&](int frame) { return frame >= h; });
                if (first != T.end() && first != T.begin()) {
                    candidate = std::max({previousWindowTokenStart, S, std::size_t(first - T.begin())});
                }
            } else if (const auto trailing = trailingWordStartIndex(piecesOf(P))) {
                // The cut falls at the start of the last word, so that the word is decoded again
                // as a whole, but never below the stable floor S.
                candidate = std::max(S, *trailing);
            }
            if (candidate && *candidate < P.size()) {
                cutIndex = candidate;
                cutFrame = T[*candidate];
            }
        }
    }
    TdtDecodeWindow settings;
    settings.isLastChunk = isLastChunk;
    settings.language = language;
    if (restart) {
        // Overwrites the caller's state through the reference: what the previous window left in it
        // would describe audio beyond the cut.
        decoderState = TdtDecoderState::make(decoderLayerCount());
        // Subtracting F makes the limit relative to this window. With F = 100 and a cut at 130 it
        // is 130 - 100 - 5 = 25; a cut close to or before the window's start gives 0.
        settings.emitTokensAfterGlobalFrame = std::max(cutFrame - F - seamMarginFrames, 0);
        settings.initialTimeIndexOverride = 0;
    }
    auto inference = executeMLInferenceWithTimings(window, originalLength, std::nullopt, decoderState, settings, cancellation);
    auto& hypothesis = inference.hypothesis;
    std::vector<int> tokens = std::move(hypothesis.ySequence);
    std::vector<int> frames = std::move(hypothesis.timestamps);
    std::vector<float> confidences = std::move(hypothesis.tokenConfidences);
    // Computed anew on each call, because the frames shrink as leading tokens are dropped and an
    // earlier copy would no longer line up.
    const auto globalFrames = [&] {
        std::vector<int> global(frames);
        for (int& frame : global) frame += F;
        return global;
    };

    // These hold the part of the accepted text that the duplicate search compares against. They
    // start as all of P, and the branches below shorten them to what survives the seam.
    std::vector<int> referenceTokens = P;
    std::optional<std::vector<int>> referenceFrames = previousTokenTimestamps;
    std::int64_t droppedPrevious = 0;
    const auto logDrops = [&](std::int64_t previous, std::size_t current) {
        logger_.debug(fmt::format("Window seam: dropped {} trailing previous token(s), {} leading current token(s)", previous, current));
    };
    if (cutIndex && !japanese) {
        const auto& T = *previousTokenTimestamps;
        const std::size_t b = *cutIndex;
        const auto previousPieces = piecesOf(P);
        // The stable floor lifted the cut above the trailing word's start: the window's
        // re-decoded copy of the words in between goes.
        const std::size_t wordStart = trailingWordStartIndex(previousPieces).value_or(b);
        // With the word starting at 7 and the cut at 9, the window's first two tokens must equal
        // P[7] and P[8], each within 10 frames. One mismatch keeps them all, since a partial match
        // is no proof of a repeat.
        if (wordStart < b && frames.size() == tokens.size() && tokens.size() >= b - wordStart) {
            const auto global = globalFrames();
            bool repeats = true;
            for (std::size_t k = 0; k < b - wordStart && repeats; ++k) {
                repeats = tokens[k] == P[wordStart + k] && std::abs(global[k] - T[wordStart + k]) <= stableMatchToleranceFrames;
            }
            if (repeats) {
                dropFront(tokens, b - wordStart);
                dropFront(frames, b - wordStart);
                dropFront(confidences, b - wordStart);
            }
        }
        // Shifted to global frames like the window's own tokens, so that the reconciliation
        // compares every position on one scale.
        std::vector<int> suppressedFrames = hypothesis.suppressedTimestamps;
        for (int& frame : suppressedFrames) frame += F;
        const auto drops = reconcileFinalWindowSeam(P, T, b, tokens, globalFrames(), piecesOf(tokens), previousPieces,
                                                    piecesOf(hypothesis.suppressedTokens), suppressedFrames, S, seamJitterFrames,
                                                    stableMatchToleranceFrames);
        dropFront(tokens, drops.droppedCurrent);
        dropFront(frames, drops.droppedCurrent);
        dropFront(confidences, drops.droppedCurrent);
        // The reference ends at the cut or earlier. With 20 accepted tokens and a cut at 17,
        // dropping 3 keeps 17 and dropping 5 keeps 15.
        const std::size_t kept = std::min(P.size() - drops.droppedPrevious, b);
        referenceTokens = prefix(P, kept);
        referenceFrames = prefix(T, kept);
        droppedPrevious = std::int64_t(drops.droppedPrevious);
        if (drops.droppedPrevious > 0 || drops.droppedCurrent > 0) logDrops(droppedPrevious, drops.droppedCurrent);
    } else if (cutIndex && japanese) {
        const auto& T = *previousTokenTimestamps;
        const std::size_t b = *cutIndex;
        if (b >= 1 && b < T.size() && !tokens.empty()) {
            const auto global = globalFrames();
            const int latestPrevious = std::ranges::max(T);
            // With the latest accepted frame at 130, a window covering 128 to 140 overlaps and
            // passes 135, so it wins. One ending at 134 does not, and loses its own leading tokens
            // instead.
            if (latestPrevious >= global.front() && latestPrevious + seamMarginFrames < std::ranges::max(global)) {
                // The window re-decoded the accepted tail and went on: it replaces the tail.
                droppedPrevious = std::int64_t(T.size() - b);
                referenceTokens = prefix(P, b);
                referenceFrames = prefix(T, b);
                logDrops(droppedPrevious, 0);
            } else {
                // Drops everything ahead of the first token later than the accepted ones. If no
                // token is later, the search reaches the end and the whole window goes.
                const auto later = std::ranges::find_if(global, [&](int frame) { return frame > latestPrevious; });
                const auto count = std::size_t(later - global.begin());
                dropFront(tokens, count);
                dropFront(frames, count);
                dropFront(confidences, count);
                if (count > 0) logDrops(0, count);
            }
        }
    }

    std::size_t overlapRemoved = 0;
    // A last pass for repeats the seam rules left, comparing against the shortened reference.
    // Frames are passed only when the accepted side has them too, and the other two lists then
    // shed as many entries as the tokens did.
    if (!referenceTokens.empty() && !tokens.empty()) {
        const auto deduplication = removeDuplicateTokenSequence(
            referenceTokens, tokens, seamOverlapTokens, referenceFrames,
            referenceFrames ? std::optional(globalFrames()) : std::nullopt,
            restart ? restartedDuplicateToleranceFrames : duplicateToleranceFrames, attached->punctuationTokenIds);
        overlapRemoved = deduplication.removedCount;
        if (overlapRemoved > 0) {
            tokens = deduplication.deduped;
            dropFront(frames, overlapRemoved);
            dropFront(confidences, overlapRemoved);
        }
    }
    // One repeated token right after the cut, which the Japanese frame rule lets through.
    if (cutIndex && japanese && overlapRemoved == 0 && !tokens.empty() && referenceFrames && !referenceFrames->empty() &&
        referenceFrames->size() == referenceTokens.size() && tokens.front() == referenceTokens.back()) {
        const int first = frames.front() + F;
        const int lastReference = referenceFrames->back();
        // The range is lopsided: with the last reference at frame 130, a first token from 120 to
        // 135 counts as the same one, while at 136 it is kept as a real repetition.
        if (std::abs(first - lastReference) <= stableMatchToleranceFrames && first <= lastReference + seamJitterFrames) {
            dropFront(tokens, 1);
            dropFront(frames, 1);
            dropFront(confidences, 1);
        }
    }
    return {std::move(tokens), std::move(frames), std::move(confidences), inference.encoderSequenceLength, droppedPrevious};
}

// Short audio runs without a progress session. For long audio the session opens before the work
// that reports to it, and a failure is recorded there before the same exception goes on to the
// caller.
ASRResult AsrManager::transcribe(std::span<const float> samples, TdtDecoderState& decoderState, std::optional<Language> language,
                                 const platform::CancellationToken& cancellation) {
    const bool longAudio = std::int64_t(samples.size()) > maximumWindowSamples;
    if (!longAudio) return transcribeWithState(samples, decoderState, language, cancellation);
    progressEmitter_.ensureSession();
    try {
        auto result = transcribeWithState(samples, decoderState, language, cancellation);
        progressEmitter_.finishSession();
        return result;
    } catch (...) {
        progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

// The choice between one window and chunks depends on the resampled length, not on the buffer's
// own.
ASRResult AsrManager::transcribe(const platform::AudioBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language, cancellation);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language, const platform::CancellationToken& cancellation) {
    if (config_.streamingEnabled) {
        const platform::AudioFile audio(file);
        // Estimates the length after resampling, rounded up: 320,001 frames at 32,000 Hz become
        // 160,001 samples at a rate of 16,000. An estimate equal to the threshold still takes the
        // in-memory path.
        const double estimate =
            std::ceil(double(config_.sampleRate) / audio.processingFormat().sampleRate() * double(audio.length()));
        if (double(config_.streamingThreshold) < estimate) return transcribeDiskBacked(file, decoderState, language, cancellation);
    }
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language, cancellation);
}

// Reads the samples through a temporary file instead of holding them all in memory. Even audio
// that fits one window goes through the chunk processor here, though without opening a progress
// session, and the decoder state is left untouched.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState&, std::optional<Language> language,
                                           const platform::CancellationToken& cancellation) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    auto made = AudioSourceFactory().makeDiskBackedSource(file, config_.sampleRate);
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    // The temporary file goes whatever happens below.
    struct Cleanup {
        std::shared_ptr<const DiskBackedAudioSampleSource> source;
        ~Cleanup() { source->cleanup(); }
    } cleanup{source};
    const std::int64_t count = source->sampleCount();
    if (count < std::int64_t(double(config_.sampleRate) * 0.3)) throw ASRError::invalidAudioData();
    const bool longAudio = count > maximumWindowSamples;
    if (longAudio) progressEmitter_.ensureSession();
    try {
        const ChunkProcessor processor(source, count);
        auto result = processor.process(*this, start, [this](double fraction) { progressEmitter_.report(fraction); }, language,
                                        cancellation);
        source->cleanup();
        if (longAudio) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        source->cleanup();
        if (longAudio) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

}  // namespace sonavel
