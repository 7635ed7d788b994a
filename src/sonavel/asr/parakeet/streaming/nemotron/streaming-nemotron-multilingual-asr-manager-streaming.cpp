/*
 * Carries one audio stream from buffered samples to final text. Samples collect in audioBuffer_,
 * whole chunks are run from audioBufferOffset_ onwards, and finish pads the remaining tail with
 * silence and decodes all collected token ids. The language setting picks the prompt id and can
 * also seed the decoder with a language tag. Public methods that touch stream state take lock_,
 * and the helpers they call expect it to be held already. A stream stopped by a failed chunk needs
 * reset() before it takes audio again.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/shared/asr-error.hpp"

namespace sonavel {

using namespace nemotron_detail;


void StreamingNemotronMultilingualAsrManager::setPartialCallback(PartialCallback callback) {
    std::lock_guard guard(lock_);
    partialCallback_ = std::move(callback);
}

// The lookup and the narrowing come before any member is written, so a throw from either leaves
// the previous language in force. An empty language is passed on to the configuration and logged
// as "auto".
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& languageCode) {
    std::lock_guard guard(lock_);
    auto id = config_.promptId(languageCode);
    currentPromptId_ = narrowTo32(id, "prompt id");
    currentLanguageCode_ = languageCode;
    logger_.info(fmt::format("Prompt id set to {} for language {}", id, languageCode.value_or("auto")));
    seedForcedPrefixLogged();
}

// A failed seed is logged and swallowed: the setting that led here stays, and decoding continues
// from the unseeded state, which applyForcedPrefixLocked replaces only on success.
void StreamingNemotronMultilingualAsrManager::seedForcedPrefixLogged() {
    if (!useForcedPrefix_) return;
    try {
        applyForcedPrefixLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Forced prefix seeding failed: ") + error.what());
    }
}

// Switching off does not undo a seed already made; the decoder keeps it until its states are
// reset.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard guard(lock_);
    useForcedPrefix_ = enabled;
    logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    seedForcedPrefixLogged();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard guard(lock_);
    return useForcedPrefix_;
}

// Sets the prompt alone. currentLanguageCode_ keeps its value, so a forced prefix still follows
// the last setLanguage call. The range test makes the cast below exact: 2147483647 is accepted and
// 2147483648 throws.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    if (promptId < std::numeric_limits<std::int32_t>::min() || promptId > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range("prompt id outside the signed 32-bit range");
    }
    std::lock_guard guard(lock_);
    currentPromptId_ = static_cast<std::int32_t>(promptId);
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard guard(lock_);
    return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard guard(lock_);
    return firstDetectedLanguage_;
}

// Unlike the seeding done by the setters and reset, this entry lets a decoder error reach the
// caller.
void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
    std::lock_guard guard(lock_);
    applyForcedPrefixLocked();
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixLocked() {
    // Seeding needs the bare decoder and its existing states, so with only a fused model loaded it
    // does nothing and reports nothing.
    if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
    auto tag = tokenizer_->langTagTokenId(*currentLanguageCode_);
    if (!tag) {
        logger_.info("Forced prefix: no lang-tag token for " + *currentLanguageCode_ + "; skipping seed");
        return;
    }
    auto tagId = narrowTo32(*tag, "language tag id");
    // One decoder step is run as if the tag had just been emitted: a single token of length 1,
    // together with the current states.
    auto outputs = decoder_->prediction(platform::DictionaryFeatureProvider({
        {"token", int32Array({1, 1}, tagId)},
        {"token_length", int32Array({1}, 1)},
        {"h_in", hState_},
        {"c_in", cState_},
    }));
    auto h = outputs.featureValue("h_out");
    auto c = outputs.featureValue("c_out");
    if (!h || !c) {
        logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    // Both states and the last token change together, and only after both outputs were found; a
    // new h with an old c would describe no real decoder position.
    hState_ = h;
    cState_ = c;
    lastToken_ = tagId;
    // The forced language counts as detected unless one was found earlier, so language tags
    // decoded later do not replace it.
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = currentLanguageCode_;
    logger_.info(fmt::format("Forced prefix: seeded decoder with lang-tag token id {} for {}", *tag, *currentLanguageCode_));
}

void StreamingNemotronMultilingualAsrManager::requireReady() const {
    // Any fused model, or the bare decoder and joint together, is enough. The batched joint does
    // not count as a path, and the tokenizer is not checked here, so finishLocked tests it
    // separately.
    bool anyPath = decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
    if (!melExtractor_ || !encoder_ || !anyPath) throw ASRError::notInitialized();
}

// Only buffers the audio; it is decoded by the next process or finish call.
void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::AudioBuffer& buffer) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    std::lock_guard guard(lock_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::AudioBuffer& buffer,
                                                             const platform::CancellationToken& cancellation) {
    auto samples = audioConverter_.resampleBuffer(buffer);
    return process(std::span<const float>(samples), cancellation);
}

// The returned string is always empty. The text is read through getPartialTranscript or finish.
std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples,
                                                             const platform::CancellationToken& cancellation) {
    std::lock_guard guard(lock_);
    requireReady();
    if (needsReset_) {
        throw ASRError::processingFailed("The stream stopped at a failed chunk; reset() starts a new one");
    }
    // A long buffer (a whole file) goes in a few chunks at a time, decoded as if buffered
    // whole: copied whole, its hour would be moved and held again here for nothing.
    const auto slice = 16 * static_cast<std::size_t>(config_.chunkSamples());
    std::size_t fed = 0;
    try {
        while (fed < samples.size()) {
            const std::size_t count = std::min(slice, samples.size() - fed);
            audioBuffer_.insert(audioBuffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(fed),
                                samples.begin() + static_cast<std::ptrdiff_t>(fed + count));
            // Advanced before the chunks run, because this slice is already in the buffer. If a
            // chunk throws, the handler below then adds only the samples after it and none twice.
            fed += count;
            // While input remains, the last whole chunk is held back until the next slice supplies
            // its look-ahead. Otherwise the result would depend on where the slices were cut.
            processBufferedChunks(cancellation, fed < samples.size());
        }
    } catch (...) {
        // Stopped between chunks: the rest waits in the buffer, as if it had been given whole.
        audioBuffer_.insert(audioBuffer_.end(), samples.begin() + static_cast<std::ptrdiff_t>(fed), samples.end());
        throw;
    }
    return "";
}

// Runs every whole chunk beyond the offset, each with the following one as look-ahead
// when it is buffered already.
void StreamingNemotronMultilingualAsrManager::processBufferedChunks(const platform::CancellationToken& cancellation, bool holdLast) {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    // The offset never passes the end of the buffer, so the unsigned difference cannot wrap. With
    // chunks of 8000 and 20000 samples waiting, two chunks run and 4000 samples stay; with
    // holdLast only one runs, since the 12000 left are fewer than two chunks.
    while (audioBuffer_.size() - audioBufferOffset_ >= (holdLast ? 2 * chunk : chunk)) {
        // Tested before a chunk starts, so a cancelled stream stops at a chunk boundary and can be
        // continued.
        cancellation.throwIfCancelled();
        // The spans point straight into audioBuffer_, so it must not be resized until
        // processChunkTracked has returned.
        std::span<const float> buffered(audioBuffer_);
        auto current = buffered.subspan(audioBufferOffset_, chunk);
        std::optional<std::span<const float>> next;
        if (audioBuffer_.size() - audioBufferOffset_ >= 2 * chunk) next = buffered.subspan(audioBufferOffset_ + chunk, chunk);
        processChunkTracked(current, next);
        // Moved only after the chunk has returned; the chunk's samples stay in the buffer until
        // then.
        audioBufferOffset_ += chunk;
        // A failure kept back during the chunk is raised after the offset has moved, so the chunk
        // is not run again. The exchange clears it, so it is thrown once.
        if (pendingRescueFailure_) std::rethrow_exception(std::exchange(pendingRescueFailure_, nullptr));
    }
    // The consumed front goes once the chunks are run, moving at most two chunks.
    if (audioBufferOffset_ > 16 * chunk) {
        audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(audioBufferOffset_));
        audioBufferOffset_ = 0;
    }
}

std::string StreamingNemotronMultilingualAsrManager::finish(const platform::CancellationToken& cancellation) {
    std::lock_guard guard(lock_);
    return finishLocked(cancellation);
}

std::string StreamingNemotronMultilingualAsrManager::finishLocked(const platform::CancellationToken& cancellation) {
    cancellation.throwIfCancelled();
    requireReady();
    if (!tokenizer_) throw ASRError::notInitialized();
    if (needsReset_) {
        throw ASRError::processingFailed("The stream stopped at a failed chunk; reset() starts a new one");
    }
    // Whole chunks still buffered (appendAudio, or a process() cancelled between chunks)
    // are decoded first, so that only the tail is padded and nothing is dropped.
    processBufferedChunks(cancellation);
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    const std::size_t pending = audioBuffer_.size() - audioBufferOffset_;
    // Less than one chunk is left here, so resize only adds zeros: 3000 pending samples in a chunk
    // of 8000 gain 5000. With nothing pending, no chunk of pure silence is run.
    if (pending >= 1) {
        audioBuffer_.resize(audioBufferOffset_ + chunk, 0.0f);
        // Taken after the resize, which may move the buffer's storage.
        std::span<const float> tail(audioBuffer_.data() + audioBufferOffset_, chunk);
        processChunkTracked(tail, std::nullopt);
        // Emptied before a kept failure is raised, so the padded tail cannot be run a second time.
        audioBuffer_.clear();
        audioBufferOffset_ = 0;
        if (pendingRescueFailure_) std::rethrow_exception(std::exchange(pendingRescueFailure_, nullptr));
    }
    // Must come before the decode, which takes the token ids as this step leaves them.
    finishRescueAndPublish();
    auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    // The results are copied to the lastFinish members before the lists are cleared;
    // finishWithTokenTimings reads its timings from there.
    lastFinishTokenCount_ = static_cast<std::int64_t>(accumulatedTokenIds_.size());
    lastFinishDetectedLanguage_ = firstDetectedLanguage_;
    lastFinishProcessedChunks_ = processedChunks_;
    lastFinishTokenTimings_ = accumulatedTokenTimings_;
    // Text and timings are emptied here, but the detected language and chunk count are not;
    // reset() clears those for a new stream.
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    partialText_.clear();
    lastDeliveredPartialText_.reset();
    resetBiasMatchState();
    if (appendTerminalPunctuation_) return tidyTerminalPunctuation(decoded.text, lastFinishDetectedLanguage_);
    return decoded.text;
}

// One lock covers both steps, so no other call can replace the timings between the text and their
// copy.
NemotronFinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings(
    const platform::CancellationToken& cancellation) {
    std::lock_guard guard(lock_);
    auto text = finishLocked(cancellation);
    return {std::move(text), lastFinishTokenTimings_};
}

std::vector<TokenTiming> StreamingNemotronMultilingualAsrManager::getTokenTimings() const {
    std::lock_guard guard(lock_);
    return accumulatedTokenTimings_;
}

// Decodes the whole token list on each call, so the cost grows with the stream. It may also record
// the detected language, which is why it is not const.
std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
    std::lock_guard guard(lock_);
    if (!tokenizer_) return "";
    auto decoded = tokenizer_->decode(accumulatedTokenIds_);
    if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
    return decoded.text;
}

std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(std::string_view text,
                                                                             const std::optional<std::string>& language) {
    // Text that is empty or only whitespace comes back unchanged, so silence never turns into a
    // lone full stop. This also guarantees a first character for the step below.
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::string(text);
    auto last = text.find_last_not_of(" \t\r\n");
    std::string trimmed(text.substr(first, last - first + 1));
    // The first character, upper-cased (its upper-case form may be longer).
    auto firstLength = platform::graphemeClusters(trimmed).front().size();
    std::string result = platform::uppercased(trimmed.substr(0, firstLength)) + trimmed.substr(firstLength);
    static constexpr std::string_view endings[] = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                                   "\xE2\x80\xA6"};
    for (auto ending : endings) {
        // Text that already ends a sentence keeps its mark: "hello there?" becomes "Hello there?".
        if (trimmed.ends_with(ending)) return result;
    }
    // "bonjour" with "fr" becomes "Bonjour."; codes starting with zh or ja get their own full
    // stop. Without a language the plain period is used.
    bool ideographic = language && (language->starts_with("zh") || language->starts_with("ja"));
    return result + (ideographic ? "\xE3\x80\x82" : ".");
}

void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard guard(lock_);
    resetLocked();
}

// The language, prompt id and forced prefix switch are settings, not stream state, and survive. A
// failure to reset the model states is logged and not thrown.
void StreamingNemotronMultilingualAsrManager::resetLocked() {
    lastDeliveredPartialText_.reset();
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    partialText_.clear();
    processedChunks_ = 0;
    accumulatedTokenTimings_.clear();
    absoluteFrameBase_ = 0;
    lastFinishTokenTimings_.clear();
    audioBufferOffset_ = 0;
    firstDetectedLanguage_.reset();
    resetBiasMatchState();
    try {
        resetStatesLocked();
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to reset states: ") + error.what());
    }
    // Comes last because resetting the states would wipe the seed, and because the detected
    // language must already be empty for the forced one to be recorded again.
    seedForcedPrefixLogged();
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
    std::lock_guard guard(lock_);
    // Runs before the handles are dropped, since it can create states and run the decoder for the
    // prefix; done later, it could leave states behind. Once the extractor is gone, requireReady
    // refuses further audio until models are loaded again.
    resetLocked();
    melExtractor_.reset();
    prefetchMelExtractor_.reset();
    encoder_.reset();
    decoder_.reset();
    joint_.reset();
    tokenizer_.reset();
    cacheChannel_.reset();
    cacheTime_.reset();
    cacheLen_.reset();
    melCache_.reset();
    hState_.reset();
    cState_.reset();
    logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

}  // namespace sonavel
