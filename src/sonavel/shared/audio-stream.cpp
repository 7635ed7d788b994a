/*
 * Collects incoming samples at the front of a fixed-size buffer and cuts chunks from it. write()
 * places samples under lock_, by way of makeRoom() and append(), then releases the lock and hands
 * each finished chunk to the bound consumer; with none bound, chunks wait for
 * readChunkIfAvailable(). bufferStartTime_ moves along whenever old samples are forgotten, so
 * index and stream time stay in step. Asynchronous deliveries have a lock of their own, and the
 * destructor waits for them.
 */
#include "sonavel/shared/audio-stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonavel {
namespace {

// Nearest integer, halves away from zero.
std::int64_t rounded(double value) { return std::llround(value); }

std::string caseName(AudioStreamError::Case errorCase) {
    switch (errorCase) {
        case AudioStreamError::Case::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
        case AudioStreamError::Case::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
        case AudioStreamError::Case::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return {};
}

// At 16000 Hz, 0.5 s gives 8000 samples, while 0.00003 s rounds to 0 and is refused.
std::int64_t checkedChunkSize(double chunkDuration, double sampleRate) {
    std::int64_t size = rounded(chunkDuration * sampleRate);
    if (size < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    return size;
}

// At least 1, so that taking a chunk makes progress, and at most chunkSize, so that the overlap is
// never negative.
std::int64_t checkedSkipSize(double chunkSkip, double sampleRate, std::int64_t chunkSize) {
    std::int64_t size = rounded(chunkSkip * sampleRate);
    if (size < 1 || size > chunkSize) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    return size;
}

}  // namespace

AudioStreamError::AudioStreamError(Case errorCase) : case_(errorCase), description_(caseName(errorCase)) {}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(checkedChunkSize(chunkDuration_, sampleRate)),
      skipSize_(checkedSkipSize(chunkSkip_, sampleRate, chunkSize_)),
      chunkingStrategy_(chunkingStrategy),
      converter_(sampleRate) {
    // With 10 s chunks, a 2 s skip and 16000 Hz the default is 192000 samples: one chunk of 160000
    // plus one skip of 32000.
    std::int64_t capacity = rounded(sampleRate * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    buffer_.assign(std::size_t(capacity), 0.0f);
    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // The zeros already in the buffer count as written.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            // Moved back by the overlap so that the first real sample falls on streamStartTime:
            // with 10 s chunks and a 2 s skip, 8 s of silence start 8 s earlier.
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            // Each chunk read then raises this by skipSize_ until it reaches chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

AudioStream::~AudioStream() {
    std::lock_guard guard(deliveriesLock_);
    deliveries_.clear();  // joins
}

// The answer may be out of date once the lock is released, so readChunkIfAvailable() tests again
// under its own lock.
bool AudioStream::hasNewChunk() const {
    std::shared_lock guard(lock_);
    return hasNewChunkLocked();
}

// Needs lock_ held exclusively. count may exceed what is stored: forgetting 150 of 100 samples
// leaves writeIndex_ at -50, meaning that the next 50 to arrive are forgotten already.
void AudioStream::forgetOldest(std::int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count, std::size_t(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    bufferStartTime_ += double(count) / sampleRate_;
}

// Frees room for count samples below limit, forgetting down to the landing point when
// they do not fit; returns how many of them (the newest) can be kept.
std::int64_t AudioStream::makeRoom(std::int64_t count, std::int64_t limit, std::int64_t landing) {
    // With writeIndex_ 10, limit 12 and landing 8, five samples would end at 15, so 7 are
    // forgotten and all five fit, ending at 8. Twenty samples forget 22, writeIndex_ becomes -12
    // and the newest 8 are kept.
    std::int64_t end = writeIndex_ + count;
    if (end > limit) {
        forgetOldest(end - landing);
        end = landing;
    }
    if (end <= 0) {
        // None of these samples survive; a negative index carries over and shortens the next
        // append.
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return count;
    std::int64_t kept = count + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

// Appends the newest samples that fit; null samples append zeros.
void AudioStream::append(const float* samples, std::int64_t count, std::int64_t limit, std::int64_t landing) {
    std::int64_t kept = makeRoom(count, limit, landing);
    if (kept <= 0) return;
    float* into = buffer_.data() + writeIndex_;
    if (samples) {
        // Skips the oldest count - kept samples of the input, so the tail is what stays.
        std::memcpy(into, samples + (count - kept), std::size_t(kept) * sizeof(float));
    } else {
        std::fill(into, into + kept, 0.0f);
    }
    writeIndex_ += kept;
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    const auto count = std::int64_t(samples.size());
    if (count == 0) return;
    {
        std::unique_lock guard(lock_);
        const auto capacity = std::int64_t(buffer_.size());
        // Where the data ends after an overflow. Fixed skip forgets just enough to fit, while
        // most-recent drops back to exactly one chunk of the current length.
        const std::int64_t landing =
            chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip ? capacity : temporaryChunkSize_;
        if (atTime) {
            // Place the samples so that they end at the given time.
            std::int64_t target = rounded(*atTime * sampleRate_);
            std::int64_t currentEnd = rounded(bufferStartTime_ * sampleRate_) + writeIndex_;
            // At 16000 Hz, atTime 2.0 is sample 32000; with the buffer ending at 24000 and 4800
            // samples to add, 3200 zeros are missing.
            std::int64_t gap = target - (currentEnd + count);
            if (gap > 0) {
                // Limit and landing are lowered by count to reserve room for the samples
                // themselves, so the append after this one never has to drop anything further.
                append(nullptr, gap, capacity - count, landing - count);
            } else if (gap < 0) {
                // Steps back so that the new samples overwrite the old ones; stored samples later
                // than the target time are dropped as well.
                std::int64_t index = writeIndex_ + gap;
                if (index < 0) {
                    // The samples begin before buffer_[0], so the buffer restarts there: index
                    // -800 at 16000 Hz moves its start back by 0.05 s.
                    bufferStartTime_ += double(index) / sampleRate_;
                    index = 0;
                }
                writeIndex_ = index;
            }
        }
        append(samples.data(), count, capacity, landing);
    }

    // lock_ is free by now, which lets a consumer call back into the stream. One write can
    // complete several chunks, and the consumer is fetched anew for each, so a rebinding takes
    // effect from the next chunk on.
    Consumer bound = consumer();
    while (!std::holds_alternative<std::monostate>(bound) && hasNewChunk()) {
        auto chunk = readChunkIfAvailable();
        if (!chunk) break;
        deliver(bound, std::move(*chunk));
        bound = consumer();
    }
}

// Conversion runs before the other write() takes lock_, so if it throws the buffer is unchanged.
void AudioStream::write(const platform::AudioBuffer& buffer, std::optional<double> atTime) {
    write(converter_.resampleBuffer(buffer), atTime);
}

void AudioStream::write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime) {
    auto samples = converter_.convertBuffer(converter_.extractAudioBuffer(sampleBuffer), converter_.targetFormat(),
                                            AudioConverter::bufferSliceFrames);
    write(samples, atTime);
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    // A first look under the shared lock spares an idle poll the exclusive one.
    if (!hasNewChunk()) return std::nullopt;
    std::unique_lock guard(lock_);
    // Another reader may have taken it in between.
    if (!hasNewChunkLocked()) return std::nullopt;
    Chunk chunk;
    std::int64_t first = 0;
    std::int64_t forget = 0;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useFixedSkip) {
        forget = skipSize_;
    } else {
        // With chunk 10, skip 4 and 13 samples stored, the chunk starts at 3 and 7 are forgotten;
        // the 6 left need 4 more for the next chunk.
        first = writeIndex_ - temporaryChunkSize_;
        forget = writeIndex_ - (chunkSize_ - skipSize_);  // keeps exactly the overlap
    }
    chunk.chunk.assign(buffer_.begin() + first, buffer_.begin() + first + temporaryChunkSize_);
    // Computed before forgetOldest() moves bufferStartTime_.
    chunk.chunkStartTime = bufferStartTime_ + double(first) / sampleRate_;
    if (temporaryChunkSize_ == chunkSize_) {
        forgetOldest(forget);
    } else {
        // While chunks are still growing nothing is forgotten, as the next, longer one needs the
        // same samples: chunk 10 and skip 4 give lengths 4, 8, 10.
        temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    }
    return chunk;
}

// Returns a copy, so the consumer can run without lock_ and survives being replaced meanwhile.
AudioStream::Consumer AudioStream::consumer() const {
    std::shared_lock guard(lock_);
    return consumer_;
}

// The consumer must not be empty. An exception from a direct one leaves through write(); its chunk
// has been taken already, and later ones wait in the buffer.
void AudioStream::deliver(const Consumer& consumer, Chunk chunk) {
    if (const auto* direct = std::get_if<ChunkConsumer>(&consumer)) {
        (*direct)(std::span<const float>(chunk.chunk), chunk.chunkStartTime);
        return;
    }
    const auto& detached = std::get<AsyncChunkConsumer>(consumer);
    std::lock_guard guard(deliveriesLock_);
    // Erasing a delivery joins its thread; done is set as the thread's last step, so the wait is
    // short.
    deliveries_.remove_if([](const Delivery& delivery) { return delivery.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread owns copies of consumer and chunk but uses logger_ through this, which is why the
    // destructor has to join.
    deliveries_.push_back({std::jthread([this, detached, done, chunk = std::move(chunk)]() mutable {
                               try {
                                   detached(std::move(chunk.chunk), chunk.chunkStartTime);
                               } catch (const std::exception& error) {
                                   logger_.error(std::string("Chunk consumer failed: ") + error.what());
                               }
                               done->store(true);
                           }),
                           done});
}

void AudioStream::bind(ChunkConsumer consumer) {
    std::unique_lock guard(lock_);
    // An empty function is stored as no consumer, because write() tests only for that. Chunks
    // already waiting are delivered by the next non-empty write, not here.
    consumer_ = consumer ? Consumer(std::move(consumer)) : Consumer();
}

void AudioStream::bindAsync(AsyncChunkConsumer consumer) {
    std::unique_lock guard(lock_);
    consumer_ = consumer ? Consumer(std::move(consumer)) : Consumer();
}

// Deliveries already started run to their end, and unread samples stay in the buffer.
void AudioStream::unbind() {
    std::unique_lock guard(lock_);
    consumer_ = std::monostate{};
}

}  // namespace sonavel
