/*
 * Buffers a float stream and hands it out as windows of chunk plus context. Appends add at the
 * tail, while pops only move head_ and return views into the buffer, so a view has to be used
 * before the next append or reset. A pop advances by the chunk alone, which leaves the context
 * unread for the next window.
 */
#include "sonavel/diarizer/lseend/streaming-chunk-queue.hpp"

#include <algorithm>

namespace sonavel {

StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    buffer_.reserve(std::size_t(std::max<std::int64_t>(2 * paddedChunkFloats_, 0)));
    buffer_.assign(std::size_t(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

void StreamingChunkQueue::makeRoom(std::size_t count) {
    // Dropping the consumed prefix means moving the unread floats, so it waits until spare
    // capacity runs out. The insert that follows may still reallocate if the freed space is too
    // small.
    if (buffer_.capacity() >= buffer_.size() + count) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
    head_ = 0;
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

void StreamingChunkQueue::append(float value, std::int64_t count) {
    if (count <= 0) return;
    makeRoom(std::size_t(count));
    buffer_.insert(buffer_.end(), std::size_t(count), value);
}

std::int64_t StreamingChunkQueue::readyChunks() const {
    if (chunkFloats_ <= 0) return 0;
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (paddedChunkFloats_ <= 0 || unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const std::span<const float> view(buffer_.data() + head_, std::size_t(paddedChunkFloats_));
    head_ += chunkFloats_;
    return view;
}

std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (paddedChunkFloats_ <= 0 || chunkFloats_ <= 0 || unreadFloats() < paddedChunkFloats_) return std::nullopt;
    // With chunks of 4 floats and a context of 2, 14 unread floats give (14 − 2) / 4 = 3 chunks:
    // the view spans 14 floats, head_ moves by 12 and 2 stay unread.
    const std::int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    const std::span<const float> view(buffer_.data() + head_, std::size_t(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return view;
}

void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.assign(std::size_t(std::max<std::int64_t>(leftContextFloats_, 0)), 0.0f);
}

}  // namespace sonavel
