// The sliding-window recogniser's life: models, jobs, audio intake, the recognition task,
// finish, reset, cancel, and the token-revision stream.

#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-manager.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel {
namespace {

// Turns a queue of audio buffers into text on a background thread, which brings buffers to the
// converter's target format and hands their samples to window processing under lock_.
// startStreaming needs a recogniser from loadModels and begins a job; finish drains the queue and
// returns the text, while cancel and the destructor stop early. The thread is joined without lock_
// held, because it needs that lock to get on. Readers that leave are noted in a separate anchor
// and dealt with later. Token revisions pass through a cursor that refuses one that does not
// follow the last.
const char* sourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

// Hands back a stream that has already failed, so a refused subscriber meets the error when it
// reads and the subscribing call itself does not throw it.
template <class T>
platform::ChannelReceiver<T> failedStream(std::exception_ptr error) {
    auto [sender, receiver] = platform::makeChannel<T>();
    sender.fail(std::move(error));
    return receiver;
}

// Tests a sum before it is made, because signed overflow is undefined: the largest int64 plus 1
// gives false, and the computed sum is thrown away.
bool representable(std::int64_t value, std::int64_t plus) {
    std::int64_t sum = 0;
    return !__builtin_add_overflow(value, plus, &sum);
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : logger_("SlidingWindowASR"),
      audioConverter_(16000.0),
      config_(std::move(config)),
      inputSequence_([this] {
          // Fills inputBuilder_ while inputSequence_ is being initialised. This relies on
          // inputBuilder_ being declared first in the class; with the two swapped, the sender
          // would be written into a member not yet constructed.
          auto [sender, receiver] = platform::makeChannel<platform::AudioBuffer>();
          inputBuilder_.emplace(std::move(sender));
          return receiver;
      }()) {
    anchor_->manager = this;
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + doubleText(config_.chunkSeconds) +
                 "s left=" + doubleText(config_.leftContextSeconds) + "s right=" + doubleText(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    {
        // The anchor has its own lock because termination handlers hold it through a weak pointer
        // and may run on another thread during destruction.
        std::lock_guard guard(anchor_->lock);
        anchor_->manager = nullptr;
    }
    inputBuilder_->finish();
    // The task works on this object's members through a captured this, so it has to be joined
    // before they are destroyed.
    stopRecognitionTask(true);
}

// Returns a copy made under the lock, so a call during window processing waits for it to end.
std::string SlidingWindowAsrManager::volatileTranscript() const {
    std::lock_guard guard(lock_);
    return transcript_.volatileTranscript;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard guard(lock_);
    return transcript_.confirmedTranscript;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard guard(lock_);
    return audioSource_;
}

std::shared_ptr<const VocabularyBoostingSession> SlidingWindowAsrManager::vocabularyBoosting() const {
    std::lock_guard guard(lock_);
    return vocabularyBoosting_;
}

void SlidingWindowAsrManager::setVocabularyBoosting(std::shared_ptr<const VocabularyBoostingSession> session) {
    std::lock_guard guard(lock_);
    vocabularyBoosting_ = std::move(session);
}

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config,
                                                          VocabularyBoostingSession::Thresholds thresholds) {
    // The session is built before lock_ is taken, which leaves only a pointer swap under the lock;
    // if building throws, the earlier session stays in place.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, config, thresholds);
    const std::size_t terms = vocabulary.terms.size();
    setVocabularyBoosting(std::move(session));
    // Ten terms log false here and eleven log true; the flag is only logged.
    logger_.info(fmt::format("Vocabulary boosting configured with {} terms (isLargeVocab: {})", terms, terms > 10));
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to, const DownloadProgressHandler& progressHandler,
                                         const TransferContext& context) {
    logger_.info("Loading ASR models...");
    const auto units = platform::ComputeUnits::cpuAndNeuralEngine;
    const auto folder = AsrModels::download(to, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units, progressHandler, context);
    // Version, precision and compute units must match those given to the download above, since the
    // folder it returned is what gets loaded.
    loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units, progressHandler, context));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        std::lock_guard guard(lock_);
        asrManager_ = manager;
    }
    // Runs after lock_ is released, so the getters do not wait for the models to load.
    manager->loadModels(models);
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Gives 1 for tdtCtc110m and 2 for any other version, and also 2 when there is no recogniser or no
// models. Reads asrManager_ without locking, so the caller holds lock_.
TdtDecoderState SlidingWindowAsrManager::makeDecoderState() const {
    const auto models = asrManager_ ? asrManager_->asrModels() : std::nullopt;
    return TdtDecoderState::make(models && models->version == AsrModelVersion::tdtCtc110m ? 1 : 2);
}

bool SlidingWindowAsrManager::isJapanese() const {
    return asrManager_ && asrManager_->modelVersion() == AsrModelVersion::tdtJa;
}

// Starts a job with a fresh token cursor, no accumulated tokens and no remembered window error.
// The transcripts, processedChunks_, the sample buffer and its positions are not touched here;
// reset clears those. The caller holds lock_.
void SlidingWindowAsrManager::beginStreamingJob() {
    tokenCursor_ = SlidingWindowTokenCursor{};
    publishedStableTokenCount_ = 0;
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    lastWindowTokenStart_ = 0;
    failedWindowCount_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    transcript_.lastWindowReplacements.clear();
    transcript_.lastWindowRenderedLastWord.reset();
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
}

// Both checks come before any change, so a bad configuration or a missing recogniser leaves a
// running job as it was. The lock is then dropped and taken again, because stopRecognitionTask
// locks it too and joins a thread that may be waiting for it.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    {
        Lock guard(lock_);
        config_.validate();
        if (!asrManager_) throw ASRError::notInitialized();
        logger_.info(fmt::format("Starting sliding-window ASR engine for source: {}...", sourceName(source)));
        // On a repeated start the old job's token subscriber is ended with unavailableJob. A first
        // start skips this, which keeps a subscriber made before streaming began.
        if (hasStartedStreaming_) failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::unavailableJob)));
    }
    // An earlier job's task stops before the new job begins, so two never read one input.
    stopRecognitionTask(true);
    Lock guard(lock_);
    hasStartedStreaming_ = true;
    audioSource_ = source;
    decoderState_ = makeDecoderState();
    beginStreamingJob();
    // Launched last and under lock_, so the new thread cannot reach the guarded state before this
    // function has finished setting it up. The jthread supplies its own stop token as the
    // argument.
    recognizerTask_.emplace([this](std::stop_token stop) { recognitionTask(std::move(stop)); });
    logger_.info("Sliding-window ASR engine started successfully");
}

// Takes the thread out under the lock and joins it outside, so callers must not hold lock_. With
// cancelTask false the thread ends only when its input does, so the input has to be finished first
// or the join keeps waiting. A second caller finds nothing to stop and returns without waiting.
void SlidingWindowAsrManager::stopRecognitionTask(bool cancelTask) {
    std::optional<std::jthread> task;
    {
        std::lock_guard guard(lock_);
        task = std::move(recognizerTask_);
        // A moved-from optional still counts as holding a value, here an empty thread. Without the
        // reset the next call would try to join it, and that throws.
        recognizerTask_.reset();
    }
    if (!task) return;
    if (cancelTask) task->request_stop();
    task->join();
}

void SlidingWindowAsrManager::streamAudio(const platform::AudioBuffer& buffer) {
    // Atomic because intake does not take lock_ and so is not held up by a window in progress.
    // Once set, tokenUpdates turns new subscribers away, since they would have missed audio.
    hasAcceptedAudio_ = true;
    inputBuilder_->send(buffer);
}

// Waits for and converts audio without the lock, then takes it to process the samples. A stop
// request leaves at once and skips the tail; the end of input falls out of the loop and flushes
// what remains.
void SlidingWindowAsrManager::recognitionTask(std::stop_token stop) {
    logger_.info("Recognition task started, waiting for audio...");
    const platform::CancellationToken cancellation(stop);
    const auto& target = audioConverter_.targetFormat();
    while (true) {
        std::optional<platform::AudioBuffer> buffer;
        try {
            // An exception here leaves buffer empty, so it is handled like the end of input unless
            // a stop was requested.
            buffer = inputSequence_.next(cancellation);
        } catch (...) {
        }
        // Has to come before the empty check: a cancelled wait also leaves no buffer, and breaking
        // out on that would lead towards the flush.
        if (stop.stop_requested()) return;
        if (!buffer) break;
        std::vector<float> samples;
        try {
            if (buffer->format() == target) {
                // Audio already in the target format is copied straight from channel 0. A null
                // channel or zero frames leaves samples empty, and the empty span still goes on to
                // processing.
                if (const float* channel = buffer->channelData<float>(0); channel && buffer->frameLength() > 0) {
                    samples.assign(channel, channel + buffer->frameLength());
                }
            } else {
                samples = audioConverter_.convertBuffer(*buffer, target, AudioConverter::bufferSliceFrames);
            }
        } catch (...) {
            const auto error = std::current_exception();
            Lock guard(lock_);
            // Tells a cancelled conversion from a real failure: cancellation ends the task, while
            // a failure goes to recovery and the loop carries on with the next buffer.
            if (stop.stop_requested() || platform::isCancellation(error)) {
                failTokenStream(std::make_exception_ptr(platform::CancellationError()));
                return;
            }
            // The token subscriber receives the original error and its stream ends here, although
            // the job goes on; recovery gets the wrapped error.
            failTokenStream(error);
            const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
            logger_.error("Audio buffer processing error: " + wrapped.description());
            attemptErrorRecovery(std::make_exception_ptr(wrapped));
            continue;
        }
        Lock guard(lock_);
        appendSamplesAndProcess(samples, stop);
    }
    // A stop may arrive after the input has ended, so it is checked again before the tail is
    // decoded.
    if (stop.stop_requested()) return;
    Lock guard(lock_);
    flushRemaining(stop);
    logger_.info("Recognition task completed");
}

// Ending the input before an uncancelled join is what lets the task empty its queue and flush the
// tail; only then are the results read under the lock.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    inputBuilder_->finish();
    stopRecognitionTask(false);
    Lock guard(lock_);
    // With three windows failed and none processed, the last error is thrown. With three failed
    // and one processed, the text is returned and only a warning is logged.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error(fmt::format("All {} window(s) failed to process; throwing last error instead of returning an empty transcript",
                                  failedWindowCount_));
        const auto error = std::make_exception_ptr(*lastWindowError_);
        failTokenStream(error);
        std::rethrow_exception(error);
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(fmt::format("{} window(s) failed during streaming; transcript may be missing segments", failedWindowCount_));
    }
    // Drops the token sender if its reader has already gone, so no closing revision is built for
    // it below.
    applyTerminations();
    const std::string separator = isJapanese() ? "" : " ";
    std::string text;
    // Without a vocabulary session the whole token list is converted in one go, which avoids
    // joining text window by window. With a session, or with no tokens or recogniser, the answer
    // is the confirmed transcript followed by the volatile one, joined without a space for
    // Japanese.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
        text = SlidingWindowTranscript::appendingVolatile(transcript_.confirmedTranscript, transcript_.volatileTranscript, separator);
    }
    if (tokenContinuation_) {
        try {
            // If the cursor cannot be closed, the subscriber gets the error and finish throws it
            // too, so the text is not returned.
            const auto terminal = finishCursor(tokenCursor_);
            tokenContinuation_->send(terminal);
            tokenContinuation_->finish();
            tokenContinuation_.reset();
        } catch (...) {
            failTokenStream(std::current_exception());
            throw;
        }
    }
    tokenSubscriptionClosed_ = true;
    logger_.info(fmt::format("Final transcription: {} characters", platform::graphemeClusters(text).size()));
    return text;
}

// Works on a live job without stopping its thread. Buffers still waiting in the input queue stay
// there, and their samples are counted from stream index 0 again.
void SlidingWindowAsrManager::reset() {
    Lock guard(lock_);
    // Revisions already sent refer to tokens that are about to be cleared, so the token stream
    // ends with a cancellation error and does not carry on from a stale count.
    failTokenStream(std::make_exception_ptr(platform::CancellationError()));
    transcript_.confirmedTranscript.clear();
    transcript_.volatileTranscript.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) decoderState_ = makeDecoderState();
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    lastWindowTokenStart_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    transcript_.lastWindowReplacements.clear();
    transcript_.lastWindowRenderedLastWord.reset();
    logger_.info(fmt::format("SlidingWindowAsrManager reset for source: {}", sourceName(audioSource_)));
}

// Ends the streams under the lock, then releases it before the join, since the task may need it to
// reach its next stop check.
void SlidingWindowAsrManager::cancel() {
    {
        Lock guard(lock_);
        failTokenStream(std::make_exception_ptr(platform::CancellationError()));
        inputBuilder_->finish();
        if (updateContinuation_) updateContinuation_->finish();
    }
    stopRecognitionTask(true);
    logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        Lock guard(lock_);
        // cancel has joined the task by now, so the recogniser is taken out with no window
        // running, and its own cleanup happens outside the lock.
        manager = std::move(asrManager_);
        asrManager_.reset();
    }
    if (manager) manager->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard guard(lock_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard guard(lock_);
    return failedWindowCount_;
}

std::int64_t SlidingWindowAsrManager::bufferedSamples() const {
    std::lock_guard guard(lock_);
    return std::int64_t(sampleBuffer_.size());
}

std::int64_t SlidingWindowAsrManager::bufferStartIndex() const {
    std::lock_guard guard(lock_);
    return bufferStartIndex_;
}

platform::ChannelReceiver<SlidingWindowTranscriptionUpdate> SlidingWindowAsrManager::transcriptionUpdates() {
    auto [sender, receiver] = platform::makeChannel<SlidingWindowTranscriptionUpdate>();
    Lock guard(lock_);
    // Numbers each stream so that a late ending cannot close a newer one: if stream 1 is reported
    // ended after stream 2 was made, 1 no longer equals updateGeneration_ and the current sender
    // stays.
    const std::uint64_t generation = ++updateGeneration_;
    // The earlier producer is released, which ends its stream for its reader.
    updateContinuation_.emplace(sender);
    // A weak pointer, so a stream that outlives the recogniser does not keep the anchor alive and
    // its handler then does nothing.
    std::weak_ptr<Anchor> anchor = anchor_;
    sender.onTermination([anchor, generation] {
        // Cleared later, on the recogniser's own terms: this may run while it holds its lock.
        if (const auto held = anchor.lock()) {
            std::lock_guard guard(held->lock);
            held->endedUpdateGenerations.push_back(generation);
        }
    });
    return receiver;
}

platform::ChannelReceiver<SlidingWindowTokenUpdate> SlidingWindowAsrManager::tokenUpdates() {
    using Error = SlidingWindowTokenStreamError;
    Lock guard(lock_);
    // Checked first, so a second caller gets multipleSubscribers even after audio has arrived. The
    // id stays set when the subscriber leaves, so its place is not given to another.
    if (tokenSubscriberID_) return failedStream<SlidingWindowTokenUpdate>(std::make_exception_ptr(Error(Error::Case::multipleSubscribers)));
    if (tokenSubscriptionClosed_ || hasAcceptedAudio_) {
        return failedStream<SlidingWindowTokenUpdate>(std::make_exception_ptr(Error(Error::Case::unavailableJob)));
    }
    auto [sender, receiver] = platform::makeChannel<SlidingWindowTokenUpdate>();
    const auto subscriber = platform::Uuid::random();
    tokenSubscriberID_ = subscriber;
    tokenContinuation_.emplace(sender);
    std::weak_ptr<Anchor> anchor = anchor_;
    sender.onTermination([anchor, subscriber] {
        if (const auto held = anchor.lock()) {
            std::lock_guard guard(held->lock);
            held->endedTokenSubscribers.push_back(subscriber);
        }
    });
    return receiver;
}

// Called with lock_ held. The lists are swapped for empty ones under the anchor's lock, so each
// report is used once, and senders are dropped only after that lock is released, because a
// termination handler takes it too.
void SlidingWindowAsrManager::applyTerminations() {
    std::vector<std::uint64_t> generations;
    std::vector<platform::Uuid> subscribers;
    {
        std::lock_guard guard(anchor_->lock);
        generations = std::exchange(anchor_->endedUpdateGenerations, {});
        subscribers = std::exchange(anchor_->endedTokenSubscribers, {});
    }
    if (std::ranges::find(generations, updateGeneration_) != generations.end()) updateContinuation_.reset();
    for (const auto& subscriber : subscribers) clearTokenSubscriber(subscriber);
}

void SlidingWindowAsrManager::clearTokenSubscriber(const platform::Uuid& subscriber) {
    // An id other than the current subscriber's is ignored; an unset id matches nothing.
    if (tokenSubscriberID_ != subscriber) return;
    tokenContinuation_.reset();
    tokenSubscriptionClosed_ = true;
}

// Closes the subscription even when nobody is subscribed, so a later tokenUpdates call is refused.
// The caller holds lock_.
void SlidingWindowAsrManager::failTokenStream(std::exception_ptr error) {
    tokenSubscriptionClosed_ = true;
    if (tokenContinuation_) tokenContinuation_->fail(std::move(error));
    tokenContinuation_.reset();
}

void SlidingWindowAsrManager::publishTokenUpdate(std::vector<TokenTiming> tokens, std::int64_t previous, std::int64_t retained,
                                                 std::int64_t stable, SampleRange window, SampleRange center, bool isConfirmed) {
    // Validated before sending, so an invalid revision throws and reaches nobody. tokens is moved
    // only afterwards, because the check reads it. A token sender must be present.
    const auto revision = advanceCursor(tokenCursor_, tokens, previous, retained, stable, window, center);
    tokenContinuation_->send({std::move(tokens), revision, isConfirmed});
}

SlidingWindowTokenRevision SlidingWindowAsrManager::advanceCursor(SlidingWindowTokenCursor& cursor,
                                                                  const std::vector<TokenTiming>& tokens, std::int64_t previous,
                                                                  std::int64_t retained, std::int64_t stable, SampleRange window,
                                                                  SampleRange center) {
    const auto added = std::int64_t(tokens.size());
    const bool valid = [&] {
        // Overflow is ruled out first, as the sums below and the ordinal step rely on it. A closed
        // cursor accepts nothing more.
        if (cursor.isTerminal || !representable(retained, added) || !representable(cursor.ordinal, 1)) return false;
        const std::int64_t count = retained + added;
        // A revision keeps the first retained tokens, withdraws the rest up to previous and
        // appends its own. With count 10 and stable 6, retained 8 plus five tokens withdraws two
        // and gives count 13; stable may then be 6 to 13. Retaining 5 fails, because stable tokens
        // cannot be withdrawn.
        if (previous != cursor.count || retained < cursor.stable || previous < retained) return false;
        if (stable < cursor.stable || count < stable) return false;
        if (window.lowerBound < 0 || center.lowerBound < window.lowerBound) return false;
        // Both edges of the centre may stay or move forward, but not back.
        if (center.lowerBound < cursor.center.lowerBound || center.upperBound < cursor.center.upperBound) return false;
        // Starts below zero so that a first token at 0 passes. Starts of 0.5, 0.5, 0.8 are
        // accepted and 0.8, 0.5 is not; only this batch is compared, not the retained tokens.
        double lastStart = -1;
        for (const auto& token : tokens) {
            // Finiteness is tested explicitly because comparisons with NaN are false and would let
            // it through.
            if (!std::isfinite(token.startTime) || !std::isfinite(token.endTime) || token.startTime < 0 || token.startTime > token.endTime) {
                return false;
            }
            if (!std::isfinite(token.confidence) || token.confidence < 0 || token.confidence > 1) return false;
            if (token.startTime < lastStart) return false;
            lastStart = token.startTime;
        }
        return true;
    }();
    if (!valid) throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::invalidLineage);
    SlidingWindowTokenRevision revision{cursor.jobID, cursor.ordinal + 1, previous, retained, stable, window, center, false};
    cursor.ordinal += 1;
    cursor.count = retained + added;
    cursor.stable = stable;
    cursor.window = window;
    cursor.center = center;
    return revision;
}

SlidingWindowTokenUpdate SlidingWindowAsrManager::finishCursor(SlidingWindowTokenCursor& cursor) {
    // Unlike advanceCursor, this also requires the window to reach at least to the end of the
    // centre.
    if (cursor.isTerminal || !representable(cursor.ordinal, 1) || cursor.count < cursor.stable || cursor.window.lowerBound < 0 ||
        cursor.center.lowerBound < cursor.window.lowerBound || cursor.window.upperBound < cursor.center.upperBound) {
        throw SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::invalidLineage);
    }
    cursor.ordinal += 1;
    cursor.stable = cursor.count;
    cursor.isTerminal = true;
    // Adds and withdraws nothing: a cursor at count 13 and stable 9 yields 13 for previous,
    // retained and stable, with the terminal flag set.
    return {{}, {cursor.jobID, cursor.ordinal, cursor.count, cursor.count, cursor.count, cursor.window, cursor.center, true}, false};
}

}  // namespace sonavel
