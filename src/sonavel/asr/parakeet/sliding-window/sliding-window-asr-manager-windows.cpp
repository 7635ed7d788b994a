// The sliding-window recogniser's windows: buffering, cutting full windows and the tail,
// and what one window does, from its decode to its published revision.

#include <algorithm>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-manager.hpp"

namespace sonavel {
namespace {

// Samples covered by one frame, 80 ms at 16,000 samples a second. It converts sample positions to
// the frame numbers used in token timestamps.
constexpr std::int64_t frameSamples = 1280;

// Window lengths in samples. The methods below unpack this as [C, L, R], and all three members
// have one type, so changing their order here would swap the lengths without any compile error.
struct Lengths {
    std::int64_t center;
    std::int64_t left;
    std::int64_t right;
};

Lengths lengthsOf(const SlidingWindowAsrConfig& config) {
    // The cast drops any fraction of a sample, so a length is never rounded up.
    const auto samples = [](double seconds) { return std::int64_t(seconds * double(SlidingWindowAsrConfig::sampleRate)); };
    return {samples(config.chunkSeconds), samples(config.leftContextSeconds), samples(config.rightContextSeconds)};
}

}  // namespace

// Moves frames counted from the window's start to frames counted from the start of the stream. The
// division drops part frames: a window starting at sample 33000 gives 33000 / 1280 = 25, so its
// frame 3 becomes 28. A start less than one frame from zero would add 0, hence the early return.
std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample) {
    if (frames.empty() || (windowStartSample < frameSamples && windowStartSample > -frameSamples)) return frames;
    const auto offset = int(windowStartSample / frameSamples);
    for (int& frame : frames) frame += offset;
    return frames;
}

// Runs each window whose centre and right context have fully arrived. Positions are absolute in
// the stream; subtracting bufferStartIndex_ gives the place in sampleBuffer_. With C = 10, L = 2
// and R = 2, the first window covers 0 to 12 once 12 samples are in, and the next 8 to 22 once 22
// are in, so neighbours overlap by their contexts.
void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop) {
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    const auto [C, L, R] = lengthsOf(config_);
    while (receivedTotal() >= nextWindowCenterStart_ + C + R && !stop.stop_requested()) {
        const std::int64_t N = nextWindowCenterStart_;
        const std::int64_t start = std::max<std::int64_t>(0, N - L);
        const std::int64_t end = N + C + R;
        const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
        const std::int64_t to = end - bufferStartIndex_;
        // Leaving the loop without moving nextWindowCenterStart_ keeps this centre due for a later
        // call.
        if (std::int64_t(sampleBuffer_.size()) < to || from >= to) break;
        processWindow({sampleBuffer_.begin() + from, sampleBuffer_.begin() + to}, start, false, stop);
        // Moved only after processWindow, which still reads it to work out the window's centre
        // range. It moves on even when the window failed, since processWindow handles its own
        // errors, so a failed centre is not decoded again.
        nextWindowCenterStart_ += C;
    }
    // Once, after the windows: trimmed at every window, samples given whole were moved
    // again for each of them.
    trim();
}

// Cuts what is left once no more audio is expected, without waiting for right context. With C =
// 10, L = 2, 31 samples received and the next centre at 20, the first window covers 18 to 30 and
// is not the last; the second has a centre of just 1 sample and is the last. If nothing lies past
// the next centre start, no window runs.
void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
    const auto [C, L, R] = lengthsOf(config_);
    while (nextWindowCenterStart_ < receivedTotal() && !stop.stop_requested()) {
        const std::int64_t N = nextWindowCenterStart_;
        const std::int64_t length = std::min(receivedTotal() - N, C);
        const std::int64_t end = N + length;
        std::int64_t start = std::max<std::int64_t>(0, N - L);
        const bool last = end >= receivedTotal();
        // The last window reaches back to span a centre and its left context.
        if (last) start = std::min(start, std::max<std::int64_t>(0, end - C - L));
        // In the example above the last window starts at min(28, 31 - 10 - 2) = 19 instead of 28,
        // so the decoder gets 12 samples, not 3.
        const std::int64_t from = std::max<std::int64_t>(0, start - bufferStartIndex_);
        const std::int64_t to = end - bufferStartIndex_;
        if (from >= to || std::int64_t(sampleBuffer_.size()) < to) break;
        processWindow({sampleBuffer_.begin() + from, sampleBuffer_.begin() + to}, start, last, stop);
        nextWindowCenterStart_ += length;
    }
    trim();
}

// Keeps one centre and one left context before the next centre, which is as far back as the last
// window in flushRemaining can reach. With the next centre at 20, C = 10 and L = 2, samples from 8
// on stay. bufferStartIndex_ must grow by exactly what is erased, or every later window would be
// cut from the wrong place.
void SlidingWindowAsrManager::trim() {
    const auto [C, L, R] = lengthsOf(config_);
    const std::int64_t keepFrom = std::max<std::int64_t>(0, nextWindowCenterStart_ - L - C);
    const std::int64_t drop = keepFrom - bufferStartIndex_;
    if (drop <= 0 || std::int64_t(sampleBuffer_.size()) < drop) return;
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
}

// Decodes one window and deals with its failure here, so the cutting loops see no exception from
// the decode. A missing decoder state or recogniser ends the token stream but leaves
// failedWindowCount_ and lastWindowError_ alone.
void SlidingWindowAsrManager::processWindow(std::vector<float> samples, std::int64_t windowStartSample, bool isLastChunk,
                                            const std::stop_token& stop) {
    using Error = SlidingWindowTokenStreamError;
    const auto started = std::chrono::steady_clock::now();
    // Taken before the decode and before any tokens are withdrawn; the token update reports it
    // beside the count that was retained.
    const std::size_t previousCount = accumulatedTokens_.size();
    applyTerminations();
    if (!decoderState_) {
        failTokenStream(std::make_exception_ptr(Error(Error::Case::invalidNativeUpdate)));
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) {
        failTokenStream(std::make_exception_ptr(Error(Error::Case::invalidNativeUpdate)));
        return;
    }
    try {
        // Tokens already published as stable matter only while someone receives the token stream;
        // otherwise the decode is given 0.
        const std::size_t floor = tokenContinuation_ ? std::size_t(publishedStableTokenCount_) : 0;
        // Decoded on a copy, so that a failed decode leaves the stream's state as it was.
        auto state = TdtDecoderState::copyOf(*decoderState_);
        auto chunk = asrManager_->transcribeChunk(samples, state, accumulatedTokens_, accumulatedTokenTimestamps_,
                                                  int(windowStartSample / frameSamples), isLastChunk, config_.language, floor,
                                                  lastWindowTokenStart_, platform::CancellationToken(stop));
        // Committed only once transcribeChunk has returned. This matters most for cancellation,
        // which does not reset the decoder and so goes on holding the state from before the
        // window.
        decoderState_ = std::move(state);
        processDecodedWindow(samples, windowStartSample, std::move(chunk), started, previousCount);
    } catch (...) {
        const auto error = std::current_exception();
        // Once a stop is requested, any error counts as cancellation, whatever its type. It is not
        // counted as a failed window and starts no recovery.
        if (stop.stop_requested() || platform::isCancellation(error)) {
            failTokenStream(std::make_exception_ptr(platform::CancellationError()));
            return;
        }
        failTokenStream(error);
        ++failedWindowCount_;
        lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(error);
        logger_.error(fmt::format("Model processing error (window failure #{}): {}", failedWindowCount_, lastWindowError_->description()));
        // Passed as the wrapped error, so attemptErrorRecovery takes its modelProcessingFailed
        // branch and replaces the decoder state.
        attemptErrorRecovery(std::make_exception_ptr(*lastWindowError_));
    }
}

void SlidingWindowAsrManager::processDecodedWindow(const std::vector<float>& samples, std::int64_t windowStartSample,
                                                   AsrManager::ChunkResult chunk, std::chrono::steady_clock::time_point started,
                                                   std::size_t previousCount) {
    const auto [C, L, R] = lengthsOf(config_);
    AsrManager& recogniser = *asrManager_;
    const bool japanese = isJapanese();
    const std::string separator = japanese ? "" : " ";

    // Tokens the window decoded again are withdrawn, their text with them.
    const auto dropped = std::size_t(std::max<std::int64_t>(0, chunk.droppedPreviousTokens));
    // With 12 tokens held and 3 dropped, 9 stay, and the update later reports 12 as previous and 9
    // as retained. A count that covers all the tokens held withdraws none.
    if (dropped > 0 && dropped < accumulatedTokens_.size()) {
        // Copied out before the resize, because the text to retract is made from these ids.
        const std::vector<int> removed(accumulatedTokens_.end() - std::ptrdiff_t(dropped), accumulatedTokens_.end());
        accumulatedTokens_.resize(accumulatedTokens_.size() - dropped);
        // The min keeps the unsigned subtraction from wrapping should there be fewer timestamps
        // than dropped tokens.
        accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - std::min(dropped, accumulatedTokenTimestamps_.size()));
        const std::string text = recogniser.convertTokensToText(removed);
        if (!text.empty()) transcript_.retractDroppedText(text, japanese);
    }

    const auto frames = applyGlobalFrameOffset(chunk.timestamps, windowStartSample);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Built for either set of frames: stream frames for the published result, and the window's own
    // frames for vocabulary rescoring. The unknown tokens are left out here only;
    // accumulatedTokens_ below takes the chunk's full list.
    const auto timed = [&](const std::vector<int>& windowFrames) {
        const auto lists = recogniser.droppingUnknownTokens({chunk.tokens, windowFrames, chunk.confidences, {}});
        return std::pair{lists, recogniser.createTokenTimings(lists.tokenIds, lists.timestamps, lists.confidences, {})};
    };
    const auto [kept, timings] = timed(frames);
    ASRResult result;
    result.text = recogniser.convertTokensToText(kept.tokenIds);
    result.confidence = recogniser.calculateConfidence(kept.tokenIds.size(), platform::trimmingWhitespaceAndNewlines(result.text).empty(),
                                                       kept.confidences);
    // Covers the whole window with its contexts, so the durations of overlapping windows add up to
    // more than the audio.
    result.duration = double(samples.size()) / double(recogniser.config().sampleRate);
    result.processingTime = elapsed;
    result.tokenTimings = timings;

    // The boundary between earlier tokens and this window's, used below for joining words and for
    // the token update, so it must be read before the insert.
    const std::size_t retainedCount = accumulatedTokens_.size();
    accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
    // A window without tokens leaves the mark on the last window that had some, and the next
    // decode is given that position.
    if (!chunk.tokens.empty()) lastWindowTokenStart_ = retainedCount;
    // One entry per token, with -1 where the chunk gave no frame, keeps this list in step with
    // accumulatedTokens_.
    for (std::size_t i = 0; i < chunk.tokens.size(); ++i) accumulatedTokenTimestamps_.push_back(i < frames.size() ? frames[i] : -1);
    if (!frames.empty()) lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, std::ranges::max(frames));
    ++segmentIndex_;
    ++processedChunks_;
    logger_.debug(fmt::format("Chunk {}: '{}', time: {:.3f}s)", processedChunks_, result.text, elapsed));
    const double context = double(receivedTotal()) / 16000.0;

    std::string text = result.text;
    std::optional<std::vector<std::string>> detected, applied;
    std::optional<std::vector<RescoringResult>> replacementsApplied;
    std::vector<RescoringResult> replacements;
    if (vocabularyBoosting_) {
        // The frames are left relative to the window because the samples passed along begin at the
        // window's start too.
        const auto windowTimings = timed(chunk.timestamps).second;
        const auto output = vocabularyBoosting_->rescore(result.text, windowTimings, samples);
        // Set even when rescoring returns nothing, so an empty list means boosting ran and found
        // no terms, while no list means boosting is off.
        detected.emplace();
        if (output) {
            text = output->text;
            detected = output->detectedTerms;
            for (const auto& replacement : output->replacements) {
                if (replacement.shouldReplace) replacements.push_back(replacement);
            }
        }
        std::vector<std::string> words;
        for (const auto& replacement : replacements) {
            if (replacement.replacementWord) words.push_back(*replacement.replacementWord);
        }
        if (!words.empty()) applied = std::move(words);
        if (!replacements.empty()) replacementsApplied = replacements;
    }

    // A window that opens inside a word joins onto the text it continues.
    std::string joinedText = text;
    // The first tokens of a stream have nothing before them to join. Ids the vocabulary lacks are
    // skipped when the pieces are gathered.
    if (retainedCount > 0) {
        const auto vocabulary = recogniser.vocabulary();
        std::vector<std::string> pieces;
        for (const int id : chunk.tokens) {
            if (const auto piece = vocabulary.find(id); piece != vocabulary.end()) pieces.push_back(piece->second);
        }
        if (AsrManager::opensMidWord(pieces, recogniser.modelVersion())) {
            const std::vector<int> previous(accumulatedTokens_.begin(), accumulatedTokens_.begin() + std::ptrdiff_t(retainedCount));
            const std::size_t stablePart = recogniser.stableStreamingTokenCount(previous, {});
            // Built from token ids, so it is the open word as decoded, before any vocabulary
            // replacement. The transcript may hold a replaced form, which is why the raw and the
            // rescored text are both passed on below.
            const std::string previousRawWord =
                recogniser.convertTokensToText({previous.begin() + std::ptrdiff_t(stablePart), previous.end()});
            joinedText = transcript_.joinMidWordWindow(text, result.text, previousRawWord);
        }
    }

    // Both limits are inclusive, and context counts all audio received so far, not this window.
    // With a minimum of 10 seconds, a window at 9 seconds stays unconfirmed however high its
    // confidence.
    const bool confirm = config_.minContextForConfirmation <= context && double(result.confidence) >= config_.confirmationThreshold;
    // Must come before the update is built, which copies the confirmed and volatile transcripts.
    // It takes joinedText, whereas the update carries the window's own text.
    transcript_.updateTranscriptionState(result.confidence, joinedText, confirm, separator, context, config_.minContextForConfirmation,
                                         logger_);
    // Stored after the join above, which therefore still saw the values of the previous window.
    transcript_.lastWindowRenderedLastWord = SlidingWindowTranscript::renderedLastWord(result.text, text, replacements);
    transcript_.lastWindowReplacements = replacements;

    SlidingWindowTranscriptionUpdate update{text,
                                            confirm,
                                            result.confidence,
                                            std::chrono::system_clock::now(),
                                            chunk.tokens,
                                            timings,
                                            detected,
                                            applied,
                                            replacementsApplied,
                                            transcript_.confirmedTranscript,
                                            transcript_.volatileTranscript};

    if (tokenContinuation_) {
        auto tokens = recogniser.createTokenTimings(chunk.tokens, frames, chunk.confidences, {});
        // Receivers place tokens by their index in accumulatedTokens_, so there must be one timing
        // per chunk token, in the same order. A mismatch throws to processWindow, which fails the
        // token stream and resets the decoder; the transcription update for this window is then
        // not sent.
        bool matches = tokens.size() == chunk.tokens.size();
        for (std::size_t i = 0; matches && i < tokens.size(); ++i) matches = tokens[i].tokenId == chunk.tokens[i];
        if (!matches) throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::invalidNativeUpdate);
        // The maximum keeps the stable count from falling when a later window yields a lower one.
        const auto stable = std::max(publishedStableTokenCount_,
                                     std::int64_t(recogniser.stableStreamingTokenCount(accumulatedTokens_, accumulatedTokenTimestamps_)));
        const SampleRange window{windowStartSample, windowStartSample + std::int64_t(samples.size())};
        // The centre is clipped to the window, as the tail may be shorter than C: with a centre
        // start of 20, C = 10 and a window of 13 to 25, it is 20 to 25.
        const SampleRange center{nextWindowCenterStart_, std::min(nextWindowCenterStart_ + C, window.upperBound)};
        publishTokenUpdate(std::move(tokens), std::int64_t(previousCount), std::int64_t(retainedCount), stable, window, center, confirm);
        publishedStableTokenCount_ = stable;
    }
    if (updateContinuation_) updateContinuation_->send(std::move(update));
}

// Rethrows the error to find its type. Only modelProcessingFailed and errors of other types change
// anything, by resetting the decoder; the remaining cases are just logged.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        logger_.warning("Attempting error recovery for: " + failure.description());
        using Case = SlidingWindowAsrError::Case;
        switch (failure.errorCase()) {
        case Case::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
        case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
        case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
        case Case::modelProcessingFailed:
            logger_.info("Recovering from model processing error - resetting decoder state");
            resetDecoderForRecovery();
            break;
        case Case::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
        case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
        case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (...) {
        logger_.warning("Attempting error recovery for: " + platform::errorDescription(error));
        resetDecoderForRecovery();
    }
}

// Gives the next window a fresh decoder state. Tokens, timestamps and transcript gathered so far
// stay as they are.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    decoderState_ = makeDecoderState();
    logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace sonavel
