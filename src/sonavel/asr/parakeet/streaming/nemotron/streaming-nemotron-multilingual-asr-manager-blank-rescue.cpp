// Blank-span rescue and partial text. Every tracked chunk is watched in windows of one
// encoder frame; a span opens at an audible window and closes after two silent ones.
// When no token with letters or digits was emitted inside a closed span, its audio is
// decoded again from fresh state and what that pass recovers is spliced into the
// transcript at its place in time. The running text goes to the partial callback; while
// rescue is active it holds back the tail a rescue could still change.

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-internal.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"

namespace sonavel {

using namespace nemotron_detail;

namespace {

constexpr std::size_t windowSamples = 1280;  // one encoder frame, 80 ms
// Three quiet windows, 3840 samples or 240 ms, are kept so that a span also contains the audio
// just before its first audible window.
constexpr std::size_t preRollCap = 3 * windowSamples;
// The limit includes the pre-roll. 187 windows are 239360 samples and still fit; the 188th makes
// 240640 and overflows the span.
constexpr std::size_t spanAudioCap = 240000;  // 15 s
constexpr double frameSeconds = 0.08;

bool rescueActive() {
    // The threshold must be above 0 because no level lies below 0: no window would be silent and
    // an open span would not close by itself.
    return NemotronStreamingSwitches::blankRescueEnabled() && NemotronStreamingSwitches::rescueRmsThreshold() > 0;
}

// Lowers a counter again on every way out of a scope.
struct DepthGuard {
    // A count and not a flag, because suppressions nest: processChunkTracked holds one while
    // rescueDecode adds its own. The referenced counter must outlive the guard.
    std::int64_t& depth;
    explicit DepthGuard(std::int64_t& value) : depth(value) { ++depth; }
    ~DepthGuard() { --depth; }
};

}  // namespace

// Combining marks count as well as letters and numbers. Punctuation, a bare word marker and empty
// text do not.
bool StreamingNemotronMultilingualAsrManager::containsLexicalContent(std::string_view text) {
    for (char32_t scalar : platform::toScalars(text)) {
        if (platform::isLetter(scalar) || platform::isMark(scalar) || platform::isNumber(scalar)) return true;
    }
    return false;
}

bool StreamingNemotronMultilingualAsrManager::spanEmittedLexicalToken(const std::vector<TokenTiming>& timings,
                                                                      std::int64_t startFrame, std::int64_t lastSpeechFrame) {
    // The range runs from one frame before the span to five after its last audible one, so a token
    // that comes out late still counts. For frames 10 to 20 that is 0.72 s to 2.00 s, both ends
    // included.
    const double low = double(startFrame - 1) * frameSeconds;
    const double high = double(lastSpeechFrame + 5) * frameSeconds;
    for (const auto& timing : timings) {
        if (timing.startTime >= low && timing.startTime <= high && containsLexicalContent(timing.token)) return true;
    }
    return false;
}

// Works out from its arguments alone which ids may be shown, by the same rule publicationCount
// applies to the members. It relies on one timing per non-tag id, in the same order.
std::vector<std::int64_t> StreamingNemotronMultilingualAsrManager::partialPublicationTokenIds(
    const std::vector<std::int64_t>& liveIds, const std::vector<TokenTiming>& liveTimings,
    const std::set<std::int64_t>& langTagTokenIds, const std::optional<OpenSpan>& openSpan,
    std::int64_t nextSpanStartFrame) {
    std::int64_t cut = nextSpanStartFrame;
    if (openSpan) {
        // closeSpanAndMaybeRescue decodes neither kind of span again, so nothing needs to be held
        // back.
        if (openSpan->overflowed ||
            spanEmittedLexicalToken(liveTimings, openSpan->startFrame, openSpan->lastSpeechFrame)) {
            return liveIds;
        }
        // The second pass also hears the pre-roll, so recovered tokens may land there. A span from
        // frame 10 with 3 pre-roll frames gives cut 7, or 0.56 s: a token at 0.56 s is shown, one
        // at 0.64 s is held.
        cut = openSpan->startFrame - openSpan->preRollFrames;
    }
    const double cutoff = double(std::max<std::int64_t>(cut, 0)) * frameSeconds;
    // k becomes the index of the first timing past the cutoff, which is also the number of non-tag
    // ids to show. It stays at the full size when no timing is past it.
    std::size_t k = liveTimings.size();
    for (std::size_t i = 0; i < liveTimings.size(); ++i) {
        if (liveTimings[i].startTime > cutoff) {
            k = i;
            break;
        }
    }
    std::size_t nonTags = 0;
    for (std::size_t i = 0; i < liveIds.size(); ++i) {
        if (langTagTokenIds.contains(liveIds[i])) continue;
        if (nonTags == k) {
            // Language tags directly in front of the first held-back token go with it.
            std::size_t end = i;
            while (end > 0 && langTagTokenIds.contains(liveIds[end - 1])) --end;
            return {liveIds.begin(), liveIds.begin() + static_cast<std::ptrdiff_t>(end)};
        }
        ++nonTags;
    }
    return liveIds;
}

void StreamingNemotronMultilingualAsrManager::processChunkTracked(std::span<const float> samples,
                                                                  std::optional<std::span<const float>> nextChunkSamples) {
    // In these cases the chunk is decoded without watching its level, and the rescue frame cursor
    // stays where it is.
    if (!rescueActive() || inBlankRescue_) {
        processChunk(samples, nextChunkSamples);
        return;
    }
    const std::int64_t chunkStartFrame = rescueFrameCursor_;
    {
        // Partial text is held off while a rescue may still insert tokens. The scope must end
        // before the publish call below, which returns at once while the depth is above 0.
        DepthGuard suppressed(partialPublicationSuppressionDepth_);
        processChunk(samples, nextChunkSamples);
        // 35840 samples move the cursor by 28 frames. This comes after decoding, so a chunk that
        // throws does not count, and before the span update, so a failed rescue does not lose the
        // chunk's frames.
        rescueFrameCursor_ += static_cast<std::int64_t>(samples.size() / windowSamples);
        try {
            updateRescueSpans(samples, chunkStartFrame);
        } catch (...) {
            // The chunk itself is decoded: the caller consumes it, then reports this.
            pendingRescueFailure_ = std::current_exception();
            return;
        }
    }
    publishPartialTranscript(partialCallback_, false);
}

// Six windows from frame 0, two quiet, two loud, two quiet, give a span starting at frame 2 with 2
// pre-roll frames and last speech at frame 3. It closes at frame 5 with six windows of audio, and
// a rescue would cover frames 0 up to but not including 4.
void StreamingNemotronMultilingualAsrManager::updateRescueSpans(std::span<const float> chunk, std::int64_t chunkStartFrame) {
    const float threshold = NemotronStreamingSwitches::rescueRmsThreshold();
    // Samples past the last whole window are not examined.
    const std::size_t windows = chunk.size() / windowSamples;
    for (std::size_t w = 0; w < windows; ++w) {
        auto window = chunk.subspan(w * windowSamples, windowSamples);
        // A level exactly at the threshold counts as audible.
        const bool silent = rootMeanSquare(window) < threshold;
        const std::int64_t frame = chunkStartFrame + static_cast<std::int64_t>(w);
        if (rescueSpanOpen_) {
            if (silent) {
                ++rescueSilentWindowRun_;
            } else {
                // An audible window cancels a single silent one, so a gap of 80 ms does not split
                // a span.
                rescueSilentWindowRun_ = 0;
                rescueSpanLastSpeechFrame_ = frame;
                ++rescueSpanSpeechWindows_;
            }
        } else if (!silent) {
            rescueSpanOpen_ = true;
            rescueSpanStartFrame_ = rescueSpanLastSpeechFrame_ = frame;
            rescueSpanSpeechWindows_ = 1;
            rescueSilentWindowRun_ = 0;
            // Only the pre-roll is copied here; the opening window itself is appended further
            // down, together with those of spans already open.
            rescueSpanAudio_ = rescuePreRollTail_;
            rescueSpanPreRollFrames_ = static_cast<std::int64_t>(rescuePreRollTail_.size() / windowSamples);
            rescueSpanOverflowed_ = false;
        }
        if (rescueSpanOpen_) {
            if (!rescueSpanOverflowed_) {
                rescueSpanAudio_.insert(rescueSpanAudio_.end(), window.begin(), window.end());
                if (rescueSpanAudio_.size() > spanAudioCap) {
                    // The audio is freed but the span stays open until silence. Closing it here
                    // would let the rest of the same long stretch open a new span.
                    rescueSpanOverflowed_ = true;
                    rescueSpanAudio_.clear();
                    rescueSpanAudio_.shrink_to_fit();
                }
            }
        } else {
            // Windows enter the pre-roll only outside a span, and just the newest three are kept.
            rescuePreRollTail_.insert(rescuePreRollTail_.end(), window.begin(), window.end());
            if (rescuePreRollTail_.size() > preRollCap) {
                rescuePreRollTail_.erase(rescuePreRollTail_.begin(),
                                         rescuePreRollTail_.end() - static_cast<std::ptrdiff_t>(preRollCap));
            }
        }
        // The two closing windows, 160 ms, have already been added to the span's audio at this
        // point.
        if (rescueSpanOpen_ && rescueSilentWindowRun_ >= 2) closeSpanAndMaybeRescue();
    }
}

void StreamingNemotronMultilingualAsrManager::closeSpanAndMaybeRescue() {
    // Everything the rescue needs is moved to locals and the tracking fields are cleared first, so
    // an exception from the second pass leaves the tracker ready for a new span.
    auto audio = std::move(rescueSpanAudio_);
    const std::int64_t start = rescueSpanStartFrame_, last = rescueSpanLastSpeechFrame_;
    const std::int64_t speechWindows = rescueSpanSpeechWindows_, preRoll = rescueSpanPreRollFrames_;
    const bool overflowed = rescueSpanOverflowed_;
    rescueSpanOpen_ = false;
    rescueSpanAudio_.clear();
    rescueSpanSpeechWindows_ = 0;
    rescueSilentWindowRun_ = 0;
    rescueSpanOverflowed_ = false;
    // Emptied so that the next span cannot take in audio from before this one closed; one that
    // opens on the very next window has no pre-roll.
    rescuePreRollTail_.clear();
    // An overflowed span has no audio left, one audible window is treated as too short, and a
    // token with letters or digits means the first pass already heard something.
    if (overflowed || speechWindows < 2 || recentLexicalToken(start, last)) return;
    // Counts attempts, including those that recover nothing; blankRescueCount_ counts only
    // successful ones.
    ++detectedBlankSpanCount_;
    // The end frame is exclusive, hence one past the last audible frame.
    rescueDecode(audio, start - preRoll, last + 1);
}

// Decodes the span through the same members as the live stream: set them aside, run the pass, cut
// its tokens off the end of the transcript, splice in what is useful, put the members back. The
// span is taken by value because it is padded in place.
void StreamingNemotronMultilingualAsrManager::rescueDecode(std::vector<float> span, std::int64_t spanStartFrame,
                                                           std::int64_t spanEndFrame) {
    const auto chunk = static_cast<std::size_t>(config_.chunkSamples());
    if (!encoder_ || chunk == 0 || !tokenizer_) return;
    struct Snapshot {
        ArrayRef cacheChannel, cacheTime, cacheLen;
        std::shared_ptr<platform::ModelState> encoderState;
        ArrayRef melCache, hState, cState;
        std::int32_t lastToken;
        ArrayRef prefetchedMel, prefetchedEncoded, prefetchedEncoderProj, prefetchedCacheChannel, prefetchedCacheTime,
            prefetchedCacheLen;
        std::int64_t absoluteFrameBase, chunkCount, processedChunks, vadConsecutiveLowChunks;
    };
    // Only handles are saved, not array contents. This works because resetStatesForRescue installs
    // new arrays and, for a stateful encoder, a new state object.
    const Snapshot saved{cacheChannel_,      cacheTime_,          cacheLen_,
                         encoderState_,      melCache_,           hState_,
                         cState_,            lastToken_,          prefetchedMel_,
                         prefetchedEncoded_, prefetchedEncoderProj_, prefetchedCacheChannel_,
                         prefetchedCacheTime_, prefetchedCacheLen_, absoluteFrameBase_,
                         chunkCount_.load(), processedChunks_,    vadConsecutiveLowChunks_};
    // Ids and timings from these positions on belong to the second pass.
    const std::size_t idsBefore = accumulatedTokenIds_.size(), timingsBefore = accumulatedTokenTimings_.size();
    // Leaves the transcript lists alone. It also lowers the suppression depth, so it must run
    // exactly once on each way out after the depth was raised.
    auto restore = [&] {
        cacheChannel_ = saved.cacheChannel;
        cacheTime_ = saved.cacheTime;
        cacheLen_ = saved.cacheLen;
        encoderState_ = saved.encoderState;
        melCache_ = saved.melCache;
        hState_ = saved.hState;
        cState_ = saved.cState;
        lastToken_ = saved.lastToken;
        prefetchedMel_ = saved.prefetchedMel;
        prefetchedEncoded_ = saved.prefetchedEncoded;
        prefetchedEncoderProj_ = saved.prefetchedEncoderProj;
        prefetchedCacheChannel_ = saved.prefetchedCacheChannel;
        prefetchedCacheTime_ = saved.prefetchedCacheTime;
        prefetchedCacheLen_ = saved.prefetchedCacheLen;
        absoluteFrameBase_ = saved.absoluteFrameBase;
        chunkCount_ = saved.chunkCount;
        processedChunks_ = saved.processedChunks;
        vadConsecutiveLowChunks_ = saved.vadConsecutiveLowChunks;
        --partialPublicationSuppressionDepth_;
        inBlankRescue_ = false;
    };
    ++partialPublicationSuppressionDepth_;
    inBlankRescue_ = true;
    const std::size_t spanSamples = span.size();
    try {
        resetStatesForRescue();
        applyForcedPrefixLocked();
        // Places the pass on the stream's own timeline; restore puts the live frame base back.
        absoluteFrameBase_ = std::max<std::int64_t>(spanStartFrame, 0);
        // Rounds up to whole chunks and adds one chunk of silence, which gives late tokens room to
        // come out. With 35840-sample chunks a span of 50000 samples becomes 71680 + 35840 =
        // 107520, or three chunks.
        span.resize((spanSamples + chunk - 1) / chunk * chunk + chunk, 0.0f);
        for (std::size_t offset = 0; offset < span.size(); offset += chunk) {
            // Calls the untracked step, so the pass does not open spans of its own.
            processChunk(std::span<const float>(span).subspan(offset, chunk), std::nullopt);
        }
    } catch (...) {
        // A failed pass leaves the transcript exactly as it was before it.
        accumulatedTokenIds_.resize(idsBefore);
        accumulatedTokenTimings_.resize(timingsBefore);
        // The text kept for partials is built from the ids, so it must be told from which index
        // they changed.
        partialText_.invalidateFrom(idsBefore);
        restore();
        throw;
    }
    const double end = double(spanEndFrame) * frameSeconds;
    std::vector<std::int64_t> newIds;
    for (std::size_t i = idsBefore; i < accumulatedTokenIds_.size(); ++i) {
        // The pass's language tags are dropped, so the ids to insert match the timings, which
        // cover non-tag tokens only.
        if (!config_.langTagTokenIds.contains(accumulatedTokenIds_[i])) newIds.push_back(accumulatedTokenIds_[i]);
    }
    std::vector<TokenTiming> newTimings(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(timingsBefore),
                                        accumulatedTokenTimings_.end());
    for (auto& timing : newTimings) {
        // Tokens that came out in the padding are pulled back to the span's end. With end frame 4,
        // a token at 0.56 s is moved to 0.32 s and ends at 0.40 s.
        if (timing.startTime > end) {
            timing.startTime = end;
            timing.endTime = end + frameSeconds;
        }
    }
    // The pass's output is removed before searching, so the positions found below refer to the
    // live transcript alone.
    accumulatedTokenIds_.resize(idsBefore);
    accumulatedTokenTimings_.resize(timingsBefore);
    partialText_.invalidateFrom(idsBefore);
    bool recovered = false;
    // A result of nothing but punctuation or ids without text is not worth inserting and counts as
    // nothing recovered.
    for (auto id : newIds) recovered = recovered || containsLexicalContent(tokenizer_->rawToken(id).value_or(""));
    const auto seconds = fmt::format("{:.2f}", double(spanSamples) / 16000.0);
    if (!recovered) {
        logger_.info(fmt::format("Blank-span rescue found no lexical content in a {}s span at frame {}", seconds, spanStartFrame));
    } else {
        const double anchor = newTimings.empty() ? double(std::max<std::int64_t>(spanStartFrame, 0)) * frameSeconds
                                                 : newTimings.front().startTime;
        // j is the first live timing later than the anchor, or the end of the list. A live token
        // starting at the same moment stays in front.
        std::size_t j = accumulatedTokenTimings_.size();
        for (std::size_t i = 0; i < accumulatedTokenTimings_.size(); ++i) {
            if (accumulatedTokenTimings_[i].startTime > anchor) {
                j = i;
                break;
            }
        }
        // Turns the timing index into an id index by skipping tags. For ids tag, A, B with A at
        // 0.4 s, B at 2.0 s and the anchor at 1.0 s, j is 1 and insertAt is 2, between A and B.
        std::size_t insertAt = accumulatedTokenIds_.size(), nonTags = 0;
        for (std::size_t i = 0; i < accumulatedTokenIds_.size(); ++i) {
            if (config_.langTagTokenIds.contains(accumulatedTokenIds_[i])) continue;
            if (nonTags == j) {
                insertAt = i;
                break;
            }
            ++nonTags;
        }
        accumulatedTokenIds_.insert(accumulatedTokenIds_.begin() + static_cast<std::ptrdiff_t>(insertAt), newIds.begin(),
                                    newIds.end());
        partialText_.invalidateFrom(insertAt);
        // Placed at the timing index that matches the id position, so both lists keep the same
        // order of non-tag tokens.
        accumulatedTokenTimings_.insert(accumulatedTokenTimings_.begin() + static_cast<std::ptrdiff_t>(j), newTimings.begin(),
                                        newTimings.end());
        ++blankRescueCount_;
        logger_.info(fmt::format("Blank-span rescue recovered {} token(s) from a {}s span at frame {}", newIds.size(), seconds,
                                 spanStartFrame));
    }
    // Runs after the splice too: the recovered tokens stay, while live decoding continues from the
    // state it had before the pass.
    restore();
}

// Replaces handles and does not clear arrays in place, because the caller's snapshot still points
// to the live ones. Transcript and counters are not touched.
void StreamingNemotronMultilingualAsrManager::resetStatesForRescue() {
    auto caches = EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
    cacheChannel_ = caches.channel;
    cacheTime_ = caches.time;
    cacheLen_ = caches.len;
    if (encoder_ && encoder_->isStateful()) encoderState_ = encoder_->makeState();
    cacheLen_->setValue(0, 1);
    melCache_.reset();
    // Prefetched results belong to the live stream's coming audio and must not be used for the
    // span; they return with the snapshot.
    prefetchedMel_.reset();
    prefetchedEncoded_.reset();
    prefetchedEncoderProj_.reset();
    prefetchedCacheChannel_.reset();
    prefetchedCacheTime_.reset();
    prefetchedCacheLen_.reset();
    const std::vector<std::int64_t> stateShape = {config_.decoderLayers, 1, config_.decoderHidden};
    hState_ = EncoderCacheManager::createZeroArray(stateShape, platform::MultiArrayDataType::float32);
    cState_ = EncoderCacheManager::createZeroArray(stateShape, platform::MultiArrayDataType::float32);
    lastToken_ = narrowTo32(config_.blankIdx, "blank_idx");
}

bool StreamingNemotronMultilingualAsrManager::recentLexicalToken(std::int64_t startFrame, std::int64_t lastSpeechFrame) const {
    const double low = double(startFrame - 1) * frameSeconds;
    const double high = double(lastSpeechFrame + 5) * frameSeconds;
    for (auto timing = accumulatedTokenTimings_.rbegin(); timing != accumulatedTokenTimings_.rend(); ++timing) {
        // Walks back from the newest timing and stops at the first one before the range, which
        // relies on start times rising through the list.
        if (timing->startTime < low) break;
        if (timing->startTime <= high && containsLexicalContent(timing->token)) return true;
    }
    return false;
}

std::size_t StreamingNemotronMultilingualAsrManager::publicationCount() const {
    const auto& ids = accumulatedTokenIds_;
    // With no span open, the next one could reach back over the kept pre-roll. A cursor at 28 with
    // three windows kept gives frame 25, so tokens starting after 2.00 s are held back.
    std::int64_t cut = rescueFrameCursor_ - static_cast<std::int64_t>(rescuePreRollTail_.size() / windowSamples);
    if (rescueSpanOpen_) {
        if (rescueSpanOverflowed_ || recentLexicalToken(rescueSpanStartFrame_, rescueSpanLastSpeechFrame_)) return ids.size();
        cut = rescueSpanStartFrame_ - rescueSpanPreRollFrames_;
    }
    const double cutoff = double(std::max<std::int64_t>(cut, 0)) * frameSeconds;
    // Counted from the end, so the cost depends on the length of the tail and not of the whole
    // transcript.
    std::size_t heldBack = 0;
    for (auto timing = accumulatedTokenTimings_.rbegin(); timing != accumulatedTokenTimings_.rend(); ++timing) {
        if (timing->startTime <= cutoff) break;
        ++heldBack;
    }
    if (heldBack == 0) return ids.size();
    // Back over the held-back tokens (and tags among them), then the tags in front of them.
    std::size_t end = ids.size();
    // Timings have no entries for tags, so stepping over a tag does not lower the count. For ids
    // tag, A, tag, B with one token held back, end stops at 3 and the loop below takes it to 2.
    while (heldBack > 0 && end > 0) {
        --end;
        if (!config_.langTagTokenIds.contains(ids[end])) --heldBack;
    }
    while (end > 0 && config_.langTagTokenIds.contains(ids[end - 1])) --end;
    return end;
}

void StreamingNemotronMultilingualAsrManager::publishPartialTranscript(const PartialCallback& callback, bool isFinal) {
    if (partialPublicationSuppressionDepth_ > 0 || inBlankRescue_ || !callback || !tokenizer_) return;
    const auto& ids = accumulatedTokenIds_;
    if (!rescueActive()) {
        // With rescue off nothing can be inserted later, so the full text goes out on each call,
        // even when unchanged.
        callback(partialText_.textOf(ids, ids.size(), *tokenizer_));
        return;
    }
    // The final call shows the held-back tail as well, since no further rescue will alter it.
    auto text = partialText_.textOf(ids, isFinal ? ids.size() : publicationCount(), *tokenizer_);
    // While a tail is held back, new tokens may leave the visible text as it was, and the callback
    // is then not called.
    if (lastDeliveredPartialText_ && *lastDeliveredPartialText_ == text) return;
    // Stored before the call, so publishing again from inside the callback does not deliver the
    // same text twice.
    lastDeliveredPartialText_ = text;
    callback(text);
}

// At the end of the stream an open span is closed without waiting for its two silent windows. This
// comes before publishing because the rescue may still insert tokens into the final text.
void StreamingNemotronMultilingualAsrManager::finishRescueAndPublish() {
    if (!rescueActive()) return;
    if (rescueSpanOpen_) closeSpanAndMaybeRescue();
    publishPartialTranscript(partialCallback_, true);
}

}  // namespace sonavel
