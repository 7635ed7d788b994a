#pragma once
// A growable float buffer read in fixed chunks with left and right context: each read
// advances by one chunk, so consecutive chunks overlap by the context. The consumed prefix
// is dropped only when an append would otherwise grow the buffer. Not locked.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavel {

class StreamingChunkQueue {
public:
    // Lengths in items of stride floats. The right context may be negative: only the sum of
    // the two contexts matters. The buffer starts with the left context as zeros.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void append(float value, std::int64_t count);

    std::int64_t unreadFloats() const { return std::int64_t(buffer_.size()) - head_; }
    bool isEmpty() const { return buffer_.empty(); }
    bool hasChunk() const { return unreadFloats() >= paddedChunkFloats_; }
    std::int64_t readyChunks() const;

    // A view of one padded chunk, valid until the next append or reset; none when fewer
    // floats are unread.
    std::optional<std::span<const float>> popNextChunk();
    // Every whole chunk at once with its context, or none.
    std::optional<std::span<const float>> popAllChunks();
    void reset();

    std::int64_t stride() const { return stride_; }
    std::int64_t contextFloats() const { return contextFloats_; }
    std::int64_t chunkFloats() const { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const { return leftContextFloats_; }
    std::int64_t head() const { return head_; }

private:
    void makeRoom(std::size_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace sonavel
